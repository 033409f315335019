#include "platform/sqlite_connection_pool.h"

#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>

#include "platform/secret_store.h"

namespace mwk::platform {
namespace {

// Idle connections kept for reuse; more concurrent callers get connections of their own,
// closed again when they are done.
constexpr std::size_t kMaxIdleConnections = 8;

}  // namespace

int ConnectionPool::acquire(std::unique_ptr<Connection>& out) {
  {
    std::lock_guard poolLock(poolMutex_);
    if (!idle_.empty()) {
      out = std::move(idle_.back());
      idle_.pop_back();
      return kSuccess;
    }
  }
  // Two connections setting up a new database at once (WAL mode, schema) can refuse each
  // other without waiting: set up one at a time here, and wait out another process.
  std::lock_guard lock(openMutex_);
  int rc = openConnection(path_, out);
  for (int attempt = 0;
       attempt < 100 && ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rc = openConnection(path_, out);
  }
  return rc;
}

void ConnectionPool::release(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard lock(poolMutex_);
    if (idle_.size() < kMaxIdleConnections) {
      idle_.push_back(std::move(connection));
      return;
    }
  }
  connection.reset();  // Surplus: closed outside the lock.
}

}  // namespace mwk::platform
