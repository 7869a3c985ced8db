/*
 * Turns layout texts into times and back, guesses a layout from the shape of a date text, and
 * computes instants at an offset from a given one. Parsing and formatting share one path: Tokenize
 * splits the layout into literals and directives, then ConvertStringToTime consumes the value
 * token by token, while Time::Format appends text for each token. The relative helpers break an
 * instant into calendar fields, shift one or two of them and hand the rest to Time::Date, relying
 * on its carrying of out-of-range fields. The JSON functions go through the same parser, so a rule
 * changed there also changes what is decoded.
 */
#include "service/util/timex/timex.h"

#include <cstdio>

namespace service::util::timex {
namespace {

// Escapes only the quote and the backslash; other bytes, control characters included, reach the
// error text unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One directive or literal run of a layout.
struct Token {
  enum Kind { kLiteral, kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kZone, kZoneName } kind;
  std::string text;  // literal text, or the directive as written
  int digits = 0;    // kFraction
};

// Never fails: a "%" that starts no known directive is kept as a literal. Neighbouring literals
// merge into one token, so "%Y at %H" gives three tokens, and the look-ahead after %S in
// ConvertStringToTime can compare a whole separator at once.
std::vector<Token> Tokenize(std::string_view layout) {
  std::vector<Token> out;
  auto literal = [&](std::string_view s) {
    if (out.empty() || out.back().kind != Token::kLiteral) out.push_back({Token::kLiteral, "", 0});
    out.back().text += s;
  };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 >= layout.size()) {
      literal(layout.substr(i, 1));
      continue;
    }
    char c = layout[i + 1];
    Token::Kind k;
    switch (c) {
      case 'Y': k = Token::kYear; break;
      case 'm': k = Token::kMonth; break;
      case 'd': k = Token::kDay; break;
      case 'H': k = Token::kHour; break;
      case 'M': k = Token::kMinute; break;
      case 'S': k = Token::kSecond; break;
      case 'z': k = Token::kZone; break;
      case 'Z': k = Token::kZoneName; break;
      case '%':
        literal("%");
        ++i;
        continue;
      default:
        if (c >= '1' && c <= '9' && i + 2 < layout.size() && layout[i + 2] == 'f') {
          out.push_back({Token::kFraction, std::string(layout.substr(i, 3)), c - '0'});
          // Two here and one from the loop step over the three characters of "%3f".
          i += 2;
          continue;
        }
        // Takes the "%" alone; the character after it is looked at again in the next round, so
        // "%q" ends up as the literal "%q".
        literal(layout.substr(i, 1));
        continue;
    }
    out.push_back({k, std::string(layout.substr(i, 2)), 0});
    ++i;
  }
  return out;
}

// Reads exactly `n` digits, with no sign or spaces allowed. `v` and `out` change only on success,
// so a caller can still quote the unread text after a failure.
bool ReadDigits(std::string_view& v, int n, int& out) {
  if (v.size() < static_cast<std::size_t>(n)) return false;
  int r = 0;
  for (int k = 0; k < n; ++k) {
    char c = v[static_cast<std::size_t>(k)];
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  out = r;
  v.remove_prefix(static_cast<std::size_t>(n));
  return true;
}

std::string Two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Doubles each "%" so that Tokenize gives back the original text as a literal instead of reading a
// directive out of it.
std::string EscapeLiteral(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers relative to now or to a reference.

Time GetLastServeralHoursFromZero(int i, const Time& now) {
  Civil c = now.Local().Fields();
  return Time::Date(c.year, c.month, c.day, c.hour - i, 0, 0, 0, Location::Local());
}

Time GetLastServeralMinuteFromZero(int i, const Time& now) {
  Civil c = now.Local().Fields();
  return Time::Date(c.year, c.month, c.day, c.hour, c.minute - i, 0, 0, Location::Local());
}

Time GetUnixToNewTimeDay(int i, const Time& now) {
  Civil c = now.Local().Fields();
  return Time::Date(c.year, c.month, c.day + i, 0, 0, 0, 0, Location::Local());
}

// The two shifts add up: in March 2024 with i = 1 and month = 5, month -2 of 2023 is October 2022.
// The day is fixed at 1, so a short month cannot push the result into the next one.
Time GetUnixToOldYearTime(int i, int month, const Time& now) {
  Civil c = now.Local().Fields();
  return Time::Date(c.year - i, c.month - month, 1, 0, 0, 0, 0, Location::Local());
}

Time GetFutureYearTime(const Time& ref, int i) {
  Civil c = ref.Fields();
  return Time::Date(c.year + i, 1, 1, 0, 0, 0, 0, Location::Local());
}
Time GetFutureMonthTime(const Time& ref, int i) {
  Civil c = ref.Fields();
  return Time::Date(c.year, c.month + i, 1, 0, 0, 0, 0, Location::Local());
}
// `ref` is not converted to local time first, unlike `now` above. With a local zone of +08:00, a
// `ref` of 2024-01-01 20:00 in UTC counts as day 1, although it is already day 2 locally; i = 1
// then gives local midnight of January 2.
Time GetFutureDayTime(const Time& ref, int i) {
  Civil c = ref.Fields();
  return Time::Date(c.year, c.month, c.day + i, 0, 0, 0, 0, Location::Local());
}
Time GetFutureHourTime(const Time& ref, int i) {
  Civil c = ref.Fields();
  return Time::Date(c.year, c.month, c.day, c.hour + i, 0, 0, 0, Location::Local());
}
// Seconds are cut, so the result is the start of a minute: from 10:05:40 in the local zone, i = 1
// gives 10:06:00, only 20 seconds later.
Time GetFutureMinuteTime(const Time& ref, int i) {
  Civil c = ref.Fields();
  return Time::Date(c.year, c.month, c.day, c.hour, c.minute + i, 0, 0, Location::Local());
}
Time GetFutureYearTimeSpecific(const Time& ref, int i, int month, int day, int hour, int minute, int second) {
  Civil c = ref.Fields();
  return Time::Date(c.year + i, month, day, hour, minute, second, 0, Location::Local());
}
// A day the target month lacks carries on: from January 2024 with i = 1 and day = 31, February 31
// becomes March 2.
Time GetFutureMonthTimeSpecific(const Time& ref, int i, int day, int hour, int minute, int second) {
  Civil c = ref.Fields();
  return Time::Date(c.year, c.month + i, day, hour, minute, second, 0, Location::Local());
}
Time GetFutureDayTimeSpecific(const Time& ref, int i, int hour, int minute, int second) {
  Civil c = ref.Fields();
  return Time::Date(c.year, c.month, c.day + i, hour, minute, second, 0, Location::Local());
}
Time GetFutureHourTimeSpecific(const Time& ref, int i, int minute, int second) {
  Civil c = ref.Fields();
  return Time::Date(c.year, c.month, c.day, c.hour + i, minute, second, 0, Location::Local());
}
Time GetFutureMinuteTimeSpecific(const Time& ref, int i, int second) {
  Civil c = ref.Fields();
  return Time::Date(c.year, c.month, c.day, c.hour, c.minute + i, second, 0, Location::Local());
}

// ---------------------------------------------------------------------------
// Layouts

Result<Time> ConvertStringToTime(std::string_view layout, std::string_view value, const Location& location) {
  const std::vector<Token> tokens = Tokenize(layout);
  const std::string head = "parsing time " + Quote(value);
  const std::string as = head + " as " + Quote(layout);
  std::string_view v = value;
  // Fields the layout does not name keep these values, so "%H:%M" yields a time on January 1 of
  // year 1.
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, nsec = 0;
  bool has_zone = false;
  int offset = 0;
  bool zone_utc = false;

  // Captures `v` by reference, so the message quotes what is unread at the moment of failure, not
  // the whole value.
  auto cannot = [&](const Token& t) {
    return errors::Fail(as + ": cannot parse " + Quote(v) + " as " + Quote(t.text));
  };
  auto range = [&](std::string_view what) { return errors::Fail(head + ": " + std::string(what) + " out of range"); };
  auto read_fraction = [&](int digits_wanted) {
    // digits_wanted == 0: any number of digits (at least one).
    int digits = 0;
    long long frac = 0;
    while (!v.empty() && v.front() >= '0' && v.front() <= '9' && (digits_wanted == 0 || digits < digits_wanted)) {
      // Digits past the ninth are consumed but dropped, which truncates to nanoseconds and keeps
      // `frac` within an int.
      if (digits < 9) frac = frac * 10 + (v.front() - '0');
      ++digits;
      v.remove_prefix(1);
    }
    if (digits == 0 || (digits_wanted != 0 && digits != digits_wanted)) return false;
    // Scales to nanoseconds: "5" is multiplied by 10 eight times and becomes 500000000.
    for (int k = digits; k < 9; ++k) frac *= 10;
    nsec = static_cast<int>(frac);
    return true;
  };

  for (std::size_t ti = 0; ti < tokens.size(); ++ti) {
    const Token& t = tokens[ti];
    switch (t.kind) {
      case Token::kLiteral:
        // substr stops at the end of `v`, so a value that is too short compares unequal and is
        // reported as a mismatch.
        if (v.substr(0, t.text.size()) != t.text) return cannot(t);
        v.remove_prefix(t.text.size());
        break;
      case Token::kYear:
        if (!ReadDigits(v, 4, year)) return cannot(t);
        break;
      case Token::kMonth:
        if (!ReadDigits(v, 2, month)) return cannot(t);
        if (month < 1 || month > 12) return range("month");
        break;
      case Token::kDay:
        if (!ReadDigits(v, 2, day)) return cannot(t);
        if (day < 1 || day > 31) return range("day");
        break;
      case Token::kHour:
        if (!ReadDigits(v, 2, hour)) return cannot(t);
        // No lower bound is needed here or for minutes and seconds, as ReadDigits accepts no sign.
        if (hour > 23) return range("hour");
        break;
      case Token::kMinute:
        if (!ReadDigits(v, 2, minute)) return cannot(t);
        if (minute > 59) return range("minute");
        break;
      case Token::kSecond: {
        if (!ReadDigits(v, 2, second)) return cannot(t);
        if (second > 59) return range("second");
        // A fraction in the text is read even when the layout has none here.
        bool layout_fraction = ti + 2 < tokens.size() && tokens[ti + 1].kind == Token::kLiteral &&
                               (tokens[ti + 1].text == "." || tokens[ti + 1].text == ",") &&
                               tokens[ti + 2].kind == Token::kFraction;
        // A digit must follow the point; a bare "." stays in `v` for the next token. That check
        // also means read_fraction(0) cannot fail, so its result is not looked at.
        if (!layout_fraction && v.size() >= 2 && (v[0] == '.' || v[0] == ',') && v[1] >= '0' && v[1] <= '9') {
          v.remove_prefix(1);
          read_fraction(0);
        }
        break;
      }
      case Token::kFraction:
        if (!read_fraction(t.digits)) return cannot(t);
        break;
      case Token::kZone: {
        if (!v.empty() && v.front() == 'Z') {
          v.remove_prefix(1);
          has_zone = true;
          zone_utc = true;
          break;
        }
        if (v.empty() || (v.front() != '+' && v.front() != '-')) return cannot(t);
        int sign = v.front() == '-' ? -1 : 1;
        // Works on a copy, so that a broken offset is quoted from its sign on; `v` moves only once
        // the whole offset has been read.
        std::string_view rest = v.substr(1);
        int hh, mm;
        if (!ReadDigits(rest, 2, hh)) return cannot(t);
        if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
        if (!ReadDigits(rest, 2, mm)) return cannot(t);
        if (hh > 24 || mm > 59) return range("time zone offset");
        v = rest;
        has_zone = true;
        // "-0530" gives -(5 * 3600 + 30 * 60) = -19800 seconds.
        offset = sign * (hh * 3600 + mm * 60);
        break;
      }
      case Token::kZoneName: {
        // A zone abbreviation: letters only; it names no offset here.
        std::size_t n = 0;
        while (n < v.size() && ((v[n] >= 'A' && v[n] <= 'Z') || (v[n] >= 'a' && v[n] <= 'z'))) ++n;
        if (n < 3) return cannot(t);
        // `has_zone` stays as it was: without a %z in the layout, the fields are read in
        // `location` whatever the name says.
        v.remove_prefix(n);
        break;
      }
    }
  }
  if (!v.empty()) return errors::Fail(head + ": extra text: " + Quote(v));
  // Checked after the loop because the layout may name the day before the month or year. Without
  // it Time::Date would turn 2023-02-30 into March 2. A layout without a year is judged by year 1,
  // where February has 28 days.
  if (day > DaysIn(month, year)) return range("day");
  if (!has_zone) return Time::Date(year, month, day, hour, minute, second, nsec, location);
  // Only a written "Z" gives the UTC location; "+00:00" goes on below as an offset of 0.
  if (zone_utc) return Time::Date(year, month, day, hour, minute, second, nsec, Location::UTC());
  // The instant has to be known first, since the local offset it is compared with can change with
  // daylight saving.
  Time t = Time::Date(year, month, day, hour, minute, second, nsec, Location::Fixed("", offset));
  // An offset equal to the local zone's at that instant reads as local
  // time (and then prints the local zone's name).
  if (Location::Local().OffsetAt(t.Unix()) == offset) return t.Local();
  return t;
}

// Digits and separators are not checked; a text of another shape still gets a layout, and the
// mismatch shows up when it is parsed.
std::string FormatTimeFormat(std::string_view data) {
  const std::size_t n = data.size();
  if (n == 4) return "%Y";
  if (n == 7) return "%Y-%m";
  if (n == 10) return "%Y-%m-%d";
  std::string base = "%Y-%m-%d";
  base += data.find('T') != std::string_view::npos ? "T" : " ";
  base += "%H:%M:%S";
  // Appended in place, never through a temporary: the same text, and no
  // false out-of-bounds warning from the compiler's string inlining.
  if (data.find('Z') == std::string_view::npos) {
    if (n == 25) {
      // Date, separator and time take 10 + 1 + 8 = 19 bytes, so the six-byte offset starts at
      // index 19.
      base += EscapeLiteral(data.substr(19, 6));
    } else if (n >= 27) {
      // 26 is those 19 bytes plus the point and the offset: a text of 29 bytes has 3 fraction
      // digits.
      base += ".%" + std::to_string(n - 26) + "f";
      base += EscapeLiteral(data.substr(n - 6));
    }
    // Other lengths keep the plain layout. "2024-01-02 03:04:05.123" has 23 bytes and gets no
    // fraction directive, but ConvertStringToTime reads the fraction after %S anyway.
    return base;
  }
  if (n == 20) {
    base += "Z";
  } else if (n >= 22) {
    // Here 21 is the 19 bytes plus the point and the "Z", so 24 bytes mean 3 digits.
    base += ".%" + std::to_string(n - 21) + "fZ";
  }
  return base;
}

std::string Time::Format(std::string_view layout) const {
  Civil c = Fields();
  std::string out;
  for (const Token& t : Tokenize(layout)) {
    switch (t.kind) {
      case Token::kLiteral: out += t.text; break;
      case Token::kYear: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
        out += buf;
        break;
      }
      case Token::kMonth: out += Two(c.month); break;
      case Token::kDay: out += Two(c.day); break;
      case Token::kHour: out += Two(c.hour); break;
      case Token::kMinute: out += Two(c.minute); break;
      case Token::kSecond: out += Two(c.second); break;
      case Token::kFraction: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09d", c.nanosecond);
        // Cuts the nine padded digits without rounding: 129999999 ns with %2f prints "12".
        // Tokenize keeps `digits` within 1 to 9, so the copy stays inside the digits written.
        out.append(buf, static_cast<std::size_t>(t.digits));
        break;
      }
      case Token::kZone: {
        // Depends on the offset alone, so a local or fixed zone at offset 0 also prints "Z".
        if (c.offset == 0) {
          out += 'Z';
          break;
        }
        int off = c.offset;
        out += off < 0 ? '-' : '+';
        // The sign is already written, so the division works on the absolute value: -12600 prints
        // "-03:30". Seconds of an offset are dropped.
        if (off < 0) off = -off;
        out += Two(off / 3600) + ":" + Two(off / 60 % 60);
        break;
      }
      case Token::kZoneName: {
        std::string abbrev;
        // Asked for again because Civil carries the offset but not the zone's short name.
        Loc().OffsetAt(Unix(), &abbrev);
        out += abbrev;
        break;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// JSON and printing

json::Ordered ToJSON(const Time& t) { return json::Ordered(t.FormatRFC3339Nano()); }

// Null is accepted, but an empty text is an error, because %Y finds no digits in it.
Result<Time> FromJSON(const json::Value& v, std::type_identity<Time>) {
  if (v.is_null()) return Time{};
  if (!v.is_string()) return errors::Fail(json::decode::TypeError(v, json::Place{}, "time.Time").error());
  // The layout needs no fraction directive for what ToJSON writes: %S takes "05.5" whole before
  // %z. As %z fails on a text without a zone, the location passed here never decides the result.
  return ConvertStringToTime(kRFC3339, v.get_ref<const std::string&>(), Location::Local());
}

// The flag is ignored, so %v and %+v print the same text.
void AppendDefaultForm(std::string& out, const Time& t, bool) { out += t.String(); }

}  // namespace service::util::timex
