#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "testing/scoped_time_zone.h"

namespace mwk::platform {
namespace {

TEST(ClockTest, StartOfLocalDayAcrossTimeZoneChanges) {
  struct Case {
    const char* zone;
    double at;        // A moment of the day.
    double expected;  // The first second of that local day.
  };
  const Case kCases[] = {
      {"UTC", 1'700'000'000.5, 1'699'920'000},
      {"UTC", 1'699'920'000, 1'699'920'000},               // Exactly midnight.
      {"UTC", 1'699'919'999.9, 1'699'833'600},             // A moment before.
      {"America/New_York", 1'710'090'000, 1'710'046'800},  // 2024-03-10: 23-hour day.
      {"America/New_York", 1'730'700'000, 1'730'696'400},  // 2024-11-04, after a 25-hour day.
      {"America/New_York", 1'730'664'000, 1'730'606'400},  // 2024-11-03, the 25-hour day.
      // 2024-09-08 in Santiago: clocks jump from 00:00 to 01:00, so the day starts at 01:00.
      {"America/Santiago", 1'725'800'000, 1'725'768'000},
      // 2024-09-07: an ordinary day before it.
      {"America/Santiago", 1'725'700'000, 1'725'681'600},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.at));
    testing::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(startOfLocalDay(c.at), c.expected);
  }
}

TEST(ClockTest, SystemClockIsNearTimeAndDayStartsBeforeNow) {
  SystemClock clock;
  const double now = clock.now();
  EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 2.0);
  EXPECT_LE(clock.startOfToday(), now);
  EXPECT_GT(clock.startOfToday(), now - 26 * 3600);
}

}  // namespace
}  // namespace mwk::platform
