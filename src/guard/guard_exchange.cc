/*
 * Turns a request head into an access decision and writes that decision back as HTTP bytes.
 * guardReply runs the whole path: parseGuardHead picks out the few headers that matter, decide
 * judges them against the store at the current time, and guardResponse formats the result. The
 * same decision then feeds the counters and the activity event, so its strings are moved out only
 * after the last step that reads them. guardRequestComplete stands apart and tells whether
 * gathered bytes already hold the end of a head.
 */
#include "guard/guard_exchange.h"

#include "core/unicode_text.h"

namespace mwk::guard {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// `name` lower-cased equals `lower` (an ASCII lower-case word). ICU runs only for names that
// are not ASCII.
bool nameIs(std::string_view name, std::string_view lower) {
  if (!core::isAscii(name)) return core::lowercase(name) == lower;
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A country as Cloudflare sends it: exactly two ASCII letters or digits (ISO codes, "XX",
// "T1"). Anything else, however it counts as two characters, is no country.
bool isCountryCode(std::string_view value) {
  const auto alphanumeric = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  return value.size() == 2 && alphanumeric(value[0]) && alphanumeric(value[1]);
}

// Keeps the first value of a header; a second, different one spoils it.
void keepOnce(std::optional<std::string>& field, std::string_view value) {
  // A spoiled field stays spoiled: GET, POST, GET ends as the empty text, since the third value
  // differs from that too.
  if (!field) {
    field = std::string(value);
  } else if (*field != value) {
    field->clear();
  }
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 429:
      return "Too Many Requests";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Unauthorized";
  }
}

}  // namespace

GuardHead parseGuardHead(std::string_view request) {
  std::string repaired;
  std::string_view text = request;
  if (!core::isValidUtf8(request)) {
    // `text` is only a view, so the repaired copy lives outside this block to stay valid through
    // the loop.
    repaired = core::toValidUtf8(request);
    text = repaired;
  }
  GuardHead head;
  std::optional<std::string> forwardedMethod, forwardedUri, originalMethod, originalUri;
  std::size_t at = text.find(kLineEnd);  // The request line is skipped.
  while (at != std::string_view::npos) {
    const std::size_t begin = at + kLineEnd.size();
    // `at` moves on before the colon check, so a line without a colon cannot stall the loop. The
    // empty line is such a line, so headers after it are still read.
    at = text.find(kLineEnd, begin);
    const std::string_view line =
        text.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (nameIs(name, "authorization")) {
      head.authorizationValues.emplace_back(core::trimSpaces(line.substr(colon + 1)));
    } else if (nameIs(name, "cf-ipcountry")) {
      const std::string_view value = core::trimSpaces(line.substr(colon + 1));
      if (isCountryCode(value)) head.country = std::string(value);
    } else if (name.size() > 10 && (name[0] == 'x' || name[0] == 'X')) {
      const std::string_view value = core::trimSpaces(line.substr(colon + 1));
      if (nameIs(name, "x-forwarded-method")) {
        keepOnce(forwardedMethod, value);
      } else if (nameIs(name, "x-forwarded-uri")) {
        keepOnce(forwardedUri, value);
      } else if (nameIs(name, "x-original-method")) {
        keepOnce(originalMethod, value);
      } else if (nameIs(name, "x-original-uri")) {
        keepOnce(originalUri, value);
      }
    }
  }
  // One pair is taken whole, so a method is never joined to the other pair's target. A spoiled
  // forwarded header still counts as present and blocks the fallback.
  if (forwardedMethod || forwardedUri) {
    head.method = std::move(forwardedMethod);
    head.target = std::move(forwardedUri);
  } else {
    head.method = std::move(originalMethod);
    head.target = std::move(originalUri);
  }
  return head;
}

std::string guardResponse(const Decision& decision) {
  std::string response = "HTTP/1.1 ";
  response += std::to_string(decision.status);
  response += ' ';
  response += reasonPhrase(decision.status);
  response += kLineEnd;
  // The map's order puts X-Mwk-Authorization before X-Mwk-Dest.
  for (const auto& [name, value] : decision.headers) {
    response += name;
    response += ": ";
    response += value;
    response += kLineEnd;
  }
  response += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return response;
}

std::string guardReply(const GuardContext& context, std::string_view request) noexcept {
  GuardHead head = parseGuardHead(request);
  // `country` is copied because the event takes it from `head` later. One clock reading serves
  // both decision and event.
  const RequestFacts facts{std::move(head.method), std::move(head.target), head.country,
                           context.clock.now()};
  Decision decision = decide(context.store, head.authorizationValues, facts, context.rates);
  context.note(decision.diagnostic);
  std::string response = guardResponse(decision);
  // Has to run before the outcome is moved into the event below.
  if (context.counters != nullptr) context.counters->countAnswer(decision.status, decision.outcome);
  activity::ActivityEvent event;
  event.time = facts.now;
  event.id = std::move(decision.id);
  event.label = std::move(decision.label);
  event.outcome = std::move(decision.outcome);
  event.country = std::move(head.country);
  if (facts.method) event.method = activity::loggedMethod(*facts.method);
  if (facts.target) event.path = activity::loggedPath(*facts.target);
  context.record(std::move(event));
  return response;
}

bool guardRequestComplete(std::string_view buffer, std::size_t scanned) {
  // CR LF CR LF may straddle two reads, so the search steps back three bytes: with 10 scanned it
  // starts at 7, where CR LF CR may already wait for its LF.
  const std::size_t from = scanned > 3 ? scanned - 3 : 0;
  return from < buffer.size() && buffer.find("\r\n\r\n", from) != std::string_view::npos;
}

}  // namespace mwk::guard
