/*
 * Turns instants into calendar fields and text and back, keeping an instant as whole seconds since
 * 1970 plus a nanosecond part from 0 to 999999999. Date and the Unix constructors carry
 * out-of-range parts upward until that range holds. Going the other way, Fields asks the Location
 * for its offset at the instant, shifts the seconds by it and splits the result into days and time
 * of day. Both formatters build on Fields, so zone rules enter through OffsetAt alone.
 */
#include "service/util/timex/time.h"

#include <time.h>

#include <cstdio>

namespace service::util::timex {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity, where C++ division truncates toward zero. Second -1 thus
// belongs to day -1 rather than day 0, which dates before 1970 depend on.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Carries `lo` into `hi` until 0 <= lo < base.
void Norm(std::int64_t& hi, std::int64_t& lo, std::int64_t base) {
  // A negative lo borrows from hi: hi 5, lo -1, base 60 gives n = -1, then hi 4 and lo 59.
  std::int64_t n = FloorDiv(lo, base);
  hi += n;
  lo -= n * base;
}

std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

// Counts years from March, so a leap day comes last and month lengths before it never shift;
// January and February become months 10 and 11 of the previous year. Every 400-year era has 146097
// days. For 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverts DaysFromCivil through the same March-based eras.
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The divisions take leap days out before dividing by 365. On an era's last day, doe 146096,
  // this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would reach 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// month must be 1 to 12, as it indexes the table directly.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

int Location::OffsetAt(std::int64_t unix, std::string* abbrev) const {
  switch (kind_) {
    case Kind::kUTC:
      if (abbrev) *abbrev = "UTC";
      return 0;
    case Kind::kFixed:
      if (abbrev) *abbrev = name_;
      return offset_;
    case Kind::kLocal: {
      time_t t = static_cast<time_t>(unix);
      struct tm tm {};
      // An instant the C library can't convert is read as UTC.
      if (localtime_r(&t, &tm) == nullptr) {
        if (abbrev) *abbrev = "UTC";
        return 0;
      }
      if (abbrev) *abbrev = tm.tm_zone ? tm.tm_zone : "";
      return static_cast<int>(tm.tm_gmtoff);
    }
  }
  return 0;
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(ts.tv_sec, static_cast<int>(ts.tv_nsec), Location::Local());
}

Time Time::Unix(std::int64_t sec, std::int64_t nsec, Location loc) {
  // Comparison looks at seconds first and then nanoseconds, so each instant needs a single
  // representation: Unix(0, -1) is stored as -1 and 999999999.
  Norm(sec, nsec, 1'000'000'000);
  return Time(sec, static_cast<int>(nsec), std::move(loc));
}

Time Time::UnixMilli(std::int64_t ms, Location loc) {
  std::int64_t sec = 0, rest = ms;
  Norm(sec, rest, 1000);
  return Time(sec, static_cast<int>(rest * 1'000'000), std::move(loc));
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, Location loc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns, std::move(loc));
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

Time Time::Date(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
                std::int64_t second, std::int64_t nanosecond, const Location& loc) {
  std::int64_t m = month - 1;
  Norm(year, m, 12);
  // Carries run from the smallest unit up, since each may push the next one out of range. The day
  // is not fitted to its month; it's added below as a plain count of days from the first.
  Norm(second, nanosecond, 1'000'000'000);
  Norm(minute, second, 60);
  Norm(hour, minute, 60);
  Norm(day, hour, 24);
  std::int64_t days = DaysFromCivil(year, static_cast<int>(m + 1), 1) + (day - 1);
  std::int64_t wall = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The offset in force at the wall time read as UTC is a first guess; when
  // the instant it gives lies on the other side of a zone change, the
  // offset at that instant is used.
  int offset = loc.OffsetAt(wall);
  // With a zero offset, wall is already the instant just looked up, so a second lookup would
  // return the same.
  if (offset != 0) {
    int again = loc.OffsetAt(wall - offset);
    if (again != offset) offset = again;
  }
  return Time(wall - offset, static_cast<int>(nanosecond), loc);
}

Civil Time::Fields() const {
  Civil c{};
  c.offset = loc_.OffsetAt(sec_);
  std::int64_t wall = sec_ + c.offset;
  std::int64_t days = FloorDiv(wall, kSecondsPerDay);
  // Floor division keeps this within 0 to 86399 even before 1970: second -1 in UTC reads
  // 1969-12-31 23:59:59.
  std::int64_t secs = wall - days * kSecondsPerDay;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::Add(std::chrono::nanoseconds d) const { return Unix(sec_, nsec_ + d.count(), loc_); }

std::string Time::FormatRFC3339Nano() const {
  Civil c = Fields();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string out = buf;
  if (c.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", c.nanosecond);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (c.offset == 0) {
    out += 'Z';
  } else {
    int off = c.offset;
    out += off < 0 ? '-' : '+';
    // The sign is written first, so the divisions work on a positive value: -12600 becomes
    // "-03:30".
    if (off < 0) off = -off;
    out += TwoDigits(off / 3600) + ":" + TwoDigits(off / 60 % 60);
  }
  return out;
}

std::string Time::String() const {
  Civil c = Fields();
  std::string abbrev;
  loc_.OffsetAt(sec_, &abbrev);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string out = buf;
  if (c.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", c.nanosecond);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  int off = c.offset;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02d%02d", sign, off / 3600, off / 60 % 60);
  out += buf;
  out += ' ';
  // A zone without a short name repeats its numeric offset, as in "+0800 +0800".
  if (abbrev.empty()) {
    std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  } else {
    out += abbrev;
  }
  return out;
}

}  // namespace service::util::timex
