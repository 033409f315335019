/*
 * Animates a line from a background thread that waits on a condition variable between frames, so
 * stop() can wake it early, join it and then erase the line.
 */
#include "cli/spinner.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <string_view>

#include "core/descriptor.h"

namespace mwk::cli {

using core::writeAll;
Spinner::Spinner(bool enabled, int fd, std::string text) : fd_(fd), text_(std::move(text)) {
  if (enabled) thread_ = std::thread([this] { draw(); });
}

Spinner::~Spinner() { stop(); }

void Spinner::stop() {
  // Covers a spinner that was not enabled as well as a second call, since join() leaves the thread
  // no longer joinable.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // After the join no drawing thread is left, so drawn_ is read without the lock and no frame can
  // follow the erase.
  if (drawn_) writeAll(fd_, "\r\033[K");
}

void Spinner::draw() {
  static constexpr std::array<std::string_view, 4> kFrames = {"|", "/", "-", "\\"};
  std::unique_lock lock(mutex_);
  // A quick reply shows no spinner at all.
  if (wake_.wait_for(lock, std::chrono::milliseconds(150), [this] { return stopping_; })) return;
  drawn_ = true;
  for (std::size_t frame = 0; !stopping_; ++frame) {
    writeAll(fd_, "\r" + std::string(kFrames[frame % kFrames.size()]) + " " + text_);
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
  }
}

}  // namespace mwk::cli
