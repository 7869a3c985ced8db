/*
 * Exercises the schedule parser, the search for the next firing time and the duration parser. A
 * text goes through cron::Parse, which yields either a schedule or an error text; the schedule's
 * Next then maps a time point to the first firing strictly after it, or to nothing when there is
 * none. Tests feed one result into the following call, so a sequence of firings is checked as a
 * chain. Calendar cases pin the time zone with ScopedTZ first, because the expected instants are
 * built from local readings. Refused texts are checked by fragments of their error message.
 */
#include "service/init/cron/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tz.h"

namespace cron = service::init::cron;
using namespace std::chrono_literals;

namespace {

struct NextCase {
  // Extra blanks inside the text matter: one case keeps tabs and doubled spaces to show that they
  // separate fields without adding any.
  std::string spec;
  // May carry a fraction of a second, and may itself be a firing time. It is excluded from the
  // result: "0 0/10 * * * ?" asked at 12:10:00 gives 12:20:00.
  cron::TimePoint from;
  std::vector<cron::TimePoint> want;  // the next firings, in order
};

// Each row starts at one instant and lists one or more successive firings, so a wrong carry into
// the next minute, day, month or year shows up as a wrong reading.
TEST(ScheduleNext, TableInLocalTime) {
  // POSIX zone strings count hours west of Greenwich as positive, hence the minus sign for a zone
  // east of it. It stands before the table because the Local calls in the table depend on the
  // zone.
  ScopedTZ tz("CST-8");  // UTC+8, no daylight saving
  const std::vector<NextCase> cases = {
      // The three schedules of the service.
      {"0/1 * * * * ?", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 6, 12, 3, 41), Local(2024, 5, 6, 12, 3, 42)}},
      {"0/1 * * * * ?", Local(2024, 5, 6, 12, 3, 40) + 500ms, {Local(2024, 5, 6, 12, 3, 41)}},
      {"0/1 * * * * ?", Local(2024, 12, 31, 23, 59, 59), {Local(2025, 1, 1, 0, 0, 0)}},
      {"0 0/5 * * * ?", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 6, 12, 5, 0), Local(2024, 5, 6, 12, 10, 0)}},
      {"0 0/5 * * * ?", Local(2024, 5, 6, 23, 55, 0), {Local(2024, 5, 7, 0, 0, 0)}},
      {"0 0/10 * * * ?", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 6, 12, 10, 0), Local(2024, 5, 6, 12, 20, 0)}},
      {"0 0/10 * * * ?", Local(2024, 5, 6, 12, 10, 0), {Local(2024, 5, 6, 12, 20, 0)}},
      // Values, ranges, lists and steps.
      {"30 * * * * *", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 6, 12, 4, 30), Local(2024, 5, 6, 12, 5, 30)}},
      {"*/15 * * * * *", Local(2024, 5, 6, 12, 0, 44), {Local(2024, 5, 6, 12, 0, 45), Local(2024, 5, 6, 12, 1, 0)}},
      {"10-12 * * * * *", Local(2024, 5, 6, 12, 0, 11), {Local(2024, 5, 6, 12, 0, 12), Local(2024, 5, 6, 12, 1, 10)}},
      // Steps beyond the field (up to the largest int) leave the start alone.
      {"59/2147483647 * * * * *",
       Local(2024, 5, 6, 12, 3, 40),
       {Local(2024, 5, 6, 12, 3, 59), Local(2024, 5, 6, 12, 4, 59)}},
      {"0 30-59/2147483647 * * * *",
       Local(2024, 5, 6, 12, 3, 40),
       {Local(2024, 5, 6, 12, 30, 0), Local(2024, 5, 6, 13, 30, 0)}},
      {"0 30 9-17/4 * * *",
       Local(2024, 1, 1, 10, 0, 0),
       {Local(2024, 1, 1, 13, 30, 0), Local(2024, 1, 1, 17, 30, 0), Local(2024, 1, 2, 9, 30, 0)}},
      {"0 5,55 1 * * *", Local(2024, 1, 1, 1, 5, 0), {Local(2024, 1, 1, 1, 55, 0), Local(2024, 1, 2, 1, 5, 0)}},
      {"0 0 0 1,15 * ?", Local(2024, 1, 2, 0, 0, 0), {Local(2024, 1, 15, 0, 0, 0), Local(2024, 2, 1, 0, 0, 0)}},
      // Month ends and leap days.
      {"0 0 0 31 * *", Local(2024, 4, 1, 0, 0, 0), {Local(2024, 5, 31, 0, 0, 0), Local(2024, 7, 31, 0, 0, 0)}},
      {"0 0 0 29 2 *", Local(2023, 3, 1, 0, 0, 0), {Local(2024, 2, 29, 0, 0, 0), Local(2028, 2, 29, 0, 0, 0)}},
      // Names, any case; 7 is Sunday.
      {"0 0 12 * * mon-FRI",
       Local(2024, 6, 15, 10, 0, 0),
       {Local(2024, 6, 17, 12, 0, 0), Local(2024, 6, 18, 12, 0, 0)}},
      {"0 0 0 ? JAN,Jul SUN", Local(2024, 2, 1, 0, 0, 0), {Local(2024, 7, 7, 0, 0, 0), Local(2024, 7, 14, 0, 0, 0)}},
      {"0 0 0 * * 7", Local(2024, 1, 1, 0, 0, 0), {Local(2024, 1, 7, 0, 0, 0)}},
      {"0 0 0 * * 5-7",
       Local(2024, 1, 1, 0, 0, 0),
       {Local(2024, 1, 5, 0, 0, 0), Local(2024, 1, 6, 0, 0, 0), Local(2024, 1, 7, 0, 0, 0),
        Local(2024, 1, 12, 0, 0, 0)}},
      // Both day fields restricted: either one matches (Friday the 5th, then the 13th).
      {"0 0 0 13 * fri",
       Local(2024, 1, 1, 0, 0, 0),
       {Local(2024, 1, 5, 0, 0, 0), Local(2024, 1, 12, 0, 0, 0), Local(2024, 1, 13, 0, 0, 0)}},
      // One day field unrestricted ("*/2" counts as such): both must match.
      {"0 0 0 */2 * mon", Local(2024, 1, 1, 0, 0, 0), {Local(2024, 1, 15, 0, 0, 0), Local(2024, 1, 29, 0, 0, 0)}},
      // Descriptors.
      {"@hourly", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 6, 13, 0, 0)}},
      {"@daily", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 7, 0, 0, 0)}},
      {"@midnight", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 7, 0, 0, 0)}},
      {"@weekly", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 12, 0, 0, 0)}},
      {"@monthly", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 6, 1, 0, 0, 0)}},
      {"@yearly", Local(2024, 5, 6, 12, 3, 40), {Local(2025, 1, 1, 0, 0, 0)}},
      {"@annually", Local(2024, 5, 6, 12, 3, 40), {Local(2025, 1, 1, 0, 0, 0)}},
      {"@every 1h30m",
       Local(2024, 5, 6, 12, 3, 40) + 500ms,
       {Local(2024, 5, 6, 13, 33, 40), Local(2024, 5, 6, 15, 3, 40)}},
      {"@every 90s", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 6, 12, 5, 10)}},
      {"@every 500ms",
       Local(2024, 5, 6, 12, 3, 40) + 200ms,
       {Local(2024, 5, 6, 12, 3, 41), Local(2024, 5, 6, 12, 3, 42)}},
      {"@every 2.5s", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 6, 12, 3, 42)}},
      // Extra spaces between fields are fine.
      {"  0  0/5 *\t* * ?  ", Local(2024, 5, 6, 12, 3, 40), {Local(2024, 5, 6, 12, 5, 0)}},
  };
  for (const auto& c : cases) {
    auto s = cron::Parse(c.spec);
    // The error is read only when the assertion fails, as gtest evaluates the streamed message
    // just then; on success there is no error to read.
    ASSERT_TRUE(s.has_value()) << c.spec << ": " << s.error().Text();
    cron::TimePoint t = c.from;
    for (const auto& want : c.want) {
      auto got = (*s)->Next(t);
      // An assertion rather than an expectation, because the result is dereferenced right below.
      ASSERT_TRUE(got.has_value()) << c.spec << " after " << ShowLocal(t);
      EXPECT_EQ(ShowLocal(*got), ShowLocal(want)) << c.spec << " after " << ShowLocal(t);
      // Continues from the computed time, not the expected one, so after a mismatch the later rows
      // of this case may fail as a consequence.
      t = *got;
    }
  }
}

TEST(ScheduleNext, ImpossibleDateHasNoNextTime) {
  ScopedTZ tz("CST-8");
  // Day 30 and month 2 are each within their field's range, so parsing succeeds; only their
  // combination never occurs. Next must therefore give up its search and return nothing instead of
  // looping.
  auto s = cron::Parse("0 0 0 30 2 *");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE((*s)->Next(Local(2024, 1, 1, 0, 0, 0)).has_value());
}

// In 64-bit nanoseconds the limit is about 9.22e18. The start is 1.71e18 and the interval 7.2e18,
// so the first sum, 8.91e18, fits, while a second step would reach 16.1e18 and has to be refused
// before it overflows. No zone is set, since intervals are added to absolute time.
TEST(ScheduleNext, EveryPastTheClocksRangeHasNoNextTime) {
  // 2000000h is some 228 years: once from 2024, not again.
  auto s = cron::Parse("@every 2000000h");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  const cron::TimePoint from = cron::TimePoint(std::chrono::seconds(1714968220));
  auto first = (*s)->Next(from);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, from + std::chrono::hours(2000000));
  EXPECT_FALSE((*s)->Next(*first).has_value());
}

TEST(ScheduleNext, DaylightSavingChanges) {
  // US rules: 2024-03-10 02:00 -> 03:00, 2024-11-03 02:00 -> 01:00.
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  auto every_second = cron::Parse("* * * * * ?");
  ASSERT_TRUE(every_second.has_value());
  // Spring forward: the next second after 01:59:59 EST is 03:00:00 EDT.
  auto t = Local(2024, 3, 10, 1, 59, 59);
  EXPECT_EQ(*(*every_second)->Next(t), t + 1s);
  // Fall back: one second after 01:59:59 EDT is 01:00:00 EST; no hour is lost.
  t = Local(2024, 11, 3, 1, 59, 59, 1);
  EXPECT_EQ(*(*every_second)->Next(t), t + 1s);

  // A daily time that does not exist on the spring day is passed over.
  auto at_0230 = cron::Parse("0 30 2 * * *");
  ASSERT_TRUE(at_0230.has_value());
  // Starting on 9 March after 02:30, the next candidate is 10 March, where the clock jumps from
  // 02:00 to 03:00. The firing is not moved to 03:30 but waits for the 11th.
  EXPECT_EQ(ShowLocal(*(*at_0230)->Next(Local(2024, 3, 9, 3, 0, 0))), ShowLocal(Local(2024, 3, 11, 2, 30, 0)));

  // A repeated reading fires at each occurrence, in order.
  auto at_0130 = cron::Parse("0 30 1 * * *");
  ASSERT_TRUE(at_0130.has_value());
  auto first = (*at_0130)->Next(Local(2024, 11, 3, 0, 0, 0));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Local(2024, 11, 3, 1, 30, 0, 1));
  auto second = (*at_0130)->Next(*first);
  ASSERT_TRUE(second.has_value());
  // Both firings read 01:30 on the wall clock, first in EDT and then in EST, so only the absolute
  // distance of one hour tells them apart.
  EXPECT_EQ(*second, *first + 1h);
  EXPECT_EQ(ShowLocal(*(*at_0130)->Next(*second)), ShowLocal(Local(2024, 11, 4, 1, 30, 0)));

  // Hourly stays hourly in absolute time across the change.
  auto hourly = cron::Parse("@hourly");
  ASSERT_TRUE(hourly.has_value());
  auto h = Local(2024, 11, 3, 0, 0, 0);
  // The four steps read 01:00 EDT, 01:00 EST, 02:00 EST and 03:00 EST. Comparing with h + 1h
  // catches both a skipped and a doubled hour, which wall-clock text would hide.
  for (int i = 0; i < 4; ++i) {
    auto n = (*hourly)->Next(h);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, h + 1h) << ShowLocal(h);
    h = *n;
  }
}

TEST(ScheduleParse, RefusesMalformedExpressions) {
  struct Bad {
    std::string spec;
    // Searched for as a substring, so the wording around it may change without breaking the test.
    std::string want;  // a part of the error text
  };
  // Neighbouring rows mark limits that are easy to loosen by accident: a seventh field is refused,
  // 8 is out of range for a weekday though 7 is accepted, names are tied to their own field and
  // full names such as "sunday" fail. "@every" is stricter than ParseDuration, which accepts zero
  // and negative values.
  const std::vector<Bad> cases = {
      {"0 * * * *", "expected exactly 6 fields (second minute hour day-of-month month day-of-week), found 5"},
      {"0 0/5 * * * ? 2024", "expected exactly 6 fields"},
      {"", "empty schedule expression"},
      {"   ", "empty schedule expression"},
      {"60 * * * * *", "second: value 60 out of range [0, 59]"},
      {"* 60 * * * *", "minute: value 60 out of range"},
      {"* * 24 * * *", "hour: value 24 out of range"},
      {"* * * 0 * *", "day-of-month: value 0 out of range"},
      {"* * * 32 * *", "day-of-month: value 32 out of range"},
      {"* * * * 13 *", "month: value 13 out of range"},
      {"* * * * 0 *", "month: value 0 out of range"},
      {"* * * * * 8", "day-of-week: value 8 out of range"},
      {"*/0 * * * * *", "second: step must be above 0"},
      {"5-3 * * * * *", "range start 5 is after its end 3"},
      {"a * * * * *", "second: invalid value \"a\""},
      {"-1 * * * * *", "second: invalid value"},
      {"1,,2 * * * * *", "empty list item"},
      {"1-2-3 * * * * *", "too many hyphens"},
      {"1/2/3 * * * * *", "too many slashes"},
      {"*-5 * * * * *", "invalid range"},
      {"? * * * * *", "\"?\" is allowed only in the day fields"},
      {"* * * * foo *", "month: invalid value \"foo\""},
      {"* * * * * sunday", "day-of-week: invalid value"},
      {"* * * * * jan", "day-of-week: invalid value"},
      {"@every", "\"@every\" takes one duration"},
      {"@every 10", "missing unit in duration"},
      {"@every 1x", "unknown unit"},
      {"@every -1s", "the duration must be above 0"},
      {"@every 0s", "the duration must be above 0"},
      {"@daily 1", "@daily takes no fields"},
      {"@bogus", "unrecognized descriptor @bogus"},
  };
  for (const auto& c : cases) {
    auto s = cron::Parse(c.spec);
    ASSERT_FALSE(s.has_value()) << "accepted: \"" << c.spec << "\"";
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << c.spec << " -> " << s.error().Text();
    // Blank expressions are left out: searching for an empty string succeeds in every text and
    // would prove nothing, and a run of spaces is reported as empty rather than quoted.
    if (!c.spec.empty() && c.spec.find_first_not_of(' ') != std::string::npos) {
      EXPECT_NE(s.error().Text().find(c.spec), std::string::npos)
          << "error does not name the expression: " << s.error().Text();
    }
  }
}

TEST(ParseDuration, SignedDecimalsWithUnits) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  };
  // A bare "0" is the one number accepted without a unit. Digits may be missing on one side of the
  // point, as in ".5s" and "1.s", and a leading sign applies to the whole value.
  const std::vector<Case> ok = {
      {"0", 0ns},
      {"1h30m", 90min},
      {"500ms", 500ms},
      {"2.5s", 2500ms},
      {"1.5h", 90min},
      {"-1m", -1min},
      {"+3s", 3s},
      {"10us", 10us},
      {"10\xc2\xb5s", 10us},
      {"7ns", 7ns},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {".5s", 500ms},
      {"1.s", 1s},
  };
  for (const auto& c : ok) {
    auto d = cron::ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
  // These lie just outside the accepted forms: ".s" has no digit on either side of the point,
  // "1hm" has a unit without a number, and "1h-2m" has a sign after the start. "3000000h" is well
  // formed but equals 1.08e19 ns, above the 64-bit limit of about 9.22e18.
  for (std::string bad : {"", "-", "s", "1", "1.5", "1hm", ".s", "1d", "3000000h", "1h-2m"}) {
    EXPECT_FALSE(cron::ParseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
