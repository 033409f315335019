#pragma once
// The control socket's records: a request from the front end, the reply, and the list item
// inside replies, with their one JSON form in both directions.
// Pure values and functions; safe on any thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_event.h"
#include "activity/activity_queries.h"
#include "cloudflare/connector_health.h"
#include "store/policy.h"

namespace mwk::control {

// The names of the control commands, as they travel in a request's "cmd".
namespace command {
inline constexpr char kAdd[] = "add";
inline constexpr char kShow[] = "show";
inline constexpr char kList[] = "list";
inline constexpr char kRemove[] = "remove";
inline constexpr char kPause[] = "pause";
inline constexpr char kResume[] = "resume";
inline constexpr char kEdit[] = "edit";
inline constexpr char kRotate[] = "rotate";
inline constexpr char kActivity[] = "activity";
inline constexpr char kCfStatus[] = "cf-status";
inline constexpr char kCfConnect[] = "cf-connect";
inline constexpr char kCfDisconnect[] = "cf-disconnect";
inline constexpr char kCfVerify[] = "cf-verify";
inline constexpr char kCfZones[] = "cf-zones";
inline constexpr char kNameCheck[] = "name-check";
inline constexpr char kTunnelCreate[] = "tunnel-create";
inline constexpr char kTunnelList[] = "tunnel-list";
inline constexpr char kTunnelDelete[] = "tunnel-delete";
inline constexpr char kMetrics[] = "metrics";
}  // namespace command

struct ControlRequest {
  std::string cmd;
  std::optional<std::string> label;
  std::optional<std::string> real;
  std::optional<std::string> dest;
  std::optional<std::string> id;
  std::optional<std::string> token;
  std::optional<std::string> zone;
  std::optional<std::string> hostname;
  std::optional<std::string> scheme{};  // add, edit: how the credential is presented.
  store::Policy policy{};               // add, edit: its members, flat in the object.
  std::optional<std::int64_t> grace{};  // rotate: seconds the old key keeps working.
  std::optional<bool> hourly{};         // activity: each stat carries today's hours when true.
  std::optional<bool> connectors{};     // tunnel-list: each item carries its connector when true.
  // activity: the events numbered this or later (numbers count from the service's start),
  // instead of the newest 200, and the next number in the reply.
  std::optional<std::int64_t> after{};

  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

struct ControlItem {
  std::string id;
  std::string label;
  std::string dest;
  std::optional<bool> paused;
  store::Policy policy{};  // A connection's, flat in the object.
  std::optional<std::int64_t> previousUntil{};
  std::optional<cloudflare::ConnectorHealth> connector{};  // A tunnel's, when it has one.

  friend bool operator==(const ControlItem&, const ControlItem&) = default;
};

struct ControlResponse {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> id;
  std::optional<std::string> standIn;
  std::optional<std::string> label;
  std::optional<std::string> dest;
  std::optional<std::string> scheme{};          // show: only when it is not "bearer".
  store::Policy policy{};                       // show: the connection's, flat in the object.
  std::optional<std::int64_t> previousUntil{};  // show, rotate.
  std::optional<std::vector<ControlItem>> items;
  std::optional<std::vector<activity::ActivityEvent>> events;
  std::optional<std::vector<activity::ActivityStat>> stats;
  std::optional<std::int64_t> next{};  // activity with after: the next event's number.
  std::optional<bool> available;
  std::optional<nlohmann::ordered_json> metrics{};  // metrics: the service's figures, an object.

  // ok false with `error` and nothing else.
  static ControlResponse failure(std::string error);
  static ControlResponse success();                                // ok, nothing else.
  static ControlResponse listing(std::vector<ControlItem> items);  // ok and the items.
  friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

// One JSON document (white space may follow) as a request; absent when it breaks a reading rule.
std::optional<ControlRequest> readRequest(std::string_view bytes);
// Compact one-line JSON, keys in table order, absent fields left out; absent when the reply
// cannot be written (a text that is not valid UTF-8, a time that is not finite).
std::optional<std::string> writeResponse(const ControlResponse& response);
// The front end's side: a request as compact JSON, and a reply read back.
std::string writeRequest(const ControlRequest& request);
std::optional<ControlResponse> readResponse(std::string_view bytes);

}  // namespace mwk::control
