#pragma once
// ConnectorHealth: how one tunnel's connector is doing, as the supervisor sees it, and its JSON
// form (the "connector" member of a tunnel-list item).
// Pure values and functions; safe on any thread.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace mwk::cloudflare {

// The words of ConnectorHealth::state.
namespace connector_state {
inline constexpr char kRunning[] = "running";
inline constexpr char kWaitingToRestart[] = "waiting-to-restart";
inline constexpr char kStopped[] = "stopped";  // Asked to stop, or could not be started.
inline constexpr char kNoProgram[] = "no-program";
}  // namespace connector_state

// More restarts than this within kFlappingWindow make a connector flapping.
inline constexpr int kFlappingRestarts = 3;
inline constexpr std::chrono::seconds kFlappingWindow{600};

// How a connector ended: its exit code or the signal that ended it, and when.
struct ConnectorExit {
  std::optional<std::int64_t> code;
  std::optional<std::int64_t> signal;
  double time = 0;  // Seconds since 1970.

  friend bool operator==(const ConnectorExit&, const ConnectorExit&) = default;
};

struct ConnectorHealth {
  std::string tunnelId;
  std::string state;                // One of connector_state.
  std::optional<std::int64_t> pid;  // While running.
  double since = 0;                 // When the state began, seconds since 1970.
  std::int64_t restarts = 0;        // Ends not asked for, each followed by a restart.
  std::int64_t launches = 0;        // Connectors started.
  std::optional<ConnectorExit> lastExit{};
  bool flapping = false;  // More than kFlappingRestarts restarts within kFlappingWindow.

  friend bool operator==(const ConnectorHealth&, const ConnectorHealth&) = default;
};

// The ConnectorExit of a wait status ended at `time`.
ConnectorExit connectorExit(int waitStatus, double time);

// {"state","pid" (when running),"since","restarts","launches","lastExit" ({"code"|"signal",
// "time"}, when there was one),"flapping"}; the tunnel id travels beside it. Absent when a time
// is not finite.
std::optional<nlohmann::ordered_json> connectorToJson(const ConnectorHealth& health);
// Absent when `value` is not such an object. Unknown members are ignored. Never throws.
std::optional<ConnectorHealth> connectorFromJson(const nlohmann::json& value);

}  // namespace mwk::cloudflare
