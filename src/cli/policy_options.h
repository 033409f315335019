#pragma once
// The forms mwkctl takes for a connection's policy and grace period (30d, 2027-03-01, 60/min,
// GET,HEAD), and the short texts it shows them in.
// Pure functions (dates in the process's time zone); safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/policy.h"

namespace mwk::cli {

// "90" or "90s", "15m" or "15min", "12h", "30d", "2w": seconds; absent for anything else.
std::optional<std::int64_t> parseDuration(std::string_view text);
// A duration from `now` (Unix seconds), or a date "YYYY-MM-DD", which expires at the start of
// that day in local time: Unix seconds; absent for anything else.
std::optional<std::int64_t> parseExpiry(std::string_view text, double now);
// "60/min", "5/s", "1000/h", "10000/day", "100/10s", "5/15min": absent for anything else.
std::optional<store::RateLimit> parseRate(std::string_view text);
// "GET,HEAD" split at commas, spaces around each trimmed; absent when an element is empty.
// `upper` upper-cases ASCII letters.
std::optional<std::vector<std::string>> parseList(std::string_view text, bool upper);

// "60/min", "5/s", "1000/h", "10000/day", else "N/Ss".
std::string rateText(const store::RateLimit& rate);
// Methods, paths, rate and countries, each joined by commas, separated by spaces; "-" when
// none is set.
std::string scopeSummary(const store::Policy& policy);

}  // namespace mwk::cli
