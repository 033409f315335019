/*
 * Drives the limiter with hand-picked times, so refills come out exact and nothing sleeps. In the
 * first test the order of calls matters, since each key's bucket carries over from one call to the
 * next; the second races threads on one key.
 */
#include "guard/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mwk::guard {
namespace {

using Wait = std::optional<std::int64_t>;

TEST(RateLimiterTest, BucketsStartFullRefillAndStayApart) {
  RateLimiter rates;
  const store::RateLimit perMinute{3, 60};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rates.admit("a", perMinute, 100), std::nullopt);
  // Three tokens in 60 seconds is one every 20, so an emptied bucket asks for 20.
  EXPECT_EQ(rates.admit("a", perMinute, 100), Wait(20));
  EXPECT_EQ(rates.admit("b", perMinute, 100), std::nullopt);  // Another connection.
  // 19.5 seconds bring back 0.975 of a token; the missing 0.025 needs 0.5 seconds, told as 1.
  EXPECT_EQ(rates.admit("a", perMinute, 119.5), Wait(1));
  EXPECT_EQ(rates.admit("a", perMinute, 120), std::nullopt);
  // A clock that steps back refills nothing.
  EXPECT_EQ(rates.admit("a", perMinute, 50), Wait(20));
  // A smaller limit keeps no more tokens than it allows.
  EXPECT_EQ(rates.admit("c", {10, 1}, 0), std::nullopt);
  EXPECT_EQ(rates.admit("c", {1, 10}, 0), std::nullopt);
  EXPECT_EQ(rates.admit("c", {1, 10}, 0), Wait(10));
  // A nonsensical stored limit admits nothing.
  EXPECT_EQ(rates.admit("d", {0, 60}, 0), Wait(60));
  EXPECT_EQ(rates.admit("d", {5, 0}, 0), Wait(1));
}

TEST(RateLimiterTest, ConcurrentRequestsNeverTakeMoreThanTheBucketHolds) {
  RateLimiter rates;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        // The time stays at 5, so nothing refills and 1000 attempts compete for 100 tokens.
        if (!rates.admit("same", {100, 86'400}, 5)) ++admitted;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 100);
}

}  // namespace
}  // namespace mwk::guard
