#pragma once
// `mwkctl metrics`: the service's figures (the `metrics` reply's "metrics" object) as a few
// short tables. Members that are missing or of another type read as zero or empty, so a
// service that reports more or less than this mwkctl knows still shows what it can.
// Pure function; safe on any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace mwk::cli {

// The figures of the `metrics` reply that say whether all is well.
struct MetricsSummary {
  std::string version;
  std::uint64_t uptimeSeconds = 0;
  std::string storePath;
  std::uint64_t connections = 0;
  std::uint64_t tunnels = 0;
  std::uint64_t storeReadFailures = 0;
  std::uint64_t storeSaveFailures = 0;
  std::uint64_t activityWriteFailures = 0;
  std::uint64_t droppedLines = 0;
};
MetricsSummary summarizeMetrics(const nlohmann::ordered_json& metrics);

// "42 seconds", "12 min", "3 h 5 min", "2 days 4 h".
std::string uptimeText(std::uint64_t seconds);

// `now` in seconds since 1970, for the time since a connector's last exit.
std::string renderMetrics(const nlohmann::ordered_json& metrics, double now, bool color);

}  // namespace mwk::cli
