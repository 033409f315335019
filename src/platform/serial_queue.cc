/*
 * Runs tasks one at a time on a single worker thread. async and after store a task under the
 * shared mutex and wake the worker, which moves due delayed tasks behind the ready ones and runs
 * each with the mutex released. sync goes through async and blocks until its task is done. The
 * destructor stops the worker after the task in hand and joins it, so a queue must not be
 * destroyed from its own tasks.
 */
#include "platform/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace mwk::platform {

using SteadyClock = std::chrono::steady_clock;

// One thread that runs due tasks in order: immediate ones first in submission order, delayed
// ones when their time comes (in order of due time, then of submission).
struct SerialQueue::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> ready;
  std::multimap<SteadyClock::time_point, std::function<void()>> delayed;
  bool stopping = false;
  std::thread thread;
  std::thread::id id;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      const auto now = SteadyClock::now();
      while (!delayed.empty() && delayed.begin()->first <= now) {
        ready.push_back(std::move(delayed.begin()->second));
        delayed.erase(delayed.begin());
      }
      // Tested before the ready tasks, so whatever is still queued at shutdown is dropped, not
      // run.
      if (stopping) return;
      if (!ready.empty()) {
        auto task = std::move(ready.front());
        ready.pop_front();
        // Released so that a task can itself call async or after, which take the same mutex.
        lock.unlock();
        task();
        task = nullptr;  // Drop what the task holds outside the lock.
        lock.lock();
        continue;
      }
      if (delayed.empty()) {
        wake.wait(lock);
      } else {
        // A sooner task added meanwhile notifies `wake`, and the loop then works out the new
        // earliest time.
        wake.wait_until(lock, delayed.begin()->first);
      }
    }
  }
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), impl_(new Impl) {
  std::promise<std::thread::id> started;
  impl_->thread = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    impl_->run();
  });
  // Waits for the thread to report its id, so isCurrent can read it without a lock once the
  // constructor is done.
  impl_->id = started.get_future().get();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ready.push_back(std::move(task));
  }
  impl_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
  // On the worker itself, waiting would deadlock, so the task runs at once, ahead of those queued.
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  async([&] {
    // An exception is carried to the caller, where get() rethrows it; leaving the worker's thread
    // function, it would end the program.
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

void SerialQueue::after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->delayed.emplace(SteadyClock::now() + delay, std::move(task));
  }
  impl_->wake.notify_one();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == impl_->id; }

}  // namespace mwk::platform
