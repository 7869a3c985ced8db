// Schedule expressions and the next firing time.
//
// Six fields separated by spaces, seconds first:
//   second minute hour day-of-month month day-of-week
// Each field takes "*", a number, a range "a-b", a list "a,b,c" and steps
// "*/n", "a/n" (from a to the field's maximum, every n) and "a-b/n". "?" is the
// same as "*" in the two day fields. Months and weekdays may be written as
// their three-letter English names (jan..dec, sun..sat, any case); weekday 7
// is Sunday as well as 0. Day of month and day of week follow the usual cron
// rule: when both are restricted (neither starts with "*" or "?") a day
// matching either one fires; otherwise a day must match both.
//
// Descriptors stand in for the six fields: "@yearly"/"@annually" (0 0 0 1 1 *),
// "@monthly" (0 0 0 1 * *), "@weekly" (0 0 0 * * 0), "@daily"/"@midnight"
// (0 0 0 * * *), "@hourly" (0 0 * * * *) and "@every <duration>" with a
// duration such as "1h30m", "90s" or "500ms" (fires every duration after the
// previous run, in whole seconds, at least one second).
//
// Times are the machine's local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "service/errors/error.h"
#include "service/init/cron/clock.h"

namespace service::init::cron {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first firing time strictly after `t`, or nullopt when there is none
  // within five years (an expression such as "0 0 0 30 2 *").
  virtual std::optional<TimePoint> Next(TimePoint t) const = 0;
};

// The parsed six-field form (bit i set = value i allowed).
class SpecSchedule : public Schedule {
 public:
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  bool dom_star = false;  // day of month unrestricted ("*..." or "?...")
  bool dow_star = false;
  std::optional<TimePoint> Next(TimePoint t) const override;

  // A wall-clock reading in local time.
  struct Civil {
    int y, mo, d, h, mi, s;
    bool operator==(const Civil&) const = default;
  };
  bool Matches(const Civil& c) const;

 private:
  bool DayMatches(int y, int mo, int d) const;
  // The first matching local time at or after `from`, searched forward in
  // wall-clock time.
  std::optional<std::time_t> NextWallClock(std::time_t from) const;
};

// "@every <duration>": fires every `delay` (whole seconds), counted from the
// second of `t`.
class ConstantDelaySchedule : public Schedule {
 public:
  explicit ConstantDelaySchedule(std::chrono::seconds delay) : delay_(delay) {}
  std::chrono::seconds delay() const { return delay_; }
  std::optional<TimePoint> Next(TimePoint t) const override;

 private:
  std::chrono::seconds delay_;
};

// Parses an expression; the error names what is wrong, e.g.
// `expected exactly 6 fields (second minute hour day-of-month month day-of-week), found 5: "0 * * * *"`.
errors::Result<std::shared_ptr<Schedule>> Parse(std::string_view spec);

// Parses a duration such as "1h30m", "2.5s", "500ms", "-1m" (units ns, us, µs,
// ms, s, m, h; a bare "0" is allowed).
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace service::init::cron
