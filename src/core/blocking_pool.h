#pragma once
// BlockingPool: a growable pool of threads for work that may block for a long time (control
// commands that wait on the network), kept apart from the threads that answer the guard.
// A task starts at once on an idle thread or a new one, up to `maxThreads`; beyond that it
// waits its turn. Threads idle for `idleTimeout` end.
// Thread-safety: run() may be called from any thread. The destructor waits for running tasks.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace mwk::core {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t maxThreads = 64,
                        std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void run(std::function<void()> task);
  // Threads alive now (running or idle).
  std::size_t threads() const;

  struct State;  // Shared with the pool's threads, which may outlive a run() call.

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mwk::core
