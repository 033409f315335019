/*
 * Runs queued tasks on detached threads that start on demand and end after idling. One mutex
 * guards the queue and the counters; a worker releases it only while it waits or runs a task. Each
 * thread holds its own reference to the shared state, so the destructor can return once the thread
 * count is zero, even while the last thread is still leaving.
 */
#include "core/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace mwk::core {

struct BlockingPool::State {
  std::size_t maxThreads;
  std::chrono::milliseconds idleTimeout;
  mutable std::mutex mutex;
  std::condition_variable wake;     // A task arrived, or the pool is stopping.
  std::condition_variable drained;  // A thread ended.
  std::deque<std::function<void()>> tasks;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void work(const std::shared_ptr<BlockingPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    // False means the idle time ran out with the queue still empty, so the thread can end without
    // stranding a task.
    const bool woken = state->wake.wait_for(
        lock, state->idleTimeout, [&] { return state->stopping || !state->tasks.empty(); });
    --state->idle;
    if (!woken || state->stopping) break;
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // Drop what the task holds before waiting again.
    lock.lock();
  }
  --state->threads;
  state->drained.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleTimeout = idleTimeout;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  // Tasks not yet started are dropped, not run.
  state_->tasks.clear();
  state_->wake.notify_all();
  state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::run(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  // The new task is already counted: with one idle thread and two queued tasks, 1 >= 2 fails and
  // another thread starts, cap permitting.
  if (state_->idle >= state_->tasks.size() || state_->threads >= state_->maxThreads) {
    state_->wake.notify_one();
    return;
  }
  try {
    std::thread([state = state_] { work(state); }).detach();
    // The new thread first blocks on the mutex held here, so it is counted before it can count
    // itself out.
    ++state_->threads;
  } catch (const std::system_error&) {
    // No thread to be had now: a running one takes the task when it is free.
    if (state_->threads > 0) return;
    auto inlineTask = std::move(state_->tasks.back());
    state_->tasks.pop_back();
    lock.unlock();
    inlineTask();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace mwk::core
