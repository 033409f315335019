#pragma once
// ScopedTimeZone: sets TZ (and calls tzset) for the life of the object, then puts back the old
// value or unsets it. Thread-safety: changes the whole process's environment; use only where no
// other thread reads the time zone.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace mwk::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace mwk::testing
