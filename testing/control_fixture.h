#pragma once
// The control commands' test fixture: a ControlContext over fakes (a secret store, scripted
// random bytes, a fake clock, an activity log that is opened only on request, a transport that
// reaches nothing, a tunnel runner that records), with the diagnostic lines the commands write
// kept in `notes_`. Header-only, for tests that link
// mwk_control. Thread-safety: the context's members are safe for concurrent use, as the
// commands need; the fixture itself belongs to the test's thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity_log.h"
#include "control/control_context.h"
#include "control/control_messages.h"
#include "control/entry_locks.h"
#include "platform/files.h"
#include "platform/serial_queue.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/fake_random.h"
#include "testing/fake_tunnel_runner.h"
#include "testing/memory_secret_store.h"
#include "testing/temp_dir.h"
#include "testing/unreachable_transport.h"

namespace mwk::testing {

using Lines = std::vector<std::string>;

// A control request with only the fields a test names (ControlRequest's own designated
// initializers would warn about the omitted ones).
struct Request {
  std::string cmd;
  std::optional<std::string> label{}, real{}, dest{}, id{}, scheme{};

  operator control::ControlRequest() const {
    control::ControlRequest request;
    request.cmd = cmd;
    request.label = label;
    request.real = real;
    request.dest = dest;
    request.id = id;
    request.scheme = scheme;
    return request;
  }
};

// The diagnostic lines the commands write, from any thread.
class Notes {
 public:
  void operator()(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  Lines lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  Lines lines_;
};

// `Secrets` is the secret store behind `store_` (default constructible). `randomFill` is the
// byte the random source repeats once its script runs out; without one it fails.
template <typename Secrets = MemorySecretStore>
class ControlTest : public ::testing::Test {
 protected:
  explicit ControlTest(std::optional<std::uint8_t> randomFill = std::nullopt)
      : random_({}, randomFill) {}

  // Opens the activity log in a fresh temporary directory that outlives the log.
  void openActivity() {
    activityDir_.emplace();
    activity_.open(activityDir_->path());
  }

  Secrets secrets_;
  store::Store store_{secrets_};
  ScriptedRandom random_;
  FakeClock clock_;
  std::optional<TempDir> activityDir_;
  platform::PosixFiles files_;
  platform::SerialQueue queue_{"test.activity"};
  activity::ActivityLog activity_{files_, queue_, [](const std::string&) {}};
  control::EntryLocks locks_;
  Notes notes_;
  UnreachableTransport unreachable_;
  FakeTunnelRunner tunnels_;
  const control::ControlContext context_{store_,           activity_, random_,      clock_,
                                         std::ref(notes_), locks_,    unreachable_, tunnels_};
};

}  // namespace mwk::testing
