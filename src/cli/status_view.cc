/*
 * Builds the status screen from replies already gathered: facts go straight into the text, while
 * anything amiss is collected in a separate list and printed last as the verdict. The same list is
 * returned beside the text, so a caller can judge the outcome without reading the screen.
 */
#include "cli/status_view.h"

#include <cstdint>

#include "cli/human_output.h"
#include "cli/metrics_view.h"
#include "cloudflare/connector_health.h"

namespace mwk::cli {
namespace {

// Only exactly 1 takes the singular, so 0 gives "0 tunnels". The words may carry a verb with them,
// as in "diagnostic line was" against "diagnostic lines were".
std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

StatusReport assessStatus(const StatusInputs& inputs, bool color) {
  namespace state = cloudflare::connector_state;
  const MetricsSummary figures = summarizeMetrics(inputs.metrics);
  std::uint64_t paused = 0;
  // An absent paused counts as 0, so items with true, false and no value add up to 1.
  for (const control::ControlItem& item : inputs.connections) paused += item.paused.value_or(false);
  std::int64_t passed = 0, turnedAway = 0;
  for (const activity::ActivityStat& stat : inputs.stats) {
    passed += stat.passedToday;
    turnedAway += stat.turnedAwayToday;
  }

  std::string text = "mwk-service " + terminalText(figures.version) + ", up " +
                     uptimeText(figures.uptimeSeconds) + ", at " + terminalText(inputs.socketPath) +
                     "\n";
  text += "Store       " + terminalText(figures.storePath) + "\n";
  text += "            " + counted(inputs.connections.size(), "connection", "connections") +
          (paused > 0 ? " (" + std::to_string(paused) + " paused)" : "") + ", " +
          counted(inputs.tunnels.size(), "tunnel", "tunnels") + "\n";
  // Shown as a fact only: "not connected" adds nothing to the problems, so the verdict can still
  // be "All is well."
  text += "Cloudflare  " + terminalText(inputs.cloudflare) + "\n";
  text += "Today       " + std::to_string(passed) + " passed, " + std::to_string(turnedAway) +
          " turned away\n";

  std::vector<std::string> wrong;
  for (const std::string& refusal : inputs.refusals) {
    wrong.push_back("the service refused " + terminalText(refusal));
  }
  // Every sentence is built even when its count is 0; the loop below keeps those above 0. One read
  // failure ends up as "1 read of the store failed since the service started".
  const std::pair<std::uint64_t, std::string> failures[] = {
      {figures.storeSaveFailures,
       counted(figures.storeSaveFailures, "save", "saves") + " to the store failed"},
      {figures.storeReadFailures,
       counted(figures.storeReadFailures, "read", "reads") + " of the store failed"},
      {figures.activityWriteFailures, counted(figures.activityWriteFailures, "event", "events") +
                                          " could not be written to the activity log"},
      {figures.droppedLines,
       counted(figures.droppedLines, "diagnostic line was", "diagnostic lines were") +
           " dropped (standard error did not take them)"},
  };
  for (const auto& [n, what] : failures) {
    if (n > 0) wrong.push_back(what + " since the service started");
  }

  if (!inputs.tunnels.empty()) {
    std::vector<std::vector<Cell>> rows;
    for (const control::ControlItem& tunnel : inputs.tunnels) {
      const std::string name = terminalText(tunnel.label);
      rows.push_back({{tunnel.label},
                      connectorCell(tunnel.connector),
                      {tunnel.connector ? std::to_string(tunnel.connector->restarts) : "-"}});
      // A tunnel without a connector keeps its table row, with "-" for restarts, but has no state
      // to judge.
      if (!tunnel.connector) continue;
      const cloudflare::ConnectorHealth& connector = *tunnel.connector;
      // A connector adds at most one problem, and the order of the tests decides which: a missing
      // program hides flapping, and flapping hides stopped. A state such as waiting-to-restart
      // without flapping adds none.
      if (connector.state == state::kNoProgram) {
        wrong.push_back("the connector of " + name +
                        " cannot run: its program is missing (see the README's Cloudflare steps)");
      } else if (connector.flapping) {
        // Dividing the window's count by 60 turns 600 into "10 minutes"; a remainder would be
        // dropped.
        wrong.push_back("the connector of " + name + " is flapping: it restarted more than " +
                        std::to_string(cloudflare::kFlappingRestarts) + " times in the last " +
                        std::to_string(cloudflare::kFlappingWindow.count() / 60) + " minutes");
      } else if (connector.state == state::kStopped) {
        wrong.push_back("the connector of " + name + " is stopped");
      }
    }
    text += "\nTunnels\n" + formatTable({"HOSTNAME", "CONNECTOR", "RESTARTS"}, rows, color);
  }

  text += "\n";
  if (wrong.empty()) {
    text += colored("All is well.", Style::kGreen, color) + "\n";
  } else {
    text += colored("Something is wrong:", Style::kRed, color) + "\n";
    for (const std::string& line : wrong) text += "- " + line + "\n";
  }
  return {text, wrong};
}

}  // namespace mwk::cli
