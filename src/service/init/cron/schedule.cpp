/*
 * Turns a schedule expression into an object that tells the next firing time after a given moment.
 * Parse splits the text on white space and goes one of three ways: "@every" becomes a
 * ConstantDelaySchedule, another descriptor is parsed again as its six-field text, and six fields
 * go through ParseFields. There each field becomes a 64-bit set with one bit per allowed value,
 * which SpecSchedule tests. Its Next searches in local wall-clock time and converts back, so
 * results follow the process's time zone and its daylight-saving changes.
 */
#include "service/init/cron/schedule.h"

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "service/errors/wrap.h"
#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::init::cron {
namespace {

using errors::Fail;
using util::formatx::Sprintf;
using util::stringx::EqualFold;

struct Bounds {
  const char* name;
  int min;
  int max;
  const std::array<std::string_view, 13>* names;  // index = value; empty = none
};

constexpr std::array<std::string_view, 13> kMonthNames = {"",    "jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// The unused places at the end stay empty, and ParseValue skips empty names, so empty text never
// matches one.
constexpr std::array<std::string_view, 13> kDowNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const Bounds kSecond{"second", 0, 59, nullptr};
const Bounds kMinute{"minute", 0, 59, nullptr};
const Bounds kHour{"hour", 0, 23, nullptr};
const Bounds kDom{"day-of-month", 1, 31, nullptr};
const Bounds kMonth{"month", 1, 12, &kMonthNames};
const Bounds kDow{"day-of-week", 0, 7, &kDowNames};  // 7 is Sunday too

// Empty input gives one empty part, so the result has at least one element, which ParseRange
// relies on when it reads index 0. Neighbouring separators give an empty part between them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// Tries the field's names first, ignoring case, then a decimal number that must use up the whole
// text: "mon" gives 1, while "monday" and "5x" are refused. Checking the range is left to
// ParseRange.
errors::Result<int> ParseValue(std::string_view s, const Bounds& b) {
  if (b.names) {
    for (std::size_t i = 0; i < b.names->size(); ++i)
      if (!(*b.names)[i].empty() && EqualFold(s, (*b.names)[i])) return static_cast<int>(i);
  }
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || s[0] == '-' || s[0] == '+')
    return Fail(Sprintf("%s: invalid value %q", b.name, s));
  return v;
}

// One comma-separated part of a field: "*", "?", "n", "a-b", with "/step".
errors::Result<uint64_t> ParseRange(std::string_view expr, const Bounds& b, bool allow_question) {
  // Works out start, end and step, then sets a bit for each value reached. In the minute field
  // "10-30/10" gives 10, 20 and 30, and "5/20" gives 5, 25 and 45.
  auto step_parts = Split(expr, '/');
  if (step_parts.size() > 2) return Fail(Sprintf("%s: too many slashes in %q", b.name, expr));
  auto low_high = Split(step_parts[0], '-');
  if (low_high.size() > 2) return Fail(Sprintf("%s: too many hyphens in %q", b.name, expr));
  int start = 0, end = 0;
  bool star = low_high[0] == "*" || low_high[0] == "?";
  if (low_high[0] == "?" && !allow_question)
    return Fail(Sprintf("%s: \"?\" is allowed only in the day fields", b.name));
  if (star) {
    if (low_high.size() == 2) return Fail(Sprintf("%s: invalid range %q", b.name, expr));
    start = b.min;
    // Day-of-week stops at 6 here and for open-ended steps below, since 7 is Sunday again: "1/2"
    // gives 1, 3 and 5, and counting to 7 would add Sunday.
    end = b.name == kDow.name ? 6 : b.max;
  } else {
    STATUS_TRY(start, ParseValue(low_high[0], b));
    end = start;
    if (low_high.size() == 2) {
      STATUS_TRY(end, ParseValue(low_high[1], b));
    }
  }
  int step = 1;
  if (step_parts.size() == 2) {
    STATUS_TRY(step, ParseValue(step_parts[1], Bounds{b.name, 0, 0, nullptr}));
    if (step <= 0) return Fail(Sprintf("%s: step must be above 0 in %q", b.name, expr));
    // "a/n" runs from a to the field's maximum.
    if (!star && low_high.size() == 1) end = b.name == kDow.name ? 6 : b.max;
  }
  // These checks keep the values between 0 and 59, which the shift below needs. A reversed range
  // such as "50-10" is an error and does not wrap round.
  if (start < b.min || start > b.max)
    return Fail(Sprintf("%s: value %d out of range [%d, %d]", b.name, start, b.min, b.max));
  if (end < b.min || end > b.max) return Fail(Sprintf("%s: value %d out of range [%d, %d]", b.name, end, b.min, b.max));
  if (start > end) return Fail(Sprintf("%s: range start %d is after its end %d in %q", b.name, start, end, expr));
  uint64_t bits = 0;
  // Counted in 64 bits: a step may be as large as an int holds.
  for (int64_t v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  return bits;
}

errors::Result<uint64_t> ParseField(std::string_view field, const Bounds& b, bool allow_question) {
  uint64_t bits = 0;
  for (auto part : Split(field, ',')) {
    if (part.empty()) return Fail(Sprintf("%s: empty list item in %q", b.name, field));
    STATUS_TRY(uint64_t r, ParseRange(part, b, allow_question));
    bits |= r;
  }
  // Folds bit 7 into bit 0 because Weekday returns 0 for Sunday: "5-7" sets bits 5, 6 and 7 and
  // ends as 0, 5 and 6.
  if (b.name == kDow.name && (bits & (uint64_t{1} << 7))) bits = (bits & ~(uint64_t{1} << 7)) | 1;
  return bits;
}

bool Unrestricted(std::string_view field) { return !field.empty() && (field[0] == '*' || field[0] == '?'); }

errors::Result<std::shared_ptr<Schedule>> ParseFields(std::string_view spec, const std::vector<std::string_view>& f) {
  auto s = std::make_shared<SpecSchedule>();
  auto fail = [&](const errors::Error& e) { return Fail(errors::Wrapf(e, "invalid schedule %q: %s", spec, e)); };
  auto sec = ParseField(f[0], kSecond, false);
  if (!sec) return fail(sec.error());
  auto min = ParseField(f[1], kMinute, false);
  if (!min) return fail(min.error());
  auto hour = ParseField(f[2], kHour, false);
  if (!hour) return fail(hour.error());
  auto dom = ParseField(f[3], kDom, true);
  if (!dom) return fail(dom.error());
  auto month = ParseField(f[4], kMonth, false);
  if (!month) return fail(month.error());
  auto dow = ParseField(f[5], kDow, true);
  if (!dow) return fail(dow.error());
  s->second = *sec;
  s->minute = *min;
  s->hour = *hour;
  s->dom = *dom;
  s->month = *month;
  s->dow = *dow;
  s->dom_star = Unrestricted(f[3]);
  s->dow_star = Unrestricted(f[5]);
  return std::shared_ptr<Schedule>(std::move(s));
}

// ---- civil (wall-clock) arithmetic -------------------------------------

using Civil = SpecSchedule::Civil;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysIn(int y, int mo) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return mo == 2 && IsLeap(y) ? 29 : kDays[mo - 1];
}
// 0 = Sunday (days-from-civil of the proleptic Gregorian calendar).
int Weekday(int y, int m, int d) {
  // The year is taken to begin in March, which puts the leap day last, so January and February
  // belong to the year before. For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, giving
  // days 0 and a result of 4, Thursday.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long days = era * 146097L + static_cast<long>(doe) - 719468;  // days since 1970-01-01 (a Thursday)
  // The remainder is negative for dates before 1970, hence the 7 added before the second modulo.
  return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

// Carries into month and year. NextSecond, NextMinute and NextHour chain up to it; each resets
// only its own field on a carry and leaves smaller ones as they are.
void NextDay(Civil& c) {
  if (++c.d > DaysIn(c.y, c.mo)) {
    c.d = 1;
    if (++c.mo > 12) {
      c.mo = 1;
      ++c.y;
    }
  }
}
void NextHour(Civil& c) {
  if (++c.h == 24) {
    c.h = 0;
    NextDay(c);
  }
}
void NextMinute(Civil& c) {
  if (++c.mi == 60) {
    c.mi = 0;
    NextHour(c);
  }
}
void NextSecond(Civil& c) {
  if (++c.s == 60) {
    c.s = 0;
    NextMinute(c);
  }
}

// Wide enough for any sum of two in-range durations.
__extension__ using Int128 = __int128;

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

Civil ToCivil(const std::tm& tm) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace

std::optional<TimePoint> SpecSchedule::Next(TimePoint t) const {
  using std::chrono::seconds;
  // Firing times are whole seconds strictly after t.
  const std::time_t after = std::chrono::floor<seconds>(t).time_since_epoch().count();
  // A t of 10:00:00.5 floors to 10:00:00 and the search starts at 10:00:01, so passing a firing
  // time back in never returns it again.
  const std::time_t from = after + 1;
  std::optional<std::time_t> found = NextWallClock(from);

  // When the clock is about to be set back, wall-clock readings repeat and a
  // repeated reading may match before `found` (whose search only moves
  // forward in wall-clock time). Look through that stretch second by second;
  // it happens at most a few times a year.
  constexpr std::time_t kWindow = 4 * 3600;
  std::tm a{}, b{};
  std::time_t ahead = from + kWindow;
  localtime_r(&from, &a);
  localtime_r(&ahead, &b);
  // A smaller UTC offset ahead means the clock goes back within the window. For a daily 01:30 job
  // asked at the first 01:45, with 02:00 turning into 01:00, found is 01:30 tomorrow, and the scan
  // finds today's second 01:30, 45 minutes on.
  if (b.tm_gmtoff < a.tm_gmtoff) {
    for (std::time_t x = from; x < ahead && (!found || x < *found); ++x) {
      std::tm tm{};
      localtime_r(&x, &tm);
      if (Matches(ToCivil(tm))) {
        found = x;
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(*found)));
}

bool SpecSchedule::DayMatches(int y, int mo, int d) const {
  bool dom_ok = Has(dom, d);
  bool dow_ok = Has(dow, Weekday(y, mo, d));
  // If either field starts with a star or question mark, both must match, so a plain "?" leaves
  // the other field to decide. With both restricted, either is enough: "0 0 0 13 * 5" fires on
  // each 13th and on each Friday.
  if (dom_star || dow_star) return dom_ok && dow_ok;
  return dom_ok || dow_ok;
}

bool SpecSchedule::Matches(const Civil& c) const {
  return Has(second, c.s) && Has(minute, c.mi) && Has(hour, c.h) && Has(month, c.mo) && DayMatches(c.y, c.mo, c.d);
}

// Moves the largest unmatched field forward first, then converts the wall-clock time it reached to
// a time_t. For a daily 09:30:00 asked from 10:15:20, the hour fails, minute and second go to 0,
// hours step past midnight, the checks restart, and hours and then minutes step up to 09:30:00 the
// next day.
std::optional<std::time_t> SpecSchedule::NextWallClock(std::time_t from) const {
  std::tm tm{};
  localtime_r(&from, &tm);
  Civil c = ToCivil(tm);
  // Ends the search for dates that never come, such as 30 February.
  const int year_limit = c.y + 5;
  auto day_matches = [&](const Civil& x) { return DayMatches(x.y, x.mo, x.d); };

  // A wall-clock time that does not exist (skipped by a daylight-saving
  // change) is passed over; a repeated one yields its first occurrence that
  // is still after t. Each pass moves forward by at least one second.
  for (int guard = 0; guard < 200000; ++guard) {
    // Records that a field has moved in this pass. The first move puts the smaller fields at their
    // lowest value, so that no earlier match is jumped over; the Next functions keep them there
    // afterwards.
    bool added = false;
    // A carry into a larger field may undo a match made earlier, so the checks start over from the
    // month.
    bool wrapped = true;
    while (wrapped) {
      wrapped = false;
      if (c.y > year_limit) return std::nullopt;
      while (!Has(month, c.mo)) {
        if (!added) {
          added = true;
          c.d = 1;
          c.h = c.mi = c.s = 0;
        }
        if (++c.mo > 12) {
          c.mo = 1;
          ++c.y;
          wrapped = true;
          break;
        }
      }
      if (wrapped) continue;
      while (!day_matches(c)) {
        if (!added) {
          added = true;
          c.h = c.mi = c.s = 0;
        }
        int mo = c.mo;
        NextDay(c);
        if (c.mo != mo) {
          wrapped = true;
          break;
        }
      }
      if (wrapped) continue;
      while (!Has(hour, c.h)) {
        if (!added) {
          added = true;
          c.mi = c.s = 0;
        }
        NextHour(c);
        if (c.h == 0) {
          wrapped = true;
          break;
        }
      }
      if (wrapped) continue;
      while (!Has(minute, c.mi)) {
        if (!added) {
          added = true;
          c.s = 0;
        }
        NextMinute(c);
        if (c.mi == 0) {
          wrapped = true;
          break;
        }
      }
      if (wrapped) continue;
      while (!Has(second, c.s)) {
        added = true;
        NextSecond(c);
        if (c.s == 0) {
          wrapped = true;
          break;
        }
      }
    }

    // Convert the wall-clock time back, trying both daylight-saving readings.
    std::optional<std::time_t> best;
    for (int isdst : {-1, 0, 1}) {
      std::tm want{};
      want.tm_year = c.y - 1900;
      want.tm_mon = c.mo - 1;
      want.tm_mday = c.d;
      want.tm_hour = c.h;
      want.tm_min = c.mi;
      want.tm_sec = c.s;
      want.tm_isdst = isdst;
      std::time_t r = std::mktime(&want);
      if (r == static_cast<std::time_t>(-1)) continue;
      std::tm back{};
      localtime_r(&r, &back);
      // mktime shifts a skipped time to one that exists, so the round trip no longer equals c and
      // is rejected. A repeated time can give two results; those before from are dropped and the
      // earliest of the rest wins.
      if (ToCivil(back) != c || r < from) continue;
      if (!best || r < *best) best = r;
    }
    if (best) return best;
    // No reading of c was usable. A daily 02:30 job, on a day when 02:00 jumps to 03:00, goes on
    // from here to 02:30 the next day.
    NextSecond(c);
  }
  return std::nullopt;
}

std::optional<TimePoint> ConstantDelaySchedule::Next(TimePoint t) const {
  using std::chrono::seconds;
  // A firing time past the clock's range (some 292 years from 1970) is none.
  const seconds from = std::chrono::floor<seconds>(t).time_since_epoch();
  const seconds last = std::chrono::floor<seconds>(TimePoint::max().time_since_epoch());
  // Compared as a difference in whole seconds, before the sum is converted to the finer unit of
  // TimePoint, where it could overflow.
  if (delay_ > last - from) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(from + delay_));
}

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // Sums number-and-unit pairs after an optional sign: "1h30m" is 3600 plus 1800 seconds, and
  // "1.5s" has whole 1, frac 5 and scale 10, so 1000000000 + 500000000 ns. Totals above the 64-bit
  // maximum are refused.
  const std::string orig(s);
  auto bad = [&] { return Fail(Sprintf("invalid duration %q", orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  struct Unit {
    std::string_view name;
    int64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},           {"us", 1000},        {"\xc2\xb5s", 1000},  // U+00B5
      {"\xce\xbcs", 1000},                                            // U+03BC
      {"ms", 1000000},     {"s", 1000000000LL}, {"m", 60 * 1000000000LL}, {"h", 3600 * 1000000000LL}};
  constexpr int64_t kMax = INT64_MAX;
  Int128 total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    Int128 whole = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      whole = whole * 10 + (s[i] - '0');
      // Checked at each digit, so whole stays small enough for the products below to fit in 128
      // bits.
      if (whole > kMax) return bad();
      digits = true;
      ++i;
    }
    Int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // Digits after the eighteenth are read but ignored, which keeps frac and scale in range.
        if (scale < 1000000000000000000LL) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        digits = true;
        ++i;
      }
    }
    if (!digits) return bad();
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail(Sprintf("missing unit in duration %q", orig));
    const Unit* found = nullptr;
    for (const auto& k : kUnits)
      if (k.name == unit) found = &k;
    if (!found) return Fail(Sprintf("unknown unit %q in duration %q", unit, orig));
    total += whole * found->ns + frac * found->ns / scale;
    if (total > kMax) return bad();
    s.remove_prefix(u);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
}

errors::Result<std::shared_ptr<Schedule>> Parse(std::string_view spec) {
  auto is_space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < spec.size();) {
    while (i < spec.size() && is_space(spec[i])) ++i;
    std::size_t j = i;
    while (j < spec.size() && !is_space(spec[j])) ++j;
    if (j > i) fields.push_back(spec.substr(i, j - i));
    i = j;
  }
  if (fields.empty()) return Fail("empty schedule expression");

  if (fields[0].starts_with('@')) {
    struct Descriptor {
      std::string_view name;
      std::string_view expr;
    };
    static constexpr Descriptor kDescriptors[] = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"},
    };
    if (fields[0] == "@every") {
      if (fields.size() != 2) return Fail(Sprintf("invalid schedule %q: \"@every\" takes one duration", spec));
      auto d = ParseDuration(fields[1]);
      if (!d) return Fail(errors::Wrapf(d.error(), "invalid schedule %q: %s", spec, d.error()));
      if (d->count() <= 0) return Fail(Sprintf("invalid schedule %q: the duration must be above 0", spec));
      // The scheduler works in whole seconds: shorter delays fire every second.
      auto secs = std::max(std::chrono::floor<std::chrono::seconds>(*d), std::chrono::seconds(1));
      // Fractions of a second have been cut off by now: "1500ms" becomes 1 second, and "500ms" is
      // raised to 1 second.
      return std::shared_ptr<Schedule>(std::make_shared<ConstantDelaySchedule>(secs));
    }
    for (const auto& desc : kDescriptors) {
      if (fields[0] == desc.name) {
        if (fields.size() != 1) return Fail(Sprintf("invalid schedule %q: %s takes no fields", spec, desc.name));
        // Recurses only once, since the expressions in the table are plain six-field texts.
        return Parse(desc.expr);
      }
    }
    return Fail(Sprintf("invalid schedule %q: unrecognized descriptor %s", spec, fields[0]));
  }

  if (fields.size() != 6)
    return Fail(
        Sprintf("invalid schedule %q: expected exactly 6 fields "
                "(second minute hour day-of-month month day-of-week), found %d",
                spec, fields.size()));
  return ParseFields(spec, fields);
}

}  // namespace service::init::cron
