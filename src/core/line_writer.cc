/*
 * Callers append lines to a shared buffer under the mutex, and one thread swaps that buffer out
 * and writes it with the mutex released. Two running byte counts, handed over and done, let flush
 * wait for a fixed point while new lines keep arriving.
 */
#include "core/line_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace mwk::core {

std::string droppedLinesLine(std::uint64_t count) {
  return "dropped " + std::to_string(count) + " diagnostic lines";
}

LineWriter::LineWriter(int fd, std::size_t backlog, std::chrono::microseconds linger)
    : fd_(fd), backlog_(backlog), linger_(linger), thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
  // A flush that gives up is not the end: run returns only once the buffer is empty, so the join
  // still waits for the remaining lines.
  flush(std::chrono::seconds(1));
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LineWriter::write(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Equality is refused to leave room for the line feed: with a backlog of 4096 and 4090 bytes
    // waiting, 5 more fit and 6 do not.
    if (waiting_.size() + line.size() >= backlog_) {
      ++dropped_;
      droppedTotal_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    noteDropped();
    waiting_.append(line);
    waiting_.push_back('\n');
    handedOver_ += line.size() + 1;
    wake = idle_;
    idle_ = false;
  }
  if (wake) wake_.notify_one();
}

void LineWriter::noteDropped() {
  if (dropped_ == 0) return;
  const std::string line = droppedLinesLine(dropped_) + '\n';
  dropped_ = 0;
  waiting_ += line;
  handedOver_ += line.size();
}

bool LineWriter::flush(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  noteDropped();
  const std::uint64_t target = handedOver_;
  ++hurry_;
  wake_.notify_one();
  bool all = true;
  // Patience restarts whenever done_ moves, so a slow but steady descriptor can keep the flush
  // waiting far longer than one `patience`.
  for (std::uint64_t seen = done_; done_ < target; seen = done_) {
    if (!written_.wait_for(lock, patience, [&] { return done_ != seen; })) {
      all = false;
      break;
    }
  }
  --hurry_;
  return all;
}

void LineWriter::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (waiting_.empty()) {
      if (stopping_) return;
      idle_ = true;
      wake_.wait(lock, [&] { return !waiting_.empty() || stopping_; });
      idle_ = false;
      continue;
    }
    // The two buffers trade places, so that neither allocates once both have grown.
    batch.swap(waiting_);
    waiting_.clear();
    // Lines dropped while this batch waited belong right after it.
    noteDropped();
    lock.unlock();
    std::string_view rest = batch;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      std::size_t taken = 0;
      if (n > 0) {
        taken = static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        pollfd writable{fd_, POLLOUT, 0};
        ::poll(&writable, 1, -1);
        continue;
      } else {
        // Counting abandoned bytes as done keeps flush from waiting for them.
        taken = rest.size();  // The descriptor is gone or broken: give up on these lines.
      }
      rest.remove_prefix(taken);
      lock.lock();
      done_ += taken;
      lock.unlock();
      written_.notify_all();
    }
    batch.clear();
    lock.lock();
    // Under load, let the next lines gather for one write instead of one write each.
    if (linger_.count() > 0) {
      wake_.wait_for(lock, linger_, [&] { return stopping_ || hurry_ > 0; });
    }
  }
}

}  // namespace mwk::core
