/*
 * Exercises the pool with real threads: growth past blocked tasks, the thread cap, and the end of
 * idle threads. Two tests poll with a time limit, since the pool has no call that waits for its
 * tasks short of the destructor. The loops stop as soon as their condition holds, so the full
 * limit is spent only on failure.
 */
#include "core/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace mwk::core {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPoolTest, BlockedTasksDoNotHoldUpNewOnes) {
  BlockingPool pool(16);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 8; ++i) {
    pool.run([&, released] {
      ++blocked;
      released.wait();
    });
  }
  std::promise<void> quick;
  // Eight tasks are blocked, under the cap of 16, so a ninth thread can start for this one.
  pool.run([&] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

TEST(BlockingPoolTest, BeyondTheCapTasksWaitTheirTurn) {
  BlockingPool pool(2);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 6; ++i) {
    pool.run([&] {
      const int now = ++running;
      // Raises most to the highest count seen; a failed exchange reloads seen and the comparison
      // is made again.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    });
  }
  for (int i = 0; i < 500 && done < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 6);
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(pool.threads(), 2u);
}

TEST(BlockingPoolTest, IdleThreadsEnd) {
  BlockingPool pool(4, 50ms);
  std::promise<void> ran;
  pool.run([&] { ran.set_value(); });
  ran.get_future().wait();
  for (int i = 0; i < 200 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace mwk::core
