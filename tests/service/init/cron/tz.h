// Runs a test body in a chosen local time zone (POSIX TZ rules, so no zone
// database is needed) and restores the previous zone afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "service/init/cron/clock.h"

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A local wall-clock time; `isdst` picks the reading of a repeated hour.
inline service::init::cron::TimePoint Local(int y, int mo, int d, int h, int mi, int s, int isdst = -1) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = isdst;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline std::string ShowLocal(service::init::cron::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z %a", &tm);
  return buf;
}
