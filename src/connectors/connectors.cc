/*
 * Keeps a cloudflared process running for each started tunnel and records its health. State is
 * read and changed on queue_: public calls wait there for their work, while process ends and
 * restart timers post to it. A start goes through launch; when the process ends, exited schedules
 * a delayed relaunch unless a stop was asked for. The launch record on disk lists the processes
 * started, so that a later run can end those left behind; startAll therefore has to come before
 * any other start, which would overwrite that list.
 */
#include "connectors/connectors.h"

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

namespace mwk::connectors {

// life_ is shared with the exit callbacks and timers, so one that fires after this object is gone
// can still read that it is.
Connectors::Connectors(platform::ProcessLauncher& launcher, platform::Files& files,
                       platform::TaskQueue& queue, const platform::Clock& clock,
                       const store::Store& store, ConnectorProgram& program,
                       std::string logDirectory, std::function<void(const std::string&)> note,
                       std::chrono::milliseconds restartDelay)
    : launcher_(launcher),
      files_(files),
      queue_(queue),
      clock_(clock),
      store_(store),
      program_(program),
      logDirectory_(std::move(logDirectory)),
      // A control socket given as a bare name: beside it, in the working directory.
      launchRecordPath_(logDirectory_.empty() ? std::string(kLaunchRecordName)
                                              : logDirectory_ + "/" + kLaunchRecordName),
      note_(std::move(note)),
      restartDelay_(restartDelay),
      life_(std::make_shared<Life>()) {}

Connectors::~Connectors() {
  // On the queue, so that no task of this object runs while or after it goes away.
  queue_.sync([this] {
    // The queue alone is not enough: an exit callback checks alive before it is on the queue, and
    // this lock makes the destructor wait until that callback has finished using queue_.
    std::lock_guard lock(life_->mutex);
    life_->alive = false;
  });
}

void Connectors::startAll() {
  // Must come before the first launch, which rewrites the launch record and would lose the entries
  // of the earlier run.
  queue_.sync([this] { stopLeftovers(); });
  for (const auto& [id, record] : cloudflare::storedTunnels(store_)) start(record);
}

void Connectors::start(const cloudflare::TunnelRecord& record) {
  queue_.sync([this, &record] { launch(record); });
}

void Connectors::stop(const std::string& tunnelId) {
  queue_.sync([this, &tunnelId] {
    // Marked before the process is told to end, so that exited takes the end as asked for and
    // plans no restart.
    stopping_.insert(tunnelId);
    pendingRestarts_.erase(tunnelId);
    // enter would create a health entry for an unknown id, hence the check.
    if (health_.contains(tunnelId)) enter(tunnelId, cloudflare::connector_state::kStopped);
    auto it = running_.find(tunnelId);
    if (it == running_.end()) return;
    launcher_.terminate(it->second);
    // Forgotten at once, without waiting for the process to end, so a new start of the same tunnel
    // is not turned away by launch.
    running_.erase(it);
  });
}

void Connectors::stopAll() {
  queue_.sync([this] {
    for (const auto& [id, pid] : running_) {
      stopping_.insert(id);
      launcher_.terminate(pid);
    }
    running_.clear();
    pendingRestarts_.clear();
    // Only running and waiting connectors change state; one that found no program keeps saying so.
    for (auto& [id, health] : health_) {
      if (health.now.state == cloudflare::connector_state::kRunning ||
          health.now.state == cloudflare::connector_state::kWaitingToRestart) {
        enter(id, cloudflare::connector_state::kStopped);
      }
    }
  });
}

std::set<std::string> Connectors::runningIds() {
  std::set<std::string> ids;
  queue_.sync([this, &ids] {
    for (const auto& [id, pid] : running_) ids.insert(id);
  });
  return ids;
}

std::vector<cloudflare::ConnectorHealth> Connectors::health() const {
  std::vector<cloudflare::ConnectorHealth> all;
  queue_.sync([this, &all] {
    const double now = clock_.now();
    const double windowStart = now - static_cast<double>(cloudflare::kFlappingWindow.count());
    for (const auto& [id, health] : health_) {
      all.push_back(health.now);
      // Counted afresh against the present time, as exited trims old restarts only when a new one
      // happens. Flapping thus wears off by itself once restarts leave the window.
      const auto recent = std::count_if(health.recentRestarts.begin(), health.recentRestarts.end(),
                                        [windowStart](double time) { return time > windowStart; });
      all.back().flapping = recent > cloudflare::kFlappingRestarts;
    }
  });
  return all;
}

// Moves a connector to a state, creating its entry if needed. The since time changes only with the
// state, but the pid is cleared on every call, so launch sets it afterwards.
cloudflare::ConnectorHealth& Connectors::enter(const std::string& tunnelId, const char* state) {
  assert(queue_.isCurrent());
  Health& health = health_[tunnelId];
  health.now.tunnelId = tunnelId;
  if (health.now.state != state) {
    health.now.state = state;
    health.now.since = clock_.now();
  }
  health.now.pid.reset();
  return health.now;
}

void Connectors::stopLeftovers() {
  assert(queue_.isCurrent());
  const platform::Files::ReadResult read = files_.readAll(launchRecordPath_);
  if (!read.refusal.empty()) {
    // A refused record is left as it is: returning here skips the rewrite at the end.
    note_("refusing " + launchRecordPath_ + ": " + read.refusal);
    return;
  }
  if (!read.bytes) return;
  bool stopped = false;
  for (const LaunchedConnector& left : decodeLaunchRecord(*read.bytes)) {
    // Process ids are reused by the system, so the stored identity goes along with the pid to
    // avoid ending an unrelated process.
    if (launcher_.terminateIfStill(left.pid, left.identity)) stopped = true;
  }
  if (stopped) note_("stopped tunnel programs left by an earlier run");
  // Forgotten: whatever was not stopped now is no connector of this service any more.
  writeLaunchRecord();
}

void Connectors::writeLaunchRecord() {
  assert(queue_.isCurrent());
  std::vector<LaunchedConnector> launched;
  for (const auto& [id, connector] : launched_) launched.push_back(connector);
  // A record that cannot be written only costs the next run its leftover search.
  files_.replace(launchRecordPath_, encodeLaunchRecord(launched));
}

void Connectors::launch(const cloudflare::TunnelRecord& record) {
  assert(queue_.isCurrent());
  const std::string& id = record.tunnelId;
  // Makes a second start harmless, and also a restart timer that fires after a manual start has
  // already brought the tunnel up.
  if (running_.contains(id)) return;
  const auto program = program_.cloudflaredPath();
  if (!program) {
    // No retry is planned here or after a failed launch below; the tunnel stays down until it is
    // started again.
    enter(id, cloudflare::connector_state::kNoProgram);
    note_("cloudflared not found, tunnel " + id + " not started");
    return;
  }
  // The token travels only in the environment.
  const std::string logPath = logDirectory_ + "/cloudflared-" + id + ".log";
  const platform::LaunchSpec spec{*program,
                                  {"tunnel", "--no-autoupdate", "run"},
                                  {"TUNNEL_TOKEN=" + record.tunnelToken, "PATH=/usr/bin:/bin"},
                                  logPath};
  // The pid is written here, on the queue, before the end can be handled there.
  auto pid = std::make_shared<platform::ProcessId>(-1);
  // The lock is held while the work is posted, so the object cannot go away in between. Posting
  // with async matters: waiting for the queue here could deadlock with the destructor, which waits
  // for this lock on the queue.
  auto started = launcher_.launch(spec, [this, life = life_, record, pid](int status) {
    std::lock_guard lock(life->mutex);
    if (!life->alive) return;
    queue_.async([this, life, record, pid, status] {
      // Checked again, since the destructor may have run between posting and now; alive changes
      // only on the queue, so no lock is needed.
      if (life->alive) exited(record, *pid, status);
    });
  });
  if (!started.outputRefusal.empty()) note_("refusing " + logPath + ": " + started.outputRefusal);
  if (!started.pid) {
    enter(id, cloudflare::connector_state::kStopped);
    note_("could not start cloudflared: " + started.error);
    return;
  }
  *pid = *started.pid;
  // A relaunch begins a new running spell even when the state word stays the same.
  health_[id].now.state.clear();
  cloudflare::ConnectorHealth& health = enter(id, cloudflare::connector_state::kRunning);
  health.pid = *started.pid;
  ++health.launches;
  running_[id] = *started.pid;
  // Without an identity a later run could not tell this process from another with the same pid, so
  // it is not recorded.
  if (started.identity) {
    launched_[id] = LaunchedConnector{*started.pid, std::move(*started.identity)};
    writeLaunchRecord();
  }
  note_("started cloudflared for tunnel " + id);
}

void Connectors::exited(const cloudflare::TunnelRecord& record, platform::ProcessId pid,
                        int status) {
  assert(queue_.isCurrent());
  const std::string& id = record.tunnelId;
  auto it = running_.find(id);
  // An end of a connector that was already replaced leaves the newer one in place.
  const bool current = it != running_.end() && it->second == pid;
  if (current) running_.erase(it);
  Health& health = health_[id];
  // The last launch's end, also when it was asked for (a stopped connector going away).
  if (health.now.launches > 0 && (current || stopping_.contains(id))) {
    health.now.lastExit = cloudflare::connectorExit(status, clock_.now());
  }
  if (auto launched = launched_.find(id);
      launched != launched_.end() && launched->second.pid == pid) {
    launched_.erase(launched);
    writeLaunchRecord();
  }
  if (stopping_.erase(id) > 0) return;
  if (!current) return;
  // The note names the service's delay, whatever this object's own.
  note_("cloudflared for tunnel " + id + " exited, restarting in " +
        std::to_string(kRestartDelay.count()) + " seconds");
  // The number tells an outdated timer from the current one. If an end plans restart 5, a stop and
  // a start follow, and the next end plans restart 6, then timer 5 finds 6 stored and does
  // nothing.
  const std::uint64_t generation = ++generation_;
  pendingRestarts_[id] = generation;
  enter(id, cloudflare::connector_state::kWaitingToRestart);
  ++health.now.restarts;
  const double now = clock_.now();
  health.recentRestarts.push_back(now);
  // The trimming loop needs no check for an empty list: the time just added lies inside the window
  // and stops it.
  const double windowStart = now - static_cast<double>(cloudflare::kFlappingWindow.count());
  while (health.recentRestarts.front() <= windowStart) health.recentRestarts.pop_front();
  queue_.after(restartDelay_, [this, life = life_, record, generation] {
    if (!life->alive) return;
    auto pending = pendingRestarts_.find(record.tunnelId);
    if (pending == pendingRestarts_.end() || pending->second != generation) return;
    pendingRestarts_.erase(pending);
    launch(record);
  });
}

}  // namespace mwk::connectors
