/*
 * Opens one descriptor in the constructor, flocks it on request and closes it in the destructor,
 * which is what drops the lock. A failed open is only recorded there, and lock() reports it later.
 */
#include "platform/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mwk::platform {

std::string storeLockPath(const std::string& databasePath) { return databasePath + ".lock"; }

StoreLock::StoreLock(const std::string& databasePath) : path_(storeLockPath(databasePath)) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) failure_ = path_ + ": " + std::strerror(errno);
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

StoreLock::State StoreLock::lock(Mode mode, bool wait) {
  if (fd_ < 0) return State::kFailed;
  const int operation = (mode == Mode::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  int rc;
  // A signal that interrupts a blocking wait is no failure, so the same request is made again.
  while ((rc = ::flock(fd_, operation)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return State::kHeld;
  if (errno == EWOULDBLOCK) return State::kBusy;
  failure_ = path_ + ": " + std::strerror(errno);
  return State::kFailed;
}

}  // namespace mwk::platform
