/*
 * Merges the requested limits of a connection into a policy, checking and normalising each value
 * on the way. An absent member leaves the policy's own value alone, while an empty list or a zero
 * clears it, so one function serves both adding and changing. The three list members share one
 * routine and differ only in the check passed to it. An empty result means success; otherwise the
 * result is the text to show, and the first refusal ends the work.
 */
#include "control/entry_policy.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace mwk::control {
namespace {

constexpr std::int64_t kLastExpiry = 253'402'300'799;  // 9999-12-31 23:59:59 UTC.
constexpr std::size_t kMaxListSize = 100;
constexpr std::size_t kMaxPathSize = 1024;
constexpr std::int64_t kMaxRequests = 1'000'000;
constexpr std::int64_t kMaxRateSeconds = 86'400;

constexpr char kBadMethod[] = "a method must be an upper-case name, like GET";
constexpr char kBadPath[] =
    "a path must start with / and hold no query, no . or .. segment, no encoded slash and no "
    "control character";
constexpr char kLongPath[] = "a path must be at most 1024 bytes long";
constexpr char kBadRate[] = "a rate limit must allow 1 to 1000000 requests in 1 to 86400 seconds";
constexpr char kBadCountry[] = "a country must be two ASCII letters or digits, like DE";
constexpr char kBadExpiry[] = "the expiry must be a time between 1970 and 9999";
constexpr char kPastExpiry[] = "the expiry must be in the future";
constexpr char kBadGrace[] = "the grace period must be 0 to 30 days (2592000 seconds)";

// An HTTP token (RFC 9110 tchar) without lower-case letters.
bool isMethodName(std::string_view name) {
  // Bounds the length as well, at 32 characters; the refusal text does not mention that limit.
  if (name.empty() || name.size() > 32) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void appendOnce(std::vector<std::string>& list, std::string value) {
  // Keeps the first of equal values and the order of the rest. The linear search stays cheap
  // because a list holds at most 100 values.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::string tooMany(const char* noun) {
  return "at most " + std::to_string(kMaxListSize) + " " + noun + " are allowed";
}

// Checks and rewrites one list member; an empty list clears it.
template <typename Check>
std::optional<std::string> applyList(const std::optional<std::vector<std::string>>& requested,
                                     std::optional<std::vector<std::string>>& field,
                                     const char* noun, Check check) {
  if (!requested) return std::nullopt;
  if (requested->empty()) {
    field.reset();
    return std::nullopt;
  }
  // Counts the values as sent, before duplicates are dropped: 101 times GET is refused although
  // one value would remain.
  if (requested->size() > kMaxListSize) return tooMany(noun);
  // Collected apart from the field, so a value refused halfway leaves the old list whole.
  std::vector<std::string> kept;
  for (const std::string& value : *requested) {
    std::string normal;
    if (auto refusal = check(value, normal)) return refusal;
    // Compares normal forms, so fr and FR in one request are kept as a single FR.
    appendOnce(kept, std::move(normal));
  }
  field = std::move(kept);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> applyPolicy(const store::Policy& requested, store::Policy& policy,
                                       double now, bool adding) {
  // Members are written as soon as they pass. After a later refusal the policy may be partly
  // changed, so the caller must discard it, as addEntry does with its local one.
  if (requested.expiresAt) {
    const std::int64_t at = *requested.expiresAt;
    if (at < 0 || at > kLastExpiry) return kBadExpiry;
    if (at == 0) {
      policy.expiresAt.reset();
    } else if (adding && static_cast<double>(at) <= now) {
      return kPastExpiry;
    } else {
      policy.expiresAt = at;
    }
  }
  auto method = [](const std::string& value, std::string& normal) -> std::optional<std::string> {
    if (!isMethodName(value)) return kBadMethod;
    normal = value;
    return std::nullopt;
  };
  if (auto refusal = applyList(requested.methods, policy.methods, "methods", method)) {
    return refusal;
  }
  auto path = [](const std::string& value, std::string& normal) -> std::optional<std::string> {
    // Measures the path as sent: /%61pi counts as 6 bytes, although /api is stored.
    if (value.size() > kMaxPathSize) return kLongPath;
    if (value.find_first_of("?#") != std::string::npos) return kBadPath;
    std::optional<std::string> normalised = store::normalisedPath(value);
    if (!normalised) return kBadPath;
    normal = std::move(*normalised);
    return std::nullopt;
  };
  if (auto refusal = applyList(requested.paths, policy.paths, "paths", path)) return refusal;
  if (requested.rateLimit) {
    const store::RateLimit& rate = *requested.rateLimit;
    // Zero requests clears the limit whatever the seconds say, so it must be tested before the
    // range, which would refuse it.
    if (rate.requests == 0) {
      policy.rateLimit.reset();
    } else if (rate.requests < 1 || rate.requests > kMaxRequests || rate.seconds < 1 ||
               rate.seconds > kMaxRateSeconds) {
      return kBadRate;
    } else {
      policy.rateLimit = rate;
    }
  }
  auto country = [](const std::string& value, std::string& normal) -> std::optional<std::string> {
    // The length test must come first, since it makes the two index reads valid.
    if (value.size() != 2 || !isAlphanumeric(value[0]) || !isAlphanumeric(value[1])) {
      return kBadCountry;
    }
    normal = value;
    for (char& c : normal) {
      // Changes only a to z and leaves digits alone, without depending on the locale.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return std::nullopt;
  };
  return applyList(requested.countries, policy.countries, "countries", country);
}

std::optional<std::string> checkGrace(std::int64_t grace) {
  // Both ends are allowed: 0 passes, and so does kMaxGrace itself.
  if (grace < 0 || grace > kMaxGrace) return kBadGrace;
  return std::nullopt;
}

}  // namespace mwk::control
