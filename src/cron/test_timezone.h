#pragma once
// Test helper: sets TZ for the lifetime of the object and restores it afterwards.
#include <cstdlib>
#include <ctime>
#include <string>

namespace qm::cron {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(tz);
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  void Set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace qm::cron
