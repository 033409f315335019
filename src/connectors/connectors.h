#pragma once
// Connectors: one cloudflared connector per stored tunnel, restarted a few seconds
// (kRestartDelay in the service) after it ends on its own, stopped on request (no restart; a
// pending restart is cancelled too). Every connector started is kept in the launch record
// beside the logs until its end is seen, so that the next run can stop those this one left
// behind. Each tunnel's connector health (state, restarts, last exit) is kept for health().
// Failures are only noted, never reported to the caller.
// Thread-safety: start, stop, stopAll, runningIds and health may be called from any thread but the
// queue's own and wait for their work on `queue`; all state is touched only there; ends of
// connectors arrive on the launcher's thread and are handed to `queue`. Everything passed to the
// constructor must outlive the object.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloudflare/tunnel_records.h"
#include "cloudflare/tunnel_runner.h"
#include "connectors/connector_program.h"
#include "connectors/launch_record.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process_launcher.h"
#include "platform/serial_queue.h"
#include "store/store.h"

namespace mwk::connectors {

// How long after its end a connector is started again, in the service.
inline constexpr std::chrono::seconds kRestartDelay{5};

class Connectors final : public cloudflare::TunnelRunner {
 public:
  // `logDirectory`: where "cloudflared-" + id + ".log" files and the launch record go (the
  // control socket's directory).
  // `clock` dates the health states and exits.
  Connectors(platform::ProcessLauncher& launcher, platform::Files& files,
             platform::TaskQueue& queue, const platform::Clock& clock, const store::Store& store,
             ConnectorProgram& program, std::string logDirectory,
             std::function<void(const std::string&)> note,
             std::chrono::milliseconds restartDelay = kRestartDelay);
  // Leaves connectors running; ends of connectors and restarts still pending are dropped.
  ~Connectors();
  Connectors(const Connectors&) = delete;
  Connectors& operator=(const Connectors&) = delete;

  // Stops the connectors an earlier run left running (those in the launch record that are
  // still the same processes), then starts a connector for every stored tunnel (records that
  // are missing or unreadable are skipped in silence).
  void startAll();
  void start(const cloudflare::TunnelRecord& record) override;
  void stop(const std::string& tunnelId) override;
  void stopAll();
  // Tunnel ids with a running connector (for tests and status).
  std::set<std::string> runningIds();
  // Every tunnel whose connector was started, tried or stopped since this object was made.
  std::vector<cloudflare::ConnectorHealth> health() const override;

 private:
  // Whether this object still exists, for callbacks that may come after it has gone. `alive`
  // is set false on queue_ under `mutex`.
  struct Life {
    std::mutex mutex;
    bool alive = true;
  };

  void stopLeftovers();                                 // REQUIRES: on queue_.
  void launch(const cloudflare::TunnelRecord& record);  // REQUIRES: on queue_.
  void exited(const cloudflare::TunnelRecord& record, platform::ProcessId pid,
              int status);   // REQUIRES: on queue_.
  void writeLaunchRecord();  // REQUIRES: on queue_.
  // Moves the tunnel's health to `state` (dated now when it changes); REQUIRES: on queue_.
  cloudflare::ConnectorHealth& enter(const std::string& tunnelId, const char* state);

  // A tunnel's health, with the times of its restarts still inside the flapping window.
  struct Health {
    cloudflare::ConnectorHealth now;
    std::deque<double> recentRestarts;
  };

  platform::ProcessLauncher& launcher_;
  platform::Files& files_;
  platform::TaskQueue& queue_;
  const platform::Clock& clock_;
  const store::Store& store_;
  ConnectorProgram& program_;
  std::string logDirectory_;
  std::string launchRecordPath_;
  std::function<void(const std::string&)> note_;
  std::chrono::milliseconds restartDelay_;
  std::shared_ptr<Life> life_;
  // Touched only on queue_.
  std::map<std::string, platform::ProcessId> running_;
  std::set<std::string> stopping_;
  std::map<std::string, std::uint64_t> pendingRestarts_;  // Tunnel id -> restart generation.
  std::map<std::string, LaunchedConnector> launched_;     // Started, end not yet seen.
  std::map<std::string, Health> health_;
  std::uint64_t generation_ = 0;
};

}  // namespace mwk::connectors
