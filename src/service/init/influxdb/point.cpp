/*
 * Turns checked points into line-protocol text. NewPoint does all checking and encodes the fields
 * once into encoded_fields_, so the later steps only join strings and cannot meet a bad value.
 * Line joins Prefix, the encoded fields and Suffix; SplitLines repeats the same Prefix and Suffix
 * around groups of fields when the whole line is too long. Multiplier and FloorDiv give Suffix and
 * Truncated the same rounding of times.
 */
#include "service/init/influxdb/point.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "service/util/formatx/formatx.h"

namespace service::init::influxdb {

using errors::Fail;
using util::formatx::Sprintf;

namespace {

void AppendEscaped(std::string& out, std::string_view s, std::string_view special) {
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

// Names and tag values share these limits: a line break would end the line
// early and a trailing backslash would escape the separator that follows.
errors::Status CheckText(std::string_view what, std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos)
    return Fail(Sprintf("%s %q contains a line break, which line protocol cannot carry", what, s));
  if (!s.empty() && s.back() == '\\')
    return Fail(Sprintf("%s %q ends with a backslash, which line protocol cannot carry", what, s));
  return {};
}

// With no precision given, to_chars writes the shortest text that reads back as the same double,
// which fits well within 64 bytes, so the error code can be dropped. 1.0 becomes "1", and the
// missing "i" keeps it a float.
std::string FormatDouble(double v) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, ptr);
}

errors::Result<std::string> EncodeField(const std::string& key, const util::json::Value& v) {
  using VT = util::json::Value::value_t;
  switch (v.type()) {
    case VT::boolean: return std::string(v.get<bool>() ? "true" : "false");
    // Without the "i" suffix the server would read the number as a float.
    case VT::number_integer: return std::to_string(v.get<int64_t>()) + "i";
    case VT::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // Unsigned values within the signed range are written as the integers
      // every server accepts.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::to_string(u) + "i";
      // Reached from 9223372036854775808 (2^63) upward.
      return std::to_string(u) + "u";
    }
    case VT::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Fail(Sprintf("field %q: %v is an unsupported value", key, d));
      return FormatDouble(d);
    }
    case VT::string: {
      std::string out = "\"";
      // Escaping the backslash too keeps a trailing one from swallowing the closing quote. Line
      // breaks stay as they are inside the quotes, since CheckText covers names and tag values
      // only.
      AppendEscaped(out, v.get_ref<const std::string&>(), "\"\\");
      out += '"';
      return out;
    }
    case VT::null: return Fail(Sprintf("field %q has no value", key));
    default: return Fail(Sprintf("field %q: %s values are unsupported", key, v.type_name()));
  }
}

// Nanoseconds per unit of a precision; 0 for an unknown one.
int64_t Multiplier(std::string_view precision) {
  if (precision.empty() || precision == "n" || precision == "ns") return 1;
  if (precision == "u" || precision == "us") return 1000;
  if (precision == "ms") return 1000 * 1000;
  if (precision == "s") return 1000 * 1000 * 1000;
  // The LL matters: 60 * 10^9 overflows a 32-bit int, while the 10^9 for "s" still fits.
  if (precision == "m") return 60LL * 1000 * 1000 * 1000;
  if (precision == "h") return 3600LL * 1000 * 1000 * 1000;
  return 0;
}

// Division that rounds down for times before 1970 as well, where C++ rounds toward zero: -1500 /
// 1000 gives -1 with a remainder of -500, so the result is lowered to -2.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

bool ValidPrecision(std::string_view precision) { return Multiplier(precision) != 0; }

errors::Result<Point> NewPoint(std::string name, Tags tags, Fields fields, std::optional<TimePoint> time) {
  if (name.empty()) return Fail("point has no measurement name");
  STATUS_RETURN_IF_ERROR(CheckText("measurement", name));
  if (name.front() == '#')
    return Fail(Sprintf("measurement %q begins with \"#\" and would be read as a comment", name));
  for (const auto& [k, v] : tags) {
    if (k.empty()) return Fail("tag with an empty key");
    STATUS_RETURN_IF_ERROR(CheckText("tag key", k));
    STATUS_RETURN_IF_ERROR(CheckText("tag value", v));
  }
  if (fields.empty()) return Fail(Sprintf("point %q has no fields", name));
  Point p;
  for (const auto& [k, v] : fields) {
    if (k.empty()) return Fail(Sprintf("point %q has a field with an empty name", name));
    STATUS_RETURN_IF_ERROR(CheckText("field key", k));
    STATUS_TRY(std::string encoded, EncodeField(k, v));
    std::string key;
    AppendEscaped(key, k, ",= ");
    p.encoded_fields_.emplace(std::move(key), std::move(encoded));
  }
  // The moves come last because the loops and the error texts above still read these arguments.
  p.name_ = std::move(name);
  p.tags_ = std::move(tags);
  p.fields_ = std::move(fields);
  p.time_ = time;
  return p;
}

std::string Point::Prefix() const {
  std::string out;
  AppendEscaped(out, name_, ", ");
  for (const auto& [k, v] : tags_) {
    if (v.empty()) continue;
    out += ',';
    AppendEscaped(out, k, ",= ");
    out += '=';
    AppendEscaped(out, v, ",= ");
  }
  return out;
}

std::string Point::Suffix(std::string_view precision) const {
  if (!time_) return {};
  int64_t mult = Multiplier(precision);
  // An unknown precision falls back to nanoseconds instead of dividing by zero.
  if (mult == 0) mult = 1;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time_->time_since_epoch()).count();
  return " " + std::to_string(FloorDiv(ns, mult));
}

Point Point::Truncated(std::string_view precision) const {
  Point p = *this;
  int64_t mult = Multiplier(precision);
  // Skips points without time, and nanosecond or unknown precisions, where nothing is cut. With
  // "s", 1999999999 ns becomes 1000000000 ns.
  if (p.time_ && mult > 1) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p.time_->time_since_epoch()).count();
    p.time_ =
        TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(FloorDiv(ns, mult) * mult)));
  }
  return p;
}

std::string Point::Line(std::string_view precision) const {
  std::string out = Prefix();
  char sep = ' ';
  for (const auto& [k, v] : encoded_fields_) {
    out += sep;
    sep = ',';
    out += k;
    out += '=';
    out += v;
  }
  out += Suffix(precision);
  return out;
}

// Packs fields greedily in map order. With prefix "cpu", no time, a limit of 13 and the fields
// a=1i, b=2i and c=3i, the whole line needs 18 bytes, so the result is "cpu a=1i,b=2i" (13 bytes)
// and "cpu c=3i".
errors::Result<std::vector<std::string>> Point::SplitLines(std::string_view precision, std::size_t max_size) const {
  std::string line = Line(precision);
  if (line.size() <= max_size) return std::vector<std::string>{std::move(line)};
  const std::string prefix = Prefix();
  const std::string suffix = Suffix(precision);
  std::vector<std::string> lines;
  std::string fields;
  for (const auto& [k, v] : encoded_fields_) {
    std::string field = k + "=" + v;
    // Checked before grouping, so a field that starts a new group is known to fit by itself. The 1
    // is the blank after the prefix.
    if (prefix.size() + 1 + field.size() + suffix.size() > max_size)
      return Fail(Sprintf("field %q of point %q does not fit into %d bytes", k, name_, max_size));
    if (!fields.empty() && prefix.size() + 1 + fields.size() + 1 + field.size() + suffix.size() > max_size) {
      lines.push_back(prefix + " " + fields + suffix);
      fields.clear();
    }
    if (!fields.empty()) fields += ',';
    fields += field;
  }
  if (!fields.empty()) lines.push_back(prefix + " " + fields + suffix);
  return lines;
}

void AppendDefaultForm(std::string& out, const Point& p, bool) { out += p.Line("ns"); }

}  // namespace service::init::influxdb
