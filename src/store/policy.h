#pragma once
// Policy: the optional narrowing of a connection (expiry, methods, path prefixes, a rate
// limit, countries), its JSON members (shared by the stored record and the control messages),
// and the path rules that scope checks rely on.
// Pure values and functions; safe on any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mwk::store {

// At most `requests` passing requests in `seconds` (a token bucket).
struct RateLimit {
  std::int64_t requests = 0;
  std::int64_t seconds = 0;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

// Every field absent: the connection is not narrowed.
struct Policy {
  std::optional<std::int64_t> expiresAt{};  // Unix seconds; refused from that moment.
  std::optional<std::vector<std::string>> methods{};
  std::optional<std::vector<std::string>> paths{};  // Normalised prefixes (normalisedPath).
  std::optional<RateLimit> rateLimit{};
  std::optional<std::vector<std::string>> countries{};  // Upper-case two-character codes.

  bool narrowsScope() const { return methods || paths; }
  bool empty() const { return !expiresAt && !methods && !paths && !rateLimit && !countries; }
  friend bool operator==(const Policy&, const Policy&) = default;
};

// JSON member names, as stored and as sent.
inline constexpr char kExpiresAt[] = "expiresAt";
inline constexpr char kMethods[] = "methods";
inline constexpr char kPaths[] = "paths";
inline constexpr char kRateLimit[] = "rateLimit";
inline constexpr char kCountries[] = "countries";

// Reads the policy members of `object`: missing or null leaves a field absent; a member of
// another type (a number that is not an integer, an array with a non-text element, a rate
// limit without an integer "requests", or whose "seconds" is present and not an integer) makes
// the whole read fail. A missing "seconds" reads as 0.
bool readPolicy(const nlohmann::json& object, Policy& policy);
// An integer member (missing or null: absent); false for any other type or a fraction.
bool readOptionalInteger(const nlohmann::json& object, const char* key,
                         std::optional<std::int64_t>& field);

// Writes the present policy members into `object`.
template <typename JsonObject>
void writePolicy(const Policy& policy, JsonObject& object) {
  if (policy.expiresAt) object[kExpiresAt] = *policy.expiresAt;
  if (policy.methods) object[kMethods] = *policy.methods;
  if (policy.paths) object[kPaths] = *policy.paths;
  if (policy.rateLimit) {
    JsonObject rate = JsonObject::object();
    rate["requests"] = policy.rateLimit->requests;
    rate["seconds"] = policy.rateLimit->seconds;
    object[kRateLimit] = std::move(rate);
  }
  if (policy.countries) object[kCountries] = *policy.countries;
}

// The path of a request target (path and query, as the proxy forwards it) in the form scopes
// are compared in: the query and fragment cut off, percent-encoded unreserved characters
// decoded, other escapes in upper-case hex. Absent when the path can never match a scope: it
// does not start with "/", or holds an encoded "/" or "\", a raw "\", a "." or ".." segment,
// a NUL or another control character (raw or encoded), or a broken escape.
std::optional<std::string> normalisedPath(std::string_view target);
// True when `path` (normalised) is one of `prefixes` or below one at a segment boundary:
// "/api" covers "/api" and "/api/x", not "/apix".
bool pathInScope(std::string_view path, const std::vector<std::string>& prefixes);

}  // namespace mwk::store
