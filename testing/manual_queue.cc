/*
 * Keeps ready tasks in a first-in, first-out queue and delayed ones in a map sorted by due time.
 * The mutex is released while a task runs, so the task can itself queue work or ask isCurrent().
 */
#include "testing/manual_queue.h"

namespace mwk::testing {

void ManualQueue::async(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(task));
}

void ManualQueue::sync(const std::function<void()>& task) {
  // A nested call runs in place; draining the queue here would run later tasks in the middle of
  // the current one.
  if (isCurrent()) {
    task();
    return;
  }
  runUntilIdle();
  std::function<void()> copy = task;
  run(copy);
}

void ManualQueue::after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // The submission number keeps keys unique: two tasks due at 50 ms both stay, and run in the
  // order they were queued.
  delayed_.emplace(std::make_pair(now_ + delay, submitted_++), std::move(task));
}

bool ManualQueue::isCurrent() const {
  std::lock_guard lock(mutex_);
  return runner_ == std::this_thread::get_id();
}

void ManualQueue::run(std::function<void()>& task) {
  {
    std::lock_guard lock(mutex_);
    runner_ = std::this_thread::get_id();
  }
  task();
  std::lock_guard lock(mutex_);
  runner_ = {};
}

int ManualQueue::runUntilIdle() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) return ran;
      task = std::move(ready_.front());
      ready_.pop_front();
    }
    run(task);
    ++ran;
  }
}

void ManualQueue::advance(std::chrono::milliseconds delay) {
  runUntilIdle();
  const std::chrono::milliseconds until = now() + delay;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (delayed_.empty() || delayed_.begin()->first.first > until) {
        now_ = until;
        return;
      }
      // The clock stops at each due time: in advance(100) from 0, a task due at 30 that queues
      // another after 40 makes it due at 70, within the same call.
      now_ = delayed_.begin()->first.first;
      task = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
    }
    run(task);
    runUntilIdle();
  }
}

std::chrono::milliseconds ManualQueue::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualQueue::delayedCount() const {
  std::lock_guard lock(mutex_);
  return delayed_.size();
}

}  // namespace mwk::testing
