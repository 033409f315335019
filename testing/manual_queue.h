#pragma once
// ManualQueue: a serial queue that runs nothing by itself. The test runs what is queued with
// runUntilIdle() and moves the queue's own time with advance(), which runs delayed tasks in
// the order of their due time, so that restarts and lingering writes are tested without
// sleeping. sync() from outside the queue runs what was queued before it, then the task.
// Thread-safety: tasks may be queued from any thread; they run on the thread that calls
// runUntilIdle, advance or sync.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/serial_queue.h"

namespace mwk::testing {

class ManualQueue final : public platform::TaskQueue {
 public:
  void async(std::function<void()> task) override;
  void sync(const std::function<void()>& task) override;
  void after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool isCurrent() const override;

  // Runs ready tasks, and those they queue, until none is ready; returns how many ran.
  int runUntilIdle();
  // Moves time on by `delay`, running each delayed task that falls due (and what it queues)
  // at its own time.
  void advance(std::chrono::milliseconds delay);
  std::chrono::milliseconds now() const;
  // Delayed tasks not yet due.
  std::size_t delayedCount() const;

 private:
  void run(std::function<void()>& task);

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> ready_;
  // (due time, submission number) -> task.
  std::map<std::pair<std::chrono::milliseconds, std::uint64_t>, std::function<void()>> delayed_;
  std::uint64_t submitted_ = 0;
  std::chrono::milliseconds now_{0};
  std::thread::id runner_;  // The thread inside a task; default when none runs.
};

}  // namespace mwk::testing
