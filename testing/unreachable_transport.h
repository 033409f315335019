#pragma once
// UnreachableTransport: an HTTPS transport whose every exchange fails with "connection refused"
// without leaving the process; it counts the exchanges it was asked for. Header-only.
// Thread-safety: safe for concurrent calls, as the transports it stands in for.
#include <atomic>
#include <chrono>

#include "platform/https_transport.h"

namespace mwk::testing {

class UnreachableTransport final : public platform::HttpsTransport {
 public:
  platform::HttpsOutcome send(const platform::HttpsRequest&, std::chrono::milliseconds) override {
    ++exchanges_;
    platform::HttpsOutcome outcome;
    outcome.failure = "connection refused";
    return outcome;
  }
  int exchanges() const { return exchanges_; }

 private:
  std::atomic<int> exchanges_ = 0;
};

}  // namespace mwk::testing
