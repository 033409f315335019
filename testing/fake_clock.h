#pragma once
// FakeClock: a clock whose time and start of today tests set by hand.
// Thread-safety: safe for concurrent use.
#include <atomic>

#include "platform/clock.h"

namespace mwk::testing {

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(double now = 1'700'000'000.0, double startOfToday = 1'699'920'000.0)
      : now_(now), startOfToday_(startOfToday) {}
  double now() const override { return now_.load(); }
  double startOfToday() const override { return startOfToday_.load(); }
  void set(double now) { now_ = now; }
  void setStartOfToday(double start) { startOfToday_ = start; }

 private:
  std::atomic<double> now_;
  std::atomic<double> startOfToday_;
};

}  // namespace mwk::testing
