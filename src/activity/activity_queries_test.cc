/*
 * Checks the queries against hand-worked figures, mostly at the edges where an event changes day
 * or hour. The plain event lists come from two small builders, and the stats tests share a fixture
 * that fixes the time zone and the start of the day, so results do not depend on the machine's
 * zone. The last test goes through ActivityLog instead, to show that its answers cover the events
 * recorded before the call and still held in memory.
 */
#include "activity/activity_queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "activity/activity_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/serial_queue.h"
#include "testing/scoped_time_zone.h"

namespace mwk::activity {
namespace {

ActivityEvent event(double time, std::optional<std::string> id, std::string outcome) {
  return ActivityEvent{time, std::move(id), "label", std::move(outcome), {}};
}

// Times run from 0 to count - 1, oldest first, so a time in a result also tells the event's
// position in the list.
std::deque<ActivityEvent> numberedEvents(int count) {
  std::deque<ActivityEvent> events;
  for (int n = 0; n < count; ++n) events.push_back(event(n, "abcd1234", "passed"));
  return events;
}

TEST(ActivityQueriesTest, RecentReturnsTheNewestFirst) {
  struct Case {
    int events;
    std::size_t limit;
    std::vector<double> times;  // Of the result, in order.
  };
  const Case kCases[] = {
      {0, 200, {}}, {3, 0, {}}, {3, 2, {2, 1}}, {3, 3, {2, 1, 0}}, {3, 200, {2, 1, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.events) + " events, limit " + std::to_string(c.limit));
    std::vector<double> times;
    for (const ActivityEvent& e : recent(numberedEvents(c.events), c.limit)) {
      times.push_back(e.time);
    }
    EXPECT_EQ(times, c.times);
  }

  // With times 0 to 1999, the newest 200 run from 1999 down to 1800.
  std::vector<ActivityEvent> newest = recent(numberedEvents(2000), 200);
  ASSERT_EQ(newest.size(), 200u);
  EXPECT_EQ(newest.front().time, 1999);
  EXPECT_EQ(newest.back().time, 1800);
  EXPECT_EQ(recent(numberedEvents(150), 200).size(), 150u);
}

// Today is 2024-03-31 in Berlin, a 23-hour day: clocks go from 02:00 to 03:00.
class StatsTodayTest : public ::testing::Test {
 protected:
  // The argument is noon UTC on 2024-03-31, 14:00 in Berlin, so the start of the day has to be
  // worked out across the clock change.
  StatsTodayTest() : zone_("Europe/Berlin"), today_(platform::startOfLocalDay(1'711'886'400)) {}

  // The largest double below today_, so even the smallest possible step before the boundary must
  // count as yesterday.
  double beforeToday() const { return std::nextafter(today_, 0.0); }

  // Must stay declared before today_: members are initialised in declaration order, and
  // startOfLocalDay needs the zone in place.
  testing::ScopedTimeZone zone_;
  const double today_;  // 2024-03-30 23:00 UTC.
};

TEST_F(StatsTodayTest, TodayStartsAtItsFirstMoment) {
  // Pins the boundary to a literal first, so a wrong zone stops the test here and not in the
  // figures below.
  ASSERT_EQ(today_, 1'711'839'600);
  const std::deque<ActivityEvent> events = {
      event(beforeToday(), "aaaaaaaa", "passed"),
      event(today_, "bbbbbbbb", "passed"),
      event(today_, "cccccccc", "refused"),
      event(beforeToday(), "dddddddd", "wrong-key"),
  };
  // Ids seen only yesterday still get an entry with zero counts, and "dddddddd", which never
  // passed, has no lastUsed either.
  const std::vector<ActivityStat> expected = {
      {"aaaaaaaa", 0, 0, beforeToday()},
      {"bbbbbbbb", 1, 0, today_},
      {"cccccccc", 0, 1, {}},
      {"dddddddd", 0, 0, {}},
  };
  EXPECT_EQ(statsToday(events, today_), expected);
}

TEST_F(StatsTodayTest, LastUsedIsTheLatestPassOnAnyDay) {
  const double yesterday = today_ - 20 * 3600;
  const std::deque<ActivityEvent> events = {
      // Yesterday's pass sets lastUsed only; today's refusals leave it alone.
      event(yesterday, "k1", "passed"),
      event(today_ + 5, "k1", "no-key"),
      event(today_ + 6, "k1", "paused"),
      // Passes in any order leave the largest time; only "passed" exactly is a pass.
      event(today_ + 50, "k2", "passed"),
      event(today_ + 10, "k2", "passed"),
      event(today_ + 90, "k2", "Passed"),
      event(today_ + 30, "k2", "passed"),
      event(yesterday + 1, "k2", "passed"),
  };
  // For k2, the passes at +50, +10 and +30 make 3. "Passed" at +90 counts as turned away and does
  // not move lastUsed beyond +50.
  const std::vector<ActivityStat> expected = {
      {"k1", 0, 2, yesterday},
      {"k2", 3, 1, today_ + 50},
  };
  EXPECT_EQ(statsToday(events, today_), expected);
}

TEST_F(StatsTodayTest, EntriesComeOutByIdAndEventsWithoutIdCountNowhere) {
  const std::deque<ActivityEvent> events = {
      event(today_ + 1, "b", "passed"),          event(today_ + 2, std::nullopt, "no-key"),
      event(today_ + 3, "a", "refused"),         event(today_ + 4, "c", "passed"),
      event(today_ + 5, "ab", "passed"),         event(today_ + 6, "B", "refused"),
      event(today_ + 7, std::nullopt, "passed"),
  };
  std::vector<std::string> ids;
  std::int64_t passed = 0;
  std::int64_t turnedAway = 0;
  for (const ActivityStat& stat : statsToday(events, today_)) {
    ids.push_back(stat.id);
    passed += stat.passedToday;
    turnedAway += stat.turnedAwayToday;
  }
  // Byte order puts "B" (0x42) before "a" (0x61), and "a" before the longer "ab".
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b", "c"}));
  // The passes are those of "b", "c" and "ab"; the one at +7 has no id and is left out, as is the
  // "no-key" at +2.
  EXPECT_EQ(passed, 3);
  EXPECT_EQ(turnedAway, 2);
  EXPECT_TRUE(statsToday({}, today_).empty());
}

TEST_F(StatsTodayTest, HourlyCountsRunFromTheStartOfTodayToTheCurrentHour) {
  constexpr double kHour = 3600;
  // 2024-03-31 has 23 hours in Berlin: the last hour of the day is the 23rd.
  const double endOfDay = platform::startOfLocalDay(today_ + 30 * kHour);
  // Thirty hours after the start falls in the next day, whether the day has 23 or 25 hours, so
  // startOfLocalDay there gives the end of the day under test.
  ASSERT_EQ(endOfDay - today_, 23 * kHour);
  const std::deque<ActivityEvent> events = {
      event(beforeToday(), "k", "passed"),            // Yesterday: in no hour.
      event(today_, "k", "passed"),                   // Hour 0.
      event(today_ + 3 * kHour - 1, "k", "refused"),  // Hour 2.
      event(today_ + 3 * kHour, "k", "passed"),       // Hour 3.
      event(endOfDay - 1, "k", "passed"),             // Hour 22, the last.
      event(endOfDay - 1, std::nullopt, "passed"),    // No id: nowhere.
  };
  struct Case {
    const char* name;
    double now;
    std::size_t hours;
    std::int64_t passedHourly;  // Sum over the hours.
  };
  // At 3.5 hours there are 4 elements, holding the passes of hours 0 and 3; the pass in hour 22
  // has no element, yet still counts in passedToday.
  const Case kCases[] = {
      {"at the first moment", today_, 1, 1},
      {"in hour 3", today_ + 3.5 * kHour, 4, 2},
      {"at the last moment of the day", endOfDay - 1, 23, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<ActivityStat> stats = statsToday(events, today_, c.now);
    // Asserted, not expected, because the lines below index into stats and hourly.
    ASSERT_EQ(stats.size(), 1u);
    ASSERT_TRUE(stats[0].hourly.has_value());
    const std::vector<HourCount>& hourly = *stats[0].hourly;
    ASSERT_EQ(hourly.size(), c.hours);
    std::int64_t passed = 0;
    for (const HourCount& hour : hourly) passed += hour.passed;
    EXPECT_EQ(passed, c.passedHourly);
    EXPECT_EQ(hourly[0], (HourCount{1, 0}));
    // Element 2 exists only from three hours on. The refusal one second before hour 3 must be cut
    // down to 2, not rounded up.
    if (c.hours > 2) {
      EXPECT_EQ(hourly[2], (HourCount{0, 1}));
    }
    // The day's figures are not cut at now.
    EXPECT_EQ(stats[0].passedToday, 3);
  }
  // 2024-10-27 has 25 hours in Berlin: the hour after the repeated one is the 25th.
  const double longDay = platform::startOfLocalDay(1'729'980'000);
  const double longEnd = platform::startOfLocalDay(longDay + 30 * kHour);
  ASSERT_EQ(longEnd - longDay, 25 * kHour);
  // The last second is 89999 seconds in, which gives index 24 of 25 and stays under the 26-hour
  // limit in statsToday.
  const auto stats = statsToday({event(longEnd - 1, "k", "refused")}, longDay, longEnd - 1);
  ASSERT_EQ(stats.size(), 1u);
  ASSERT_EQ(stats[0].hourly.value().size(), 25u);
  EXPECT_EQ(stats[0].hourly->back(), (HourCount{0, 1}));
  // Without now, no hours.
  EXPECT_FALSE(statsToday(events, today_)[0].hourly.has_value());
}

TEST_F(StatsTodayTest, LogAnswersOverWhatWasRecordedBeforeTheQuery) {
  platform::PosixFiles files;  // The log is never opened: nothing reaches the disk.
  platform::SerialQueue queue("test.activity");
  ActivityLog log(files, queue, nullptr);
  // One event more than the log keeps in memory. Of n = 1 to 2000, the odd 1000 pass and the even
  // 1000 are refused, so the last pass is at 1999 though the newest event is at 2000.
  for (int n = 0; n < 2001; ++n) {
    log.record(event(today_ + n, n == 0 ? "first" : "k", n % 2 ? "passed" : "refused"));
  }
  // The first event has been pushed out of memory, so its id has no entry.
  const std::vector<ActivityStat> expected = {{"k", 1000, 1000, today_ + 1999}};
  EXPECT_EQ(log.statsToday(today_), expected);
  std::vector<ActivityEvent> newest = log.recent(2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].time, today_ + 2000);
  EXPECT_EQ(newest[1].time, today_ + 1999);
}

}  // namespace
}  // namespace mwk::activity
