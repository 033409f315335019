#pragma once
// Spinner: a turning mark and a short text on a terminal while a slow command is under way,
// erased when stopped (before any output is written).
// Thread-safety: owned by one thread; it draws on a thread of its own, which stop() joins.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace mwk::cli {

class Spinner {
 public:
  // Draws on `fd` when `enabled`; otherwise does nothing at all.
  Spinner(bool enabled, int fd, std::string text);
  ~Spinner();  // stop().
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Stops drawing and erases the line; idempotent.
  void stop();

 private:
  void draw();

  int fd_;
  std::string text_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // Guarded by mutex_.
  bool drawn_ = false;     // Guarded by mutex_.
  std::thread thread_;
};

}  // namespace mwk::cli
