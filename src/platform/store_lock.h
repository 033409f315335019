#pragma once
// StoreLock: the advisory lock that keeps a key change away from a secret store in use. A
// whole-file flock on a file of its own beside the database (databasePath + ".lock", mode
// 0600), never a lock on the database or its -wal and -shm files, which belong to SQLite. A
// running service holds it shared for its whole life; changing the store's key holds it
// exclusively. Thread-safety: one owner; the lock is released when the object goes.
#include <string>

namespace mwk::platform {

std::string storeLockPath(const std::string& databasePath);

class StoreLock {
 public:
  enum class Mode { kShared, kExclusive };
  enum class State { kHeld, kBusy, kFailed };

  // Opens the lock file, creating it when missing, never through a symbolic link; its
  // directory must exist. Nothing is locked yet.
  explicit StoreLock(const std::string& databasePath);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Takes the lock in `mode` (or converts the one held). Without `wait`, a conflicting holder
  // gives kBusy at once; with it, the call blocks until the holder lets go. kFailed: see
  // failure().
  State lock(Mode mode, bool wait);
  // Why the file could not be opened or locked: "<path>: <reason>".
  const std::string& failure() const { return failure_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string failure_;
};

}  // namespace mwk::platform
