// Calendar instants with a zone, for the calendar helpers of timex.
//
// A Time is an instant (seconds and nanoseconds since the Unix epoch) plus
// the Location whose wall clock its calendar fields are read in: UTC, the
// process's local zone (the TZ setting, as the C library reads it) or a
// fixed offset. The zero Time is 0001-01-01 00:00:00 UTC (not the Unix
// epoch), and is what a record's empty time field holds.
//
// Date() assembles an instant from calendar fields with normalisation: a
// field outside its usual range carries into the next larger one (month 13
// is January of the next year, day 0 the last day of the previous month,
// hour -1 23:00 of the previous day). A local wall time that falls into a
// daylight-saving change resolves with the offset in force at the wall time
// read as UTC, corrected once by the offset at the instant that gives: in an
// overlap the earlier (summer) reading is taken, and a time in a gap lands
// one gap length before the written wall time (a 02:30 that does not exist
// becomes 01:30 standard time).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace service::util::timex {

class Location {
 public:
  static Location UTC() { return Location(Kind::kUTC, "UTC", 0); }
  static Location Local() { return Location(Kind::kLocal, "Local", 0); }
  // A zone that is always `offset_seconds` east of UTC.
  static Location Fixed(std::string name, int offset_seconds) {
    return Location(Kind::kFixed, std::move(name), offset_seconds);
  }

  const std::string& Name() const noexcept { return name_; }
  bool IsUTC() const noexcept { return kind_ == Kind::kUTC; }
  bool IsLocal() const noexcept { return kind_ == Kind::kLocal; }

  // Offset east of UTC, in seconds, at the instant `unix`; `abbrev` gets the
  // zone's short name ("UTC", "CST", or "" for an unnamed fixed zone).
  int OffsetAt(std::int64_t unix, std::string* abbrev = nullptr) const;

  friend bool operator==(const Location& a, const Location& b) noexcept {
    return a.kind_ == b.kind_ && a.offset_ == b.offset_ && a.name_ == b.name_;
  }

 private:
  enum class Kind { kUTC, kLocal, kFixed };
  Location(Kind k, std::string name, int offset) : kind_(k), name_(std::move(name)), offset_(offset) {}
  Kind kind_;
  std::string name_;
  int offset_;
};

// Calendar fields of an instant in a zone.
struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second, nanosecond;
  int offset;  // seconds east of UTC
};

class Time {
 public:
  Time() : sec_(kZeroUnix), nsec_(0), loc_(Location::UTC()) {}

  static Time Now();
  static Time Unix(std::int64_t sec, std::int64_t nsec, Location loc = Location::Local());
  static Time UnixMilli(std::int64_t ms, Location loc = Location::Local());
  static Time FromSys(std::chrono::system_clock::time_point tp, Location loc = Location::Local());
  // Calendar fields in `loc`, normalised as described above.
  static Time Date(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
                   std::int64_t second, std::int64_t nanosecond, const Location& loc);

  Civil Fields() const;
  std::int64_t Year() const { return Fields().year; }
  int Month() const { return Fields().month; }
  int Day() const { return Fields().day; }
  int Hour() const { return Fields().hour; }
  int Minute() const { return Fields().minute; }
  int Second() const { return Fields().second; }
  int Nanosecond() const { return nsec_; }

  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }
  std::chrono::system_clock::time_point ToSys() const;
  const Location& Loc() const { return loc_; }

  // The same instant read in another zone.
  Time In(Location loc) const { return Time(sec_, nsec_, std::move(loc)); }
  Time UTC() const { return In(Location::UTC()); }
  Time Local() const { return In(Location::Local()); }
  Time Add(std::chrono::nanoseconds d) const;

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // Formats with a layout of timex (see timex.h).
  std::string Format(std::string_view layout) const;
  // RFC 3339 with the fraction's trailing zeros cut ("2024-01-02T03:04:05.5+08:00").
  std::string FormatRFC3339Nano() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST", for %v.
  std::string String() const;

  // Instants compare by time only, whatever their zones.
  friend bool operator==(const Time& a, const Time& b) noexcept { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) noexcept {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Decodes from any JSON kind (a text, or null); see FromJSON.
  using DecodesAnyKind = void;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  Time(std::int64_t sec, int nsec, Location loc) : sec_(sec), nsec_(nsec), loc_(std::move(loc)) {}
  std::int64_t sec_;
  int nsec_;
  Location loc_;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d);
void CivilFromDays(std::int64_t days, std::int64_t& y, int& m, int& d);
int DaysIn(int month, std::int64_t year);

}  // namespace service::util::timex
