#pragma once
// The guard's authorization decision: a list of authorization values in, a Decision out.
// Thread-safety: stateless; safe on any thread, concurrently (reads the store once per call).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/rate_limiter.h"
#include "store/entry.h"
#include "store/store.h"

namespace mwk::guard {

struct Decision {
  int status = 401;
  std::map<std::string, std::string> headers;  // Empty unless the request passes.
  std::string diagnostic;                      // One diagnostic line for standard error.
  std::string outcome;                         // An activity::outcome word.
  std::optional<std::string> id;
  std::optional<std::string> label;
};

// What a connection's policy looks at besides the key, as the proxy reported it.
struct RequestFacts {
  std::optional<std::string> method;  // Absent when the proxy sent no method.
  std::optional<std::string> target;  // Path and query; absent when the proxy sent none.
  std::optional<std::string> country;
  double now = 0;  // Unix seconds.
};

// Decides one request from the values of all its authorization headers, in order, each
// trimmed. Never fails: malformed input and store failures become 401 decisions. Rate limits
// are enforced through `rates` (none when it is null).
Decision decide(const store::Store& store, const std::vector<std::string>& authorizationValues,
                const RequestFacts& facts = {}, RateLimiter* rates = nullptr);
// Finishes a decision once the presented key matched `entry.standIn` (or, with
// `previousKey`, its previous key before `previousUntil`): paused 503, expired 401, out of
// scope 403, over the rate 429 with Retry-After, a destination elsewhere or an unknown scheme
// 502, else 200 with the credential presented as the entry's scheme says.
Decision decideKnown(const std::string& id, const store::Entry& entry,
                     const RequestFacts& facts = {}, RateLimiter* rates = nullptr,
                     bool previousKey = false);
// "host:port" when `of` is an http URL on 127.0.0.1 or localhost with an explicit decimal port
// from 0 to 65535; absent otherwise.
std::optional<std::string> hostPort(std::string_view of);

}  // namespace mwk::guard
