#include "platform/sqlite_connection_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>

#include "platform/secret_store.h"

namespace mwk::platform {
namespace {

// Idle connections kept in the shared set; more concurrent nested callers get connections of
// their own, closed again when they are done.
constexpr std::size_t kMaxIdleConnections = 8;

std::atomic<std::uint64_t> nextPoolId{1};

// Guards every ThreadSlot's `owner` and every pool's threadSlots_: taken only when a thread
// first uses a pool, when a thread ends and when a pool goes.
std::mutex& slotsMutex() {
  static std::mutex* const mutex = new std::mutex;  // Never destroyed: threads end late.
  return *mutex;
}

}  // namespace

struct ConnectionPool::ThreadSlot {
  std::uint64_t poolId = 0;
  ConnectionPool* owner = nullptr;  // Null once the pool is gone. Guarded by slotsMutex().
  std::unique_ptr<Connection> connection;  // Opened on first use.
  bool inUse = false;                      // Touched by the slot's thread only.
};

namespace {

// The calling thread's slots, one per pool it has used; their connections close when the
// thread ends.
struct ThreadSlots {
  std::vector<std::unique_ptr<ConnectionPool::ThreadSlot>> slots;

  ~ThreadSlots() {
    std::vector<std::unique_ptr<Connection>> closing;
    {
      std::lock_guard lock(slotsMutex());
      for (auto& slot : slots) {
        if (slot->owner != nullptr) slot->owner->forget(slot.get());
        closing.push_back(std::move(slot->connection));
      }
    }
  }
};

thread_local ThreadSlots threadSlotsOfThisThread;

}  // namespace

ConnectionPool::ConnectionPool(std::string databasePath)
    : path_(std::move(databasePath)), id_(nextPoolId.fetch_add(1)) {}

ConnectionPool::~ConnectionPool() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(slotsMutex());
    for (ThreadSlot* slot : threadSlots_) {
      slot->owner = nullptr;
      closing.push_back(std::move(slot->connection));
    }
  }
}

std::size_t ConnectionPool::connections() {
  std::size_t count = 0;
  {
    std::lock_guard lock(slotsMutex());
    for (const ThreadSlot* slot : threadSlots_) count += slot->connection ? 1 : 0;
  }
  std::lock_guard lock(poolMutex_);
  return count + idle_.size();
}

void ConnectionPool::forget(ThreadSlot* slot) {
  threadSlots_.erase(std::remove(threadSlots_.begin(), threadSlots_.end(), slot),
                     threadSlots_.end());
}

ConnectionPool::ThreadSlot& ConnectionPool::threadSlot() {
  auto& slots = threadSlotsOfThisThread.slots;
  for (const auto& slot : slots) {
    if (slot->poolId == id_) return *slot;
  }
  std::lock_guard lock(slotsMutex());
  // Slots of pools that are gone are dropped here, their connections closed already.
  slots.erase(std::remove_if(slots.begin(), slots.end(),
                             [](const auto& slot) { return slot->owner == nullptr; }),
              slots.end());
  auto made = std::make_unique<ThreadSlot>();
  made->poolId = id_;
  made->owner = this;
  threadSlots_.push_back(made.get());
  slots.push_back(std::move(made));
  return *slots.back();
}

ConnectionPool::Lease::Lease(ConnectionPool& pool) : pool_(pool) {
  ThreadSlot& slot = pool_.threadSlot();
  if (!slot.inUse) {
    status_ = slot.connection ? kSuccess : pool_.open(slot.connection);
    if (status_ != kSuccess) return;
    slot.inUse = true;
    slot_ = &slot;
    connection_ = slot.connection.get();
    return;
  }
  status_ = pool_.acquire(shared_);
  connection_ = shared_.get();
}

ConnectionPool::Lease::~Lease() {
  if (slot_ != nullptr) slot_->inUse = false;
  if (shared_) pool_.release(std::move(shared_));
}

int ConnectionPool::open(std::unique_ptr<Connection>& out) {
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

int ConnectionPool::acquire(std::unique_ptr<Connection>& out) {
  {
    std::lock_guard poolLock(poolMutex_);
    if (!idle_.empty()) {
      out = std::move(idle_.back());
      idle_.pop_back();
      return kSuccess;
    }
  }
  return open(out);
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
