#include "platform/sqlite_connection_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/temp_dir.h"

namespace mwk::platform {
namespace {

// Descriptors of this process open on `path`.
int descriptorsOn(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

// A thread that runs the tasks it is given, one at a time, until it is destroyed.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void run(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    task_ = std::move(task);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !task_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return task_ || stopping_; });
      if (stopping_) return;
      task_();
      task_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool stopping_ = false;
  std::thread thread_;  // Last: starts once everything above is set.
};

TEST(ConnectionPoolTest, EachThreadKeepsItsOwnConnectionAndANestedCallGetsAnother) {
  testing::TempDir dir;
  ConnectionPool pool(dir.file("items.db"));
  const auto leased = [&pool] {
    ConnectionPool::Lease lease(pool);
    EXPECT_EQ(lease.status(), kSuccess);
    return &*lease;
  };
  Connection* const mine = leased();
  EXPECT_EQ(leased(), mine);
  {
    ConnectionPool::Lease outer(pool);
    ASSERT_EQ(&*outer, mine);
    ConnectionPool::Lease nested(pool);
    ASSERT_EQ(nested.status(), kSuccess);
    EXPECT_NE(&*nested, mine);
  }
  EXPECT_EQ(leased(), mine);

  Worker worker;
  Connection* theirs = nullptr;
  worker.run([&] { theirs = leased(); });
  EXPECT_NE(theirs, mine);
  Connection* again = nullptr;
  worker.run([&] { again = leased(); });
  EXPECT_EQ(again, theirs);

  // Another pool, even on the same file, has connections of its own.
  ConnectionPool other(dir.file("items.db"));
  ConnectionPool::Lease lease(other);
  ASSERT_EQ(lease.status(), kSuccess);
  EXPECT_NE(&*lease, mine);
}

TEST(ConnectionPoolTest, AThreadsConnectionClosesWhenTheThreadEndsOrWhenThePoolGoes) {
  testing::TempDir dir;
  const std::string path = dir.file("items.db");
  const auto use = [](ConnectionPool& pool) {
    ConnectionPool::Lease lease(pool);
    ASSERT_EQ(lease.status(), kSuccess);
  };
  auto pool = std::make_unique<ConnectionPool>(path);
  use(*pool);
  {
    Worker worker;
    worker.run([&] { use(*pool); });
    EXPECT_EQ(pool->connections(), 2u);
  }
  EXPECT_EQ(pool->connections(), 1u);

  Worker worker;
  worker.run([&] { use(*pool); });
  EXPECT_EQ(pool->connections(), 2u);
  ASSERT_GT(descriptorsOn(path), 0);
  pool.reset();
  // SQLite keeps a closed connection's descriptor while another holds a lock on the file: none
  // is left once all are closed.
  EXPECT_EQ(descriptorsOn(path), 0);
  // A new pool used on the thread that outlived the old one opens afresh.
  ConnectionPool fresh(path);
  worker.run([&] { use(fresh); });
  EXPECT_EQ(fresh.connections(), 1u);
  EXPECT_GT(descriptorsOn(path), 0);
}

}  // namespace
}  // namespace mwk::platform
