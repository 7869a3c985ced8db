/*
 * Checks calendar arithmetic, layout guessing, parsing, printing and JSON conversion of time
 * values. Most tests run in a fixture that sets the process's TZ variable to a fixed UTC+8 zone
 * and puts the old value back afterwards, so expected texts do not depend on the machine. Results
 * are mostly compared as text printed in the local zone, which checks the instant and the offset
 * together. The zone is state of the whole process, so it has to be set before a local time is
 * built or printed.
 */
#include "service/util/timex/timex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace service::util::timex;
namespace json = service::util::json;

// Runs each test in a chosen local zone (POSIX TZ rules need no zone files).
class LocalZone : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again after the change. Local times built or printed after
  // this call follow the new rules, which is how a test can switch zones halfway.
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before Use runs, because setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    Use("CST-8");  // UTC+8, no daylight saving
  }
  // had_ tells an unset TZ from an empty one: the first has to be removed again, not set to "".
  void TearDown() override {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Converts to the local zone first, so the printed offset is that of the zone in force at this
// call, whatever zone t carries.
std::string L(const Time& t) { return t.Local().Format("%Y-%m-%d %H:%M:%S.%3f%z"); }
Time Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
  return Time::Date(y, mo, d, h, mi, s, ns, Location::Local());
}

// Fields outside their range carry into the next larger one, in both directions. Day 0 is the last
// day of the month before; month -11 of 2024 counts back from month 0, December 2023, to January
// 2023. Day 400 of 2024 passes the 366 days of that leap year and lands on day 34 of 2025, 3
// February.
TEST(Date, NormalisesEveryField) {
  struct Case {
    int y, mo, d, h, mi, s;
    long long ns;
    const char* want;
  } cases[] = {
      {2023, 13, 1, 0, 0, 0, 0, "2024-01-01 00:00:00.000Z"},
      {2023, 0, 1, 0, 0, 0, 0, "2022-12-01 00:00:00.000Z"},
      {2023, 3, 0, 0, 0, 0, 0, "2023-02-28 00:00:00.000Z"},
      {2024, 3, 0, 0, 0, 0, 0, "2024-02-29 00:00:00.000Z"},
      {2023, 2, 31, 0, 0, 0, 0, "2023-03-03 00:00:00.000Z"},
      {2024, 2, 31, 0, 0, 0, 0, "2024-03-02 00:00:00.000Z"},
      {2024, 1, 1, -1, 0, 0, 0, "2023-12-31 23:00:00.000Z"},
      {2024, 1, 1, 10, 60, 0, 0, "2024-01-01 11:00:00.000Z"},
      {2024, 1, 1, 0, 0, -1, 0, "2023-12-31 23:59:59.000Z"},
      {2024, 1, 1, 0, 0, 0, 1'500'000'000, "2024-01-01 00:00:01.500Z"},
      {2024, -11, 1, 0, 0, 0, 0, "2023-01-01 00:00:00.000Z"},
      {2024, 1, 400, 0, 0, 0, 0, "2025-02-03 00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, Location::UTC());
    EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S.%3f%z"), c.want) << c.y << "-" << c.mo << "-" << c.d;
  }
}

TEST(Date, ZeroTimeAndUnixRoundTrip) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(1, 1, 1, 0, 0, 0, 0, Location::UTC()), zero);
  Time t = Time::UnixMilli(1'704'164'645'123, Location::UTC());
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-01-02T03:04:05.123Z");
  EXPECT_EQ(t.UnixMilli(), 1'704'164'645'123);
  // One millisecond before the epoch has to borrow from the seconds: second -1 with a fraction of
  // .999, not second 0 with a negative fraction.
  EXPECT_EQ(Time::UnixMilli(-1, Location::UTC()).FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::FromSys(t.ToSys()), t);
}

// The count is subtracted in the hour, minute and year/month helpers, so a negative one moves
// forward, while GetUnixToNewTimeDay adds it. Fields below the unit asked for are cleared.
TEST_F(LocalZone, RelativeToNow) {
  Time now = Local(2024, 3, 10, 1, 20, 33, 5);
  // Hour 1 - 3 = -2, which is 22:00 on the day before.
  EXPECT_EQ(L(GetLastServeralHoursFromZero(3, now)), "2024-03-09 22:00:00.000+08:00");
  EXPECT_EQ(L(GetLastServeralHoursFromZero(-2, now)), "2024-03-10 03:00:00.000+08:00");
  // Minute 20 - 30 = -10, which borrows an hour: 00:50.
  EXPECT_EQ(L(GetLastServeralMinuteFromZero(30, now)), "2024-03-10 00:50:00.000+08:00");
  EXPECT_EQ(L(GetLastServeralMinuteFromZero(90, Local(2024, 1, 1, 0, 10))), "2023-12-31 22:40:00.000+08:00");
  EXPECT_EQ(L(GetUnixToNewTimeDay(1, Local(2024, 12, 31, 23, 59))), "2025-01-01 00:00:00.000+08:00");
  EXPECT_EQ(L(GetUnixToNewTimeDay(-1, now)), "2024-03-09 00:00:00.000+08:00");
  EXPECT_EQ(L(GetUnixToOldYearTime(0, 1, Local(2024, 1, 15, 9))), "2023-12-01 00:00:00.000+08:00");
  EXPECT_EQ(L(GetUnixToOldYearTime(1, 0, now)), "2023-03-01 00:00:00.000+08:00");
  // Month 3 + 10 = 13, which is January of the next year.
  EXPECT_EQ(L(GetUnixToOldYearTime(0, -10, now)), "2025-01-01 00:00:00.000+08:00");
  // "now" given in another zone is read in the local zone.
  EXPECT_EQ(L(GetUnixToNewTimeDay(0, Time::Date(2024, 3, 10, 20, 0, 0, 0, Location::UTC()))),
            "2024-03-11 00:00:00.000+08:00");
  // The default is the current time.
  Time today = GetUnixToNewTimeDay(0);
  EXPECT_LE(today, Time::Now());
  // A day is exactly 24 hours here because the fixture's zone has no daylight saving.
  EXPECT_GT(today.Add(std::chrono::hours(24)), Time::Now());
}

// These helpers add the offset to one field of the reference. The plain ones reset the smaller
// fields to their start; the Specific ones take them from the arguments, and values that do not
// fit carry over as in Time::Date.
TEST_F(LocalZone, RelativeToReference) {
  Time ref = Local(2024, 1, 31, 13, 45, 50, 999);
  EXPECT_EQ(L(GetFutureYearTime(ref, -1)), "2023-01-01 00:00:00.000+08:00");
  // The day is reset to 1, so the 31st of the reference does not spill over from February into
  // March.
  EXPECT_EQ(L(GetFutureMonthTime(ref, 1)), "2024-02-01 00:00:00.000+08:00");
  EXPECT_EQ(L(GetFutureMonthTime(ref, -2)), "2023-11-01 00:00:00.000+08:00");
  EXPECT_EQ(L(GetFutureDayTime(ref, 1)), "2024-02-01 00:00:00.000+08:00");
  EXPECT_EQ(L(GetFutureHourTime(ref, 11)), "2024-02-01 00:00:00.000+08:00");
  // Minute 45 - 46 = -1, which is minute 59 of the hour before.
  EXPECT_EQ(L(GetFutureMinuteTime(ref, -46)), "2024-01-31 12:59:00.000+08:00");
  // 2025 has no 29 February, so the day carries into 1 March.
  EXPECT_EQ(L(GetFutureYearTimeSpecific(ref, 1, 2, 29, 8, 0, 0)), "2025-03-01 08:00:00.000+08:00");
  EXPECT_EQ(L(GetFutureMonthTimeSpecific(ref, 1, 31, 0, 0, 0)), "2024-03-02 00:00:00.000+08:00");
  EXPECT_EQ(L(GetFutureMonthTimeSpecific(Local(2023, 1, 5), 1, 31, 0, 0, 0)), "2023-03-03 00:00:00.000+08:00");
  // Two carries in one: day 31 - 31 = 0 is 31 December, and 23:59:60 on that day is midnight of 1
  // January.
  EXPECT_EQ(L(GetFutureDayTimeSpecific(ref, -31, 23, 59, 60)), "2024-01-01 00:00:00.000+08:00");
  EXPECT_EQ(L(GetFutureHourTimeSpecific(ref, 2, 5, 6)), "2024-01-31 15:05:06.000+08:00");
  // Minute 45 + 15 = 60 carries into hour 14, and the given second is kept.
  EXPECT_EQ(L(GetFutureMinuteTimeSpecific(ref, 15, 1)), "2024-01-31 14:00:01.000+08:00");
}

TEST_F(LocalZone, ReferenceFieldsReadInItsOwnZone) {
  // 20:00 UTC on the 10th is already the 11th in UTC+8; the UTC date counts.
  Time ref = Time::Date(2024, 3, 10, 20, 0, 0, 0, Location::UTC());
  // The date is read in the reference's zone, but the result is midnight of that date in the local
  // zone, eight hours before midnight UTC.
  Time got = GetFutureDayTime(ref, 0);
  EXPECT_EQ(L(got), "2024-03-10 00:00:00.000+08:00");
  EXPECT_EQ(got.UTC().FormatRFC3339Nano(), "2024-03-09T16:00:00Z");
  Time fixed = Time::Date(2024, 3, 10, 1, 0, 0, 0, Location::Fixed("", -5 * 3600));
  // Hour 1 is taken over as a wall-clock reading, not converted: the result is 01:00 in UTC+8, a
  // different instant from 01:00 at -05:00.
  EXPECT_EQ(L(GetFutureHourTime(fixed, 0)), "2024-03-10 01:00:00.000+08:00");
}

TEST_F(LocalZone, DaylightSavingChanges) {
  Use("EST5EDT,M3.2.0,M11.1.0");
  // 02:30 on 10 March 2024 does not exist there; it reads as 01:30 standard time.
  Time gap = Local(2024, 3, 10, 2, 30);
  // 06:30 UTC is 02:30 read with the summer offset of four hours, and 01:30 with the standard
  // offset of five.
  EXPECT_EQ(gap.UTC().FormatRFC3339Nano(), "2024-03-10T06:30:00Z");
  EXPECT_EQ(L(Local(2024, 3, 10, 3, 30)), "2024-03-10 03:30:00.000-04:00");
  // 01:30 on 3 November 2024 happens twice; the first (summer) one is taken.
  EXPECT_EQ(Local(2024, 11, 3, 1, 30).UTC().FormatRFC3339Nano(), "2024-11-03T05:30:00Z");
  // The change comes at 02:00, so midnight of the 10th still has the winter offset and midnight of
  // the 11th the summer one. Those two midnights are 23 hours apart, which adding 24 hours to an
  // instant would miss.
  EXPECT_EQ(L(GetFutureDayTime(Local(2024, 3, 9, 12), 1)), "2024-03-10 00:00:00.000-05:00");
  EXPECT_EQ(L(GetFutureDayTime(Local(2024, 3, 10, 12), 1)), "2024-03-11 00:00:00.000-04:00");
}

// Each guessed layout is used at once to parse the text it came from, so a row checks the guess
// and its use. Offsets and a final Z become literal text in the layout: they have to match but do
// not shift the time, so 04:05:06 with +05:30 still reads as 04:05:06 in UTC+8.
TEST_F(LocalZone, FormatTimeFormatGuessesLayouts) {
  struct Case {
    const char* data;
    const char* layout;
    const char* parsed;  // the value parsed with that layout, read in UTC+8
  } cases[] = {
      {"2024", "%Y", "2024-01-01 00:00:00.000+08:00"},
      {"2024-02", "%Y-%m", "2024-02-01 00:00:00.000+08:00"},
      {"2024-02-03", "%Y-%m-%d", "2024-02-03 00:00:00.000+08:00"},
      {"2024-02-03 04:05:06", "%Y-%m-%d %H:%M:%S", "2024-02-03 04:05:06.000+08:00"},
      {"2024-02-03T04:05:06", "%Y-%m-%dT%H:%M:%S", "2024-02-03 04:05:06.000+08:00"},
      {"2024-02-03T04:05:06Z", "%Y-%m-%dT%H:%M:%SZ", "2024-02-03 04:05:06.000+08:00"},
      {"2024-02-03T04:05:06.1Z", "%Y-%m-%dT%H:%M:%S.%1fZ", "2024-02-03 04:05:06.100+08:00"},
      {"2024-02-03T04:05:06.123Z", "%Y-%m-%dT%H:%M:%S.%3fZ", "2024-02-03 04:05:06.123+08:00"},
      {"2024-02-03T04:05:06+08:00", "%Y-%m-%dT%H:%M:%S+08:00", "2024-02-03 04:05:06.000+08:00"},
      // The offset text is literal: "01" and "05" are not read as month or second.
      {"2024-02-03T04:05:06-01:05", "%Y-%m-%dT%H:%M:%S-01:05", "2024-02-03 04:05:06.000+08:00"},
      {"2024-02-03T04:05:06.123+08:00", "%Y-%m-%dT%H:%M:%S.%3f+08:00", "2024-02-03 04:05:06.123+08:00"},
      {"2024-02-03 04:05:06.123456+05:30", "%Y-%m-%d %H:%M:%S.%6f+05:30", "2024-02-03 04:05:06.123+08:00"},
      // A fraction without a fitting length: the base layout, which still reads it.
      {"2024-02-03 04:05:06.12", "%Y-%m-%d %H:%M:%S", "2024-02-03 04:05:06.120+08:00"},
      {"2024-02-03T04:05:06.Z", "%Y-%m-%dT%H:%M:%S", nullptr},
      {"2024-02-03 04", "%Y-%m-%d %H:%M:%S", nullptr},
  };
  for (const auto& c : cases) {
    std::string layout = FormatTimeFormat(c.data);
    EXPECT_EQ(layout, c.layout) << c.data;
    auto t = ConvertStringToTime(layout, c.data, Location::Local());
    // A null parsed value marks a text that its guessed layout must reject.
    if (c.parsed == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.data;
    } else {
      ASSERT_TRUE(t.has_value()) << c.data << ": " << t.error().Text();
      EXPECT_EQ(L(*t), c.parsed) << c.data;
    }
  }
  // A percent sign in the text has to be doubled in the layout, or the parser would take it for
  // the start of a field.
  EXPECT_EQ(FormatTimeFormat("2024-02-03T04:05:06.123%08:00"), "%Y-%m-%dT%H:%M:%S.%3f%%08:00");
  auto pct = ConvertStringToTime(FormatTimeFormat("2024-02-03T04:05:06.123%08:00"), "2024-02-03T04:05:06.123%08:00",
                                 Location::UTC());
  ASSERT_TRUE(pct.has_value());
  EXPECT_EQ(pct->FormatRFC3339Nano(), "2024-02-03T04:05:06.123Z");
}

// A zone written in the text wins over the location argument, which serves only texts without one.
TEST_F(LocalZone, ConvertStringToTimeZonesAndErrors) {
  auto utc = ConvertStringToTime("%Y-%m-%d %H:%M", "2024-02-03 04:05", Location::UTC());
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(utc->FormatRFC3339Nano(), "2024-02-03T04:05:00Z");
  auto z = ConvertStringToTime(kRFC3339, "2024-02-03T04:05:06.5Z", Location::Local());
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(z->Loc().IsUTC());
  EXPECT_EQ(z->FormatRFC3339Nano(), "2024-02-03T04:05:06.5Z");
  auto off = ConvertStringToTime(kRFC3339, "2024-02-03T04:05:06-03:30", Location::Local());
  ASSERT_TRUE(off.has_value());
  // An offset of -03:30 lies behind UTC, so 04:05:06 becomes 07:35:06 there.
  EXPECT_EQ(off->UTC().FormatRFC3339Nano(), "2024-02-03T07:35:06Z");
  EXPECT_EQ(off->FormatRFC3339Nano(), "2024-02-03T04:05:06-03:30");
  auto same = ConvertStringToTime(kRFC3339, "2024-02-03T04:05:06+08:00", Location::UTC());
  ASSERT_TRUE(same.has_value());
  // +08:00 equals the local offset at that time, so the result carries the local zone even though
  // UTC was passed.
  EXPECT_TRUE(same->Loc().IsLocal());

  // Unlike Time::Date, parsing does not carry: 29 February 2023 is an error, not 1 March. A field
  // that reads well but is too large is reported as out of range; text that does not fit the
  // layout is reported with the rest of the input and the layout element it failed on.
  struct Bad {
    const char* layout;
    const char* value;
    const char* want;
  } bad[] = {
      {"%Y-%m-%d", "2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"%Y-%m-%d", "2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"%Y-%m-%d", "2024-04-31", R"(parsing time "2024-04-31": day out of range)"},
      {"%Y-%m-%d %H", "2024-04-01 24", R"(parsing time "2024-04-01 24": hour out of range)"},
      {"%Y-%m-%d", "2024/01/02", R"(parsing time "2024/01/02" as "%Y-%m-%d": cannot parse "/01/02" as "-")"},
      {"%Y-%m-%d", "24-01-02", R"(parsing time "24-01-02" as "%Y-%m-%d": cannot parse "24-01-02" as "%Y")"},
      {"%Y-%m-%d", "2024-01-02x", R"(parsing time "2024-01-02x": extra text: "x")"},
      {"%Y", "", R"(parsing time "" as "%Y": cannot parse "" as "%Y")"},
      {"%H:%M:%S.%3f", "01:02:03.12", R"(parsing time "01:02:03.12" as "%H:%M:%S.%3f": cannot parse "" as "%3f")"},
  };
  for (const auto& b : bad) {
    auto t = ConvertStringToTime(b.layout, b.value, Location::UTC());
    ASSERT_FALSE(t.has_value()) << b.value;
    EXPECT_EQ(t.error().Text(), b.want);
  }
}

TEST_F(LocalZone, JSONAndPrinting) {
  Time t = Local(2024, 1, 2, 3, 4, 5, 500'000'000);
  // Trailing zeros of the fraction are dropped, so 500,000,000 ns prints as .5.
  EXPECT_EQ(json::Marshal(ToJSON(t)).value(), R"("2024-01-02T03:04:05.5+08:00")");
  EXPECT_EQ(json::Marshal(ToJSON(Time())).value(), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(t.String(), "2024-01-02 03:04:05.5 +0800 CST");
  // A fixed zone without a name shows its offset in the name's place, hence -0100 twice.
  EXPECT_EQ(Time::Date(2024, 1, 2, 3, 4, 5, 0, Location::Fixed("", -3600)).String(), "2024-01-02 03:04:05 -0100 -0100");
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");

  // The tag argument selects the FromJSON overload for Time, since C++ cannot overload on the
  // return type alone.
  constexpr std::type_identity<Time> kTime;
  auto back = FromJSON(json::Value("2024-01-02T03:04:05.5+08:00"), kTime);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  auto null = FromJSON(json::Value(nullptr), kTime);
  ASSERT_TRUE(null.has_value());
  // JSON null is accepted and gives the zero time, while the number and the unreadable text below
  // are errors.
  EXPECT_EQ(*null, Time());
  EXPECT_EQ(FromJSON(json::Value(5.0), kTime).error().Text(),
            "json: cannot unmarshal number into Go value of type time.Time");
  EXPECT_FALSE(FromJSON(json::Value("yesterday"), kTime).has_value());
}

}  // namespace
