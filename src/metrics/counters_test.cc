/*
 * Checks the counters through their public methods alone: totals across threads, the fallback
 * slots, the edges of the time buckets and the order of the lists. Each test makes its own
 * Counters, so exact totals can be expected whatever ran before.
 */
#include "metrics/counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mwk::metrics {
namespace {

using namespace std::chrono_literals;

TEST(CountersTest, AnswersFromManyThreadsAddUpByStatusAndOutcome) {
  Counters counters;
  constexpr int kThreads = 24;  // More than the shards: some threads share one.
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counters, t] {
      for (int i = 0; i < kEach; ++i) {
        counters.countAnswer(t % 2 == 0 ? 200 : 401, t % 2 == 0 ? "passed" : "wrong-key");
      }
    });
  }
  // Joining first makes every relaxed increment visible to the reads below.
  for (std::thread& thread : threads) thread.join();
  // Even and odd threads split evenly: 12 threads of 500 answers make 6000 for each pair.
  const std::uint64_t half = kThreads / 2 * kEach;
  EXPECT_EQ(counters.answers(),
            (std::vector<AnswerCount>{{200, "passed", half}, {401, "wrong-key", half}}));
}

TEST(CountersTest, UnknownStatusesAndOutcomesAreCountedApart) {
  Counters counters;
  // Only the unknown part is replaced: the status becomes 0 while the outcome stays "passed".
  counters.countAnswer(418, "passed");
  counters.countAnswer(401, "teapot");
  counters.countAnswer(401, "teapot");
  EXPECT_EQ(counters.answers(),
            (std::vector<AnswerCount>{{0, "passed", 1}, {401, kOtherOutcome, 2}}));
}

TEST(CountersTest, AnswerTimesFallInCumulativeBuckets) {
  Counters counters;
  struct Case {
    std::chrono::nanoseconds took;
    std::size_t firstBucket;  // The first bound that holds it; the size of the table: none.
  };
  // 3ms is above the bound 0.0025 at index 5 and fits 0.005 at index 6.
  const Case kCases[] = {
      {0ns, 0},
      {50us, 0},  // A bound holds what equals it.
      {51us, 1},
      {3ms, 6},
      {1s, kAnswerSecondsBounds.size() - 1},
      {2s, kAnswerSecondsBounds.size()},
  };
  std::chrono::nanoseconds sum{0};
  for (const Case& c : kCases) {
    counters.observeAnswerTime(c.took);
    sum += c.took;
  }
  const AnswerTimes times = counters.answerTimes();
  EXPECT_EQ(times.count, std::size(kCases));
  EXPECT_DOUBLE_EQ(times.sumSeconds, std::chrono::duration<double>(sum).count());
  for (std::size_t b = 0; b < kAnswerSecondsBounds.size(); ++b) {
    SCOPED_TRACE(b);
    std::uint64_t held = 0;
    // A case counts in its first bucket and in each later one. The 2s case has index 13, so it
    // shows in no cumulative figure, just in the count.
    for (const Case& c : kCases) held += c.firstBucket <= b ? 1 : 0;
    EXPECT_EQ(times.cumulative[b], held);
  }
}

TEST(CountersTest, CommandsByNameThenResult) {
  Counters counters;
  counters.countCommand("list", true);
  counters.countCommand("add", false);
  counters.countCommand("list", false);
  counters.countCommand("list", true);
  EXPECT_EQ(counters.commands(),
            (std::vector<CommandCount>{{"add", false, 1}, {"list", true, 2}, {"list", false, 1}}));
}

}  // namespace
}  // namespace mwk::metrics
