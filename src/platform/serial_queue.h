#pragma once
// TaskQueue: where the work of one object runs, one task at a time, in submission order
// (delayed tasks when their time comes). SerialQueue is the real one, with a thread of its own;
// tests use testing::ManualQueue, which runs tasks and moves time only when told.
// Thread-safety: every method may be called from any thread. sync() called on the queue itself
// runs the task inline instead of deadlocking. SerialQueue's destructor drops pending tasks
// and joins the thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace mwk::platform {

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;
  // Runs `task` on the queue; returns at once.
  virtual void async(std::function<void()> task) = 0;
  // Runs `task` on the queue and waits until it has run.
  virtual void sync(const std::function<void()>& task) = 0;
  // Runs `task` on the queue once `delay` has passed; returns at once.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // True while the caller runs as a task of this queue.
  virtual bool isCurrent() const = 0;
};

class SerialQueue final : public TaskQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> task) override;
  void sync(const std::function<void()>& task) override;
  void after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool isCurrent() const override;  // On the queue's own thread.

 private:
  struct Impl;
  std::string label_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mwk::platform
