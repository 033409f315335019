#pragma once
// ConnectionPool: connections to one database file for calls on any thread. A call leases a
// connection and gives it back when done; a few idle ones are kept for the next calls, and
// more concurrent callers get connections of their own, closed again afterwards.
// Thread-safety: safe for concurrent use. The pool must outlive its leases.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sqlite_connection.h"

namespace mwk::platform {

class ConnectionPool {
 public:
  explicit ConnectionPool(std::string databasePath) : path_(std::move(databasePath)) {}

  // A connection for one call, returned to the pool when it goes.
  class Lease {
   public:
    explicit Lease(ConnectionPool& pool) : pool_(pool) { status_ = pool_.acquire(connection_); }
    ~Lease() {
      if (connection_) pool_.release(std::move(connection_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // kSuccess, or why no connection could be opened; only then may the connection be used.
    int status() const { return status_; }
    Connection& operator*() const { return *connection_; }

   private:
    ConnectionPool& pool_;
    std::unique_ptr<Connection> connection_;
    int status_;
  };

 private:
  int acquire(std::unique_ptr<Connection>& out);
  void release(std::unique_ptr<Connection> connection);

  const std::string path_;
  std::mutex poolMutex_;
  std::mutex openMutex_;  // One connection set up at a time.
  // Guarded by poolMutex_.
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace mwk::platform
