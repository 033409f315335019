#pragma once
// SerialQueue: a named serial queue with a thread of its own. Tasks run one at a time, in
// submission order (delayed tasks when their time comes).
// Thread-safety: every method may be called from any thread. sync() called on the queue's own
// thread runs the task inline instead of deadlocking. The destructor drops pending tasks and
// joins the thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace mwk::platform {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Runs `task` on the queue; returns at once.
  void async(std::function<void()> task);
  // Runs `task` on the queue and waits until it has run.
  void sync(const std::function<void()>& task);
  // Runs `task` on the queue once `delay` has passed; returns at once.
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  // True on the queue's own thread.
  bool isCurrent() const;

 private:
  struct Impl;
  std::string label_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mwk::platform
