#include "platform/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace mwk::platform {
namespace {

// The local calendar day of `t` as (year, day of year), comparable in order.
long localDay(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<long>(tm.tm_year) * 400 + tm.tm_yday;
}

}  // namespace

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::startOfToday() const { return startOfLocalDay(now()); }

double startOfLocalDay(double at) {
  tzset();
  // The local day never lasts 50 hours, and the day of a moment never decreases by more
  // than a repeated hour: search for the first second whose local day is today's.
  const std::time_t t = static_cast<std::time_t>(std::floor(at));
  const long today = localDay(t);
  std::time_t low = t - std::time_t{50} * 3600;  // Known to be before today.
  std::time_t high = t;                          // Known to be today.
  while (high - low > 1) {
    const std::time_t mid = low + (high - low) / 2;
    if (localDay(mid) >= today) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return static_cast<double>(high);
}

}  // namespace mwk::platform
