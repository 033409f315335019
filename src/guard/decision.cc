#include "guard/decision.h"

#include <boost/url/parse.hpp>

#include "activity/activity_event.h"
#include "core/header_text.h"
#include "core/unicode_text.h"
#include "store/bearer_key.h"

namespace mwk::guard {
namespace {

namespace outcome = activity::outcome;

constexpr std::string_view kBearer = "Bearer ";

Decision refusal(int status, std::string outcome, std::string diagnostic) {
  Decision decision;
  decision.status = status;
  decision.outcome = std::move(outcome);
  decision.diagnostic = std::move(diagnostic);
  return decision;
}

Decision known(int status, std::string outcome, std::string diagnostic, const std::string& id,
               const store::Entry& entry) {
  Decision decision = refusal(status, std::move(outcome), std::move(diagnostic));
  decision.id = id;
  decision.label = entry.label;
  return decision;
}

}  // namespace

Decision decide(const store::Store& store, const std::vector<std::string>& authorizationValues) {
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
  if (!core::hasCharacterPrefix(key, store::kKeyPrefix) ||
      core::graphemeCount(key) != store::kKeyLength) {
    return refusal(401, outcome::kNoKey, "denied: not a Moonwicket key");
  }
  const std::size_t idStart = store::kKeyPrefix.size();
  const std::size_t idEnd = core::graphemePrefixLength(key, idStart + store::kKeyIdLength).value();
  const std::string id(key.substr(idStart, idEnd - idStart));

  const std::optional<store::Entry> entry = store.load(id);
  if (!entry) return refusal(401, outcome::kWrongKey, "denied: unknown key-id=" + id);
  if (!store::constantTimeEqual(entry->standIn, key)) {
    return known(401, outcome::kWrongKey, "denied: wrong key for key-id=" + id, id, *entry);
  }
  return decideKnown(id, *entry);
}

Decision decideKnown(const std::string& id, const store::Entry& entry) {
  if (entry.isPaused()) return known(503, outcome::kPaused, "paused key-id=" + id, id, entry);
  std::optional<std::string> dest;
  if (entry.scheme == "bearer" && core::fitsInHeader(entry.real)) dest = hostPort(entry.dest);
  if (!dest) {
    return known(502, outcome::kRefused,
                 "refused: destination of key-id=" + id + " is not a service on this Mac", id,
                 entry);
  }
  Decision decision = known(200, outcome::kPassed, "ok key-id=" + id, id, entry);
  decision.headers.emplace("X-Mwk-Authorization", std::string(kBearer) + entry.real);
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
  if (!url->has_scheme() || url->scheme() != "http") return std::nullopt;
  // The host as written: a percent-encoded spelling of localhost is not localhost.
  const std::string_view host = url->encoded_host();
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  if (!url->has_port()) return std::nullopt;
  std::string_view port = url->port();
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t significant = port.find_first_not_of('0');
  port = significant == std::string_view::npos ? "0" : port.substr(significant);
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) return std::nullopt;
  std::string result(host);
  result += ':';
  result += port;
  return result;
}

}  // namespace mwk::guard
