/*
 * Exercises SerialQueue with its real thread and the real clock. Tasks write to the test's locals
 * by reference, so a sync(), an atomic flag or the queue's destruction precedes the reads that
 * check them.
 */
#include "platform/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace mwk::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, TasksRunInOrderOneAtATimeOnTheQueueThread) {
  SerialQueue queue("test.serial");
  std::vector<int> order;  // Touched only on the queue.
  std::atomic<int> running{0};
  bool overlapped = false;
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      // fetch_add returns the count before this task, so nonzero means another task was still
      // running.
      if (running.fetch_add(1) != 0) overlapped = true;
      EXPECT_TRUE(queue.isCurrent());
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  queue.sync([] {});
  EXPECT_FALSE(queue.isCurrent());
  queue.sync([&] {
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  });
}

TEST(SerialQueueTest, SyncFromTheQueueRunsInlineInsteadOfDeadlocking) {
  SerialQueue queue("test.serial");
  int value = 0;
  queue.sync([&] { queue.sync([&] { value = 1; }); });
  EXPECT_EQ(value, 1);
}

TEST(SerialQueueTest, AfterRunsOnceTheDelayHasPassed) {
  SerialQueue queue("test.serial");
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> ran{false};
  std::chrono::steady_clock::time_point ranAt;
  queue.after(100ms, [&] {
    // Set before the atomic `ran`, so whoever sees `ran` true can read this plain variable without
    // a race.
    ranAt = std::chrono::steady_clock::now();
    ran = true;
  });
  queue.sync([] {});
  EXPECT_FALSE(ran.load());
  // Polls for at least 2 s (200 times 10 ms) before giving up, leaving slack for a slow machine.
  for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ran.load());
  EXPECT_GE(ranAt - start, 100ms);
}

TEST(SerialQueueTest, DestroyingDropsPendingDelayedTasks) {
  std::atomic<bool> ran{false};
  {
    SerialQueue queue("test.serial");
    queue.after(1h, [&] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace mwk::platform
