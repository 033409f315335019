#pragma once
// ConnectionPool: connections to one database file for calls on any thread. Each thread that
// calls keeps a connection of its own for this pool, taken without a lock and closed when the
// thread ends or the pool goes. A call made while the thread's own connection is in use (a
// nested call) leases one from a shared set instead: a few idle ones are kept for the next such
// call, more are closed again afterwards.
// Thread-safety: safe for concurrent use. The pool must outlive its leases, and no call may be
// under way when it is destroyed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sqlite_connection.h"

namespace mwk::platform {

class ConnectionPool {
 public:
  explicit ConnectionPool(std::string databasePath);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Connections held open now: the threads' own and the idle shared ones. REQUIRES: no lease
  // being made meanwhile (a thread opens its own connection without a lock).
  std::size_t connections();

  struct ThreadSlot;  // One thread's connection for one pool.
  // Drops `slot` from this pool's list. REQUIRES: the process-wide slots mutex held; for the
  // end of the slot's thread only.
  void forget(ThreadSlot* slot);

  // A connection for one call: the thread's own when it is free, else one from the shared
  // set, returned when the lease goes.
  class Lease {
   public:
    explicit Lease(ConnectionPool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // kSuccess, or why no connection could be opened; only then may the connection be used.
    int status() const { return status_; }
    Connection& operator*() const { return *connection_; }

   private:
    ConnectionPool& pool_;
    ThreadSlot* slot_ = nullptr;          // The thread's own, when that is the one used.
    std::unique_ptr<Connection> shared_;  // Otherwise one from the shared set.
    Connection* connection_ = nullptr;
    int status_;
  };

 private:
  // The calling thread's slot for this pool, made (and registered) on its first call.
  ThreadSlot& threadSlot();
  // Opens a new connection, one at a time, waiting out another process setting up the file.
  int open(std::unique_ptr<Connection>& out);
  int acquire(std::unique_ptr<Connection>& out);
  void release(std::unique_ptr<Connection> connection);

  const std::string path_;
  const std::uint64_t id_;  // Never reused, so that a thread never mistakes a later pool for it.
  std::mutex poolMutex_;
  std::mutex openMutex_;  // One connection set up at a time.
  // Guarded by poolMutex_.
  std::vector<std::unique_ptr<Connection>> idle_;
  // The threads' slots, so that the pool can close their connections when it goes. Guarded by
  // a process-wide mutex shared with the threads' ends.
  std::vector<ThreadSlot*> threadSlots_;
};

}  // namespace mwk::platform
