#pragma once
// The guard's authorization decision: a list of authorization values in, a Decision out.
// Thread-safety: stateless; safe on any thread, concurrently (reads the store once per call).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Decides one request from the values of all its authorization headers, in order, each
// trimmed. Never fails: malformed input and store failures become 401 decisions.
Decision decide(const store::Store& store, const std::vector<std::string>& authorizationValues);
// Finishes a decision once the presented key matched `entry.standIn`.
Decision decideKnown(const std::string& id, const store::Entry& entry);
// "host:port" when `of` is an http URL on 127.0.0.1 or localhost with an explicit decimal port
// from 0 to 65535; absent otherwise.
std::optional<std::string> hostPort(std::string_view of);

}  // namespace mwk::guard
