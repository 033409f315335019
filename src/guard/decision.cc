/*
 * Turns the authorization values and facts of one request into a Decision, stopping at the first
 * check that fails. decide() checks the form of the key before it reads the store, cuts the key id
 * out of it, loads that entry and compares the keys. decideKnown() takes over after a match and
 * goes through pause, expiry, scope, rate limit, credential and destination in that order, which
 * settles the status when several would refuse. The only state that outlasts a call is in the
 * store and the RateLimiter, both handed in by the caller.
 */
#include "guard/decision.h"

#include <boost/url/parse.hpp>

#include "activity/activity_event.h"
#include "core/header_text.h"
#include "core/unicode_text.h"
#include "store/bearer_key.h"

namespace mwk::guard {
namespace {

namespace outcome = activity::outcome;

// The space belongs to the prefix: decide() cuts by this size, and authorizationFor() builds the
// outgoing value with it.
constexpr std::string_view kBearer = "Bearer ";

// Leaves id, label and headers empty, as fits a request for which no entry was found.
Decision refusal(int status, std::string outcome, std::string diagnostic) {
  Decision decision;
  decision.status = status;
  decision.outcome = std::move(outcome);
  decision.diagnostic = std::move(diagnostic);
  return decision;
}

// Builds on refusal() and adds whose connection it was. The 200 decision is made here as well; its
// headers are added by the caller.
Decision known(int status, std::string outcome, std::string diagnostic, const std::string& id,
               const store::Entry& entry) {
  Decision decision = refusal(status, std::move(outcome), std::move(diagnostic));
  decision.id = id;
  decision.label = entry.label;
  return decision;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const std::string& element : list) {
    if (element == value) return true;
  }
  return false;
}

// Country codes are kept upper-case in a policy; the proxy's value may be in any case.
bool containsCountry(const std::vector<std::string>& list, std::string_view country) {
  std::string upper(country);
  for (char& c : upper) {
    // Converts ASCII letters only, whatever the locale: "fr" becomes "FR".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return contains(list, upper);
}

// The method, the path and the country within the policy's scope. A scoped connection
// refuses a request whose proxy reported no method or path (fail closed).
bool inScope(const store::Policy& policy, const RequestFacts& facts) {
  // An absent list sets no limit, while a present but empty one refuses every request. Methods
  // compare exactly, so "get" does not match "GET".
  if (policy.methods && (!facts.method || !contains(*policy.methods, *facts.method))) {
    return false;
  }
  if (policy.paths) {
    if (!facts.target) return false;
    // Normalised before the prefix check, so that "/api/%2e%2e/admin" cannot pass as a path under
    // "/api". A target with no normal form is out of scope.
    const std::optional<std::string> path = store::normalisedPath(*facts.target);
    if (!path || !store::pathInScope(*path, *policy.paths)) return false;
  }
  if (policy.countries && (!facts.country || !containsCountry(*policy.countries, *facts.country))) {
    return false;
  }
  return true;
}

// The X-Mwk-Authorization value for the entry's scheme; absent for an unknown scheme or a
// credential that cannot travel in a header.
std::optional<std::string> authorizationFor(const store::Entry& entry) {
  // Checked before the scheme is looked at, so a credential with a line break is refused even for
  // Basic, where its base64 form would fit.
  if (!core::fitsInHeader(entry.real)) return std::nullopt;
  if (entry.scheme == store::scheme::kBearer) return std::string(kBearer) + entry.real;
  if (entry.scheme == store::scheme::kBasic) return "Basic " + core::base64(entry.real);
  if (entry.scheme == store::scheme::kRaw) return entry.real;
  return std::nullopt;
}

}  // namespace

Decision decide(const store::Store& store, const std::vector<std::string>& authorizationValues,
                const RequestFacts& facts, RateLimiter* rates) {
  // Two values are refused even when they are equal, so there is never a choice of which to
  // believe. An empty list ends here too, before front() is called.
  if (authorizationValues.size() != 1) {
    return refusal(
        401, outcome::kNoKey,
        "denied: " + std::to_string(authorizationValues.size()) + " authorization headers");
  }
  const std::string_view value = authorizationValues.front();
  if (!core::hasCharacterPrefix(value, kBearer)) {
    return refusal(401, outcome::kNoKey, "denied: not a bearer value");
  }
  // "Bearer " is seven ASCII characters followed by a character boundary.
  const std::string_view key = value.substr(kBearer.size());
  // The length is counted in characters as a reader sees them, not bytes: a key of 44 bytes that
  // ends in CR LF has 43 and is refused.
  if (!core::hasCharacterPrefix(key, store::kKeyPrefix) ||
      core::graphemeCount(key) != store::kKeyLength) {
    return refusal(401, outcome::kNoKey, "denied: not a Moonwicket key");
  }
  const std::size_t idStart = store::kKeyPrefix.size();
  // The count is in characters but the result is in bytes. If the id begins with a two-byte
  // letter, its eight characters end at byte 13 instead of 12. The length check above must come
  // first, as value() relies on the key being long enough.
  const std::size_t idEnd = core::graphemePrefixLength(key, idStart + store::kKeyIdLength).value();
  const std::string id(key.substr(idStart, idEnd - idStart));

  const std::optional<store::Entry> entry = store.load(id);
  // An entry that cannot be read or decoded ends here as well. The id appears in the diagnostic,
  // but decision.id stays absent.
  if (!entry) return refusal(401, outcome::kWrongKey, "denied: unknown key-id=" + id);
  // Both keys are compared whenever there is a previous one, whichever matches.
  const bool current = store::constantTimeEqual(entry->standIn, key);
  const bool previous =
      entry->previousStandIn && store::constantTimeEqual(*entry->previousStandIn, key);
  if (current) return decideKnown(id, *entry, facts, rates);
  // The previous key stops working at previousUntil itself, and without a deadline it is not
  // accepted at all.
  if (previous && entry->previousUntil && facts.now < static_cast<double>(*entry->previousUntil)) {
    return decideKnown(id, *entry, facts, rates, /*previousKey=*/true);
  }
  // Reached before pause or policy is looked at, so a wrong key for a paused connection gets 401
  // and not 503.
  return known(401, "wrong-key", "denied: wrong key for key-id=" + id, id, *entry);
}

Decision decideKnown(const std::string& id, const store::Entry& entry, const RequestFacts& facts,
                     RateLimiter* rates, bool previousKey) {
  if (entry.isPaused()) return known(503, outcome::kPaused, "paused key-id=" + id, id, entry);
  const store::Policy& policy = entry.policy;
  if (!policy.empty()) {
    // The moment of expiry already counts as expired.
    if (policy.expiresAt && facts.now >= static_cast<double>(*policy.expiresAt)) {
      return known(401, outcome::kExpired, "denied: expired key-id=" + id, id, entry);
    }
    if (!inScope(policy, facts)) {
      return known(403, outcome::kOutOfScope, "denied: out of scope key-id=" + id, id, entry);
    }
    if (policy.rateLimit && rates != nullptr) {
      // admit() gives the seconds to wait, or nothing when the request may go on. It runs after
      // the expiry and scope checks, so requests refused there use up none of the allowance; one
      // that ends in 502 below has already been counted.
      if (const auto retryAfter = rates->admit(id, *policy.rateLimit, facts.now)) {
        Decision decision =
            known(429, outcome::kRateLimited, "denied: rate limit key-id=" + id, id, entry);
        decision.headers.emplace("Retry-After", std::to_string(*retryAfter));
        return decision;
      }
    }
  }
  std::optional<std::string> authorization = authorizationFor(entry);
  std::optional<std::string> dest;
  // Skipped when there is no usable credential, so a set `dest` implies a set `authorization`.
  // Both are dereferenced below on the strength of that.
  if (authorization) dest = hostPort(entry.dest);
  if (!dest) {
    return known(502, outcome::kRefused,
                 "refused: destination of key-id=" + id + " is not a service on this Mac", id,
                 entry);
  }
  Decision decision = known(200, outcome::kPassed,
                            "ok key-id=" + id + (previousKey ? " (previous key)" : ""), id, entry);
  decision.headers.emplace("X-Mwk-Authorization", std::move(*authorization));
  decision.headers.emplace("X-Mwk-Dest", std::move(*dest));
  return decision;
}

std::optional<std::string> hostPort(std::string_view of) {
  const auto url = boost::urls::parse_uri(of);
  if (!url) return std::nullopt;
  // With an authority the path must be empty or start with "/" (RFC 3986 path-abempty).
  // Boost.URL 1.81 lets "http://127.0.0.1:80x" through as port 80 and path "x".
  const std::string_view path = url->encoded_path();
  if (url->has_authority() && !path.empty() && path.front() != '/') return std::nullopt;
  // Compared as written, so "HTTP" is refused.
  if (!url->has_scheme() || url->scheme() != "http") return std::nullopt;
  // The host as written: a percent-encoded spelling of localhost is not localhost.
  const std::string_view host = url->encoded_host();
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  if (!url->has_port()) return std::nullopt;
  std::string_view port = url->port();
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Leading zeros go before the length is checked: "08080" becomes "8080", and "000", which has no
  // other digit, becomes "0".
  const std::size_t significant = port.find_first_not_of('0');
  port = significant == std::string_view::npos ? "0" : port.substr(significant);
  // The length test comes first because std::stoul throws on a number too large for it. "65536"
  // has five digits and is caught by the second test.
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) return std::nullopt;
  std::string result(host);
  result += ':';
  result += port;
  return result;
}

}  // namespace mwk::guard
