#pragma once
// `mwkctl metrics`: the service's figures (the `metrics` reply's "metrics" object) as a few
// short tables. Members that are missing or of another type read as zero or empty, so a
// service that reports more or less than this mwkctl knows still shows what it can.
// Pure function; safe on any thread.
#include <nlohmann/json.hpp>
#include <string>

namespace mwk::cli {

// `now` in seconds since 1970, for the time since a connector's last exit.
std::string renderMetrics(const nlohmann::ordered_json& metrics, double now, bool color);

}  // namespace mwk::cli
