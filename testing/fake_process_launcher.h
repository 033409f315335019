#pragma once
// FakeProcessLauncher: hands out pids without starting anything and records what was asked
// ("launch <program>", "terminate <pid>"); the test ends a child with end(pid, status), which
// calls its exit callback on the test's thread. failLaunches(error) makes launches fail.
// Thread-safety: safe on any thread; callbacks run on the thread that calls end().
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_launcher.h"

namespace mwk::testing {

class FakeProcessLauncher final : public platform::ProcessLauncher {
 public:
  Started launch(const platform::LaunchSpec& spec, std::function<void(int)> onExit) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("launch " + spec.program);
    if (!failure_.empty()) return {std::nullopt, failure_, std::nullopt, ""};
    const platform::ProcessId pid = nextPid_++;
    children_[pid] = std::move(onExit);
    return {pid, "", std::nullopt, ""};
  }
  void terminate(platform::ProcessId pid) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("terminate " + std::to_string(pid));
  }
  bool terminateIfStill(platform::ProcessId, const platform::ProcessIdentity&) override {
    return false;
  }
  Finished run(const platform::LaunchSpec&) override { return {0, ""}; }

  // Ends child `pid` with wait status `status` (an exit code c is c << 8, a signal s is s).
  void end(platform::ProcessId pid, int status) {
    std::function<void(int)> onExit;
    {
      std::lock_guard lock(mutex_);
      auto child = children_.find(pid);
      if (child == children_.end()) return;
      onExit = std::move(child->second);
      children_.erase(child);
    }
    onExit(status);
  }
  void failLaunches(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<platform::ProcessId, std::function<void(int)>> children_;
  std::string failure_;
  platform::ProcessId nextPid_ = 1000;
};

}  // namespace mwk::testing
