// Calendar helpers: instants relative to now or to a reference instant, and
// date-time layouts guessed from the shape of a text.
//
// Layouts are texts in which these directives stand for fields and every
// other character stands for itself:
//   %Y  four-digit year          %H  two-digit hour, 00-23
//   %m  two-digit month, 01-12   %M  two-digit minute
//   %d  two-digit day            %S  two-digit second; when the layout does
//                                    not go on with a fraction directive, a
//                                    fraction in the text (".123") is still read
//   %<n>f  exactly n fractional-second digits (n = 1..9)
//   %z  zone: "Z" or an offset "+08:00" / "+0800" (when formatting: "Z" for UTC)
//   %%  a literal "%"
// Text copied into a layout from a date (such as a zone suffix) is matched
// literally, so "+01:00" can never be mistaken for a field.
//
// "Local" below is the process's local zone.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"
#include "service/util/timex/time.h"

namespace service::util::timex {

using errors::Result;
using errors::Status;

inline constexpr std::string_view kRFC3339 = "%Y-%m-%dT%H:%M:%S%z";
inline constexpr std::string_view kDateTime = "%Y-%m-%d %H:%M:%S";

// Relative to now (`now` is read in the local zone; it defaults to the
// current time and is a parameter so that callers and tests can fix it).
// Today's date, hour = current hour - i, minute, second and nanosecond 0.
Time GetLastServeralHoursFromZero(int i, const Time& now = Time::Now());
// Today's date and current hour, minute = current minute - i, second 0.
Time GetLastServeralMinuteFromZero(int i, const Time& now = Time::Now());
// Midnight of day (today + i).
Time GetUnixToNewTimeDay(int i, const Time& now = Time::Now());
// Midnight of the 1st of month (current month - month) of year (current year - i).
Time GetUnixToOldYearTime(int i, int month, const Time& now = Time::Now());

// Relative to a reference instant: its fields are read in its own zone, the
// result is assembled from them in the local zone; seconds' fraction is 0.
Time GetFutureYearTime(const Time& ref, int i);
Time GetFutureMonthTime(const Time& ref, int i);
Time GetFutureDayTime(const Time& ref, int i);
Time GetFutureHourTime(const Time& ref, int i);
Time GetFutureMinuteTime(const Time& ref, int i);
Time GetFutureYearTimeSpecific(const Time& ref, int i, int month, int day, int hour, int minute, int second);
Time GetFutureMonthTimeSpecific(const Time& ref, int i, int day, int hour, int minute, int second);
Time GetFutureDayTimeSpecific(const Time& ref, int i, int hour, int minute, int second);
Time GetFutureHourTimeSpecific(const Time& ref, int i, int minute, int second);
Time GetFutureMinuteTimeSpecific(const Time& ref, int i, int second);

// Parses `value` with `layout`; a value without zone is read in `location`.
// Errors read like: parsing time "2024-13-01" as "%Y-%m-%d": month out of range
Result<Time> ConvertStringToTime(std::string_view layout, std::string_view value, const Location& location);

// The layout that fits the date-time text `data`, judged by its length and
// by whether it holds a "T" or a "Z":
//   "2024"                          -> "%Y"
//   "2024-01"                       -> "%Y-%m"
//   "2024-01-02"                    -> "%Y-%m-%d"
//   "2024-01-02 03:04:05"           -> "%Y-%m-%d %H:%M:%S"
//   "2024-01-02T03:04:05Z"          -> "%Y-%m-%dT%H:%M:%SZ"
//   "2024-01-02T03:04:05.123Z"      -> "%Y-%m-%dT%H:%M:%S.%3fZ"
//   "2024-01-02T03:04:05+08:00"     -> "%Y-%m-%dT%H:%M:%S+08:00"
//   "2024-01-02T03:04:05.123+08:00" -> "%Y-%m-%dT%H:%M:%S.%3f+08:00"
std::string FormatTimeFormat(std::string_view data);

// JSON form: an RFC 3339 text with the fraction's trailing zeros cut; null
// decodes as the zero Time.
json::Ordered ToJSON(const Time& t);
Result<Time> FromJSON(const json::Value& v, std::type_identity<Time>);
inline std::string_view ErrorTypeNameOf(const Time*) { return "time.Time"; }
// %v / %+v: Time::String().
void AppendDefaultForm(std::string& out, const Time& t, bool plus);

}  // namespace service::util::timex
