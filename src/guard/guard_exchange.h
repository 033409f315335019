#pragma once
// The guard socket's exchange: a request head in, a bodiless HTTP/1.1 answer out, with one
// diagnostic line and one activity event per answer.
// Thread-safety: guardReply keeps no state; safe on any thread, concurrently. Everything in
// GuardContext must outlive every call.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_event.h"
#include "guard/decision.h"
#include "metrics/counters.h"
#include "platform/clock.h"
#include "store/store.h"

namespace mwk::guard {

struct GuardContext {
  const store::Store& store;
  const platform::Clock& clock;
  std::function<void(const std::string&)> note;         // One diagnostic line.
  std::function<void(activity::ActivityEvent)> record;  // Returns at once.
  RateLimiter* rates = nullptr;                         // Enforces rate limits when set.
  metrics::Counters* counters = nullptr;                // Counts every answer when set.
};

// What guardReply reads of a head: every authorization value in order, the last country
// value that is exactly two ASCII letters or digits, and the request's method and target as
// the proxy reports them: X-Forwarded-Method and X-Forwarded-Uri when either is present, else
// X-Original-Method and X-Original-URI. A header given twice with different values reads as
// the empty text, which no scope admits.
struct GuardHead {
  std::vector<std::string> authorizationValues;
  std::optional<std::string> country;
  std::optional<std::string> method;
  std::optional<std::string> target;
};

// Reads the header lines of `request` (invalid UTF-8 replaced, lines split at CR LF, the first
// line skipped, names lower-cased, values trimmed).
GuardHead parseGuardHead(std::string_view request);
// The response bytes for a decision: status line, headers, fixed end, no body.
std::string guardResponse(const Decision& decision);
// The guard server's reply function. Never fails.
std::string guardReply(const GuardContext& context, std::string_view request) noexcept;

// True once `buffer` holds CR LF CR LF; `scanned` bytes at its start are known not to hold it,
// so each call costs time in proportion to the new bytes.
bool guardRequestComplete(std::string_view buffer, std::size_t scanned);

}  // namespace mwk::guard
