#pragma once
// `mwkctl status`: one screen that says whether the service is all right, from the replies of
// metrics, list, tunnel-list (with connectors), cf-status and activity. Pure function; safe on
// any thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "control/control_messages.h"

namespace mwk::cli {

struct StatusInputs {
  std::string socketPath;
  nlohmann::ordered_json metrics;                 // The metrics reply's "metrics" object.
  std::vector<control::ControlItem> connections;  // list.
  std::vector<control::ControlItem> tunnels;      // tunnel-list with connectors.
  std::string cloudflare;                         // cf-status: "connected" or "not connected".
  std::vector<activity::ActivityStat> stats;      // activity: today's figures.
  std::vector<std::string> refusals;              // "list: error text" for each command refused.
};

struct StatusReport {
  std::string text;
  std::vector<std::string> problems;  // What is wrong, one plain sentence each (also in text).
};

StatusReport assessStatus(const StatusInputs& inputs, bool color);

}  // namespace mwk::cli
