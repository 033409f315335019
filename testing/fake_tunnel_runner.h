#pragma once
// FakeTunnelRunner: records the connector starts and stops the tunnel commands ask for, as
// "start <tunnel id> <hostname>" and "stop <tunnel id>", and reports the connector health
// the test sets. Header-only, for tests that link
// mwk_cloudflare. Thread-safety: safe on any thread, as a runner must be.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloudflare/tunnel_runner.h"

namespace mwk::testing {

class FakeTunnelRunner final : public cloudflare::TunnelRunner {
 public:
  void start(const cloudflare::TunnelRecord& record) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("start " + record.tunnelId + " " + record.hostname);
  }
  void stop(const std::string& tunnelId) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop " + tunnelId);
  }
  std::vector<cloudflare::ConnectorHealth> health() const override {
    std::lock_guard lock(mutex_);
    return health_;
  }
  void setHealth(std::vector<cloudflare::ConnectorHealth> health) {
    std::lock_guard lock(mutex_);
    health_ = std::move(health);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<cloudflare::ConnectorHealth> health_;
};

}  // namespace mwk::testing
