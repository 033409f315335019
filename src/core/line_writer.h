#pragma once
// LineWriter: whole lines to one descriptor, written by a thread of its own, so that no caller
// ever waits for the descriptor. Lines go out in the order they were handed over, each whole,
// never mixed with another. A line handed over while the writer is idle is written at once;
// under load, the lines that gather while a write runs (and for `linger` after it) go out
// together in the next write. When more than `backlog` bytes wait (the descriptor is blocked),
// further lines are dropped and counted, and one line "dropped N diagnostic lines" takes their
// place. Thread-safety: every method may be called from any thread. The destructor flushes
// (as flush() does) and joins the thread, which must then not be stuck on a descriptor.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace mwk::core {

// The line that stands for `count` lines dropped at its place.
std::string droppedLinesLine(std::uint64_t count);

class LineWriter {
 public:
  static constexpr std::size_t kDefaultBacklog = 1 << 20;
  static constexpr std::chrono::microseconds kDefaultLinger{2000};

  explicit LineWriter(int fd, std::size_t backlog = kDefaultBacklog,
                      std::chrono::microseconds linger = kDefaultLinger);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Hands over `line` (one line, without its line feed); returns at once.
  void write(std::string_view line);
  // Waits until every line handed over before the call is written; gives up when the
  // descriptor has taken nothing for `patience`. True when all was written.
  bool flush(std::chrono::milliseconds patience);
  // Every line dropped since the start.
  std::uint64_t droppedTotal() const { return droppedTotal_.load(std::memory_order_relaxed); }

 private:
  void run();
  // Appends the line for the lines dropped so far, if any. REQUIRES: mutex_ held.
  void noteDropped();

  const int fd_;
  const std::size_t backlog_;
  const std::chrono::microseconds linger_;

  std::mutex mutex_;
  std::condition_variable wake_;     // The writer: lines are waiting, or it must stop.
  std::condition_variable written_;  // flush(): the writer has made progress.
  // Guarded by mutex_.
  std::string waiting_;           // Whole lines, each with its line feed, not yet taken.
  std::uint64_t dropped_ = 0;     // Lines dropped since the last "dropped" line.
  std::uint64_t handedOver_ = 0;  // Bytes put in waiting_ since the start.
  std::uint64_t done_ = 0;        // Of those, bytes written or given up on.
  bool idle_ = false;             // The writer sleeps until it is woken.
  int hurry_ = 0;                 // Flushes waiting: no lingering.
  bool stopping_ = false;
  std::atomic<std::uint64_t> droppedTotal_{0};

  std::thread thread_;  // Last: starts once everything above is set.
};

}  // namespace mwk::core
