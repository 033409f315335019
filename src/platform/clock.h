#pragma once
// Clock: the wall clock and the local calendar's start of today.
// Thread-safety: implementations are safe to call from any thread.

namespace mwk::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 00:00 UTC, with fraction.
  virtual double now() const = 0;
  // The first moment of the current local day (process time zone, TZ), as seconds since
  // 1970-01-01 00:00 UTC; right on days when daylight saving time changes.
  virtual double startOfToday() const = 0;
};

// The system clock and the process's time zone.
class SystemClock final : public Clock {
 public:
  double now() const override;
  double startOfToday() const override;
};

// The first moment of the local calendar day that contains `at` (seconds since 1970), in the
// process's current time zone. Exposed for tests that set TZ.
double startOfLocalDay(double at);

}  // namespace mwk::platform
