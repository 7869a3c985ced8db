/*
 * Turns a printf-style format and a list of type-erased arguments into text. Vsprintf parses each
 * verb into a Spec and calls the argument's own append function, which for built-in kinds ends in
 * one of the typed appenders here. An appender notes the length of the output, writes its value at
 * the end, then has Pad widen what was added from that mark on. A verb that does not suit the type
 * goes to AppendBadVerb instead, so the value still shows. The only state is the output string
 * passed along.
 */
#include "service/util/formatx/formatx.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "service/util/stringx/stringx.h"

namespace service::util::formatx {
namespace {

// Recurses through a JSON value of either nlohmann type, sorted or insertion-ordered. Scalars go
// to the typed appenders with the caller's verb, so one that does not fit is reported in place: %d
// of ["a"] gives [%!d(string=a)].
template <class J>
void AppendJSONImpl(std::string& out, const J& j, const Spec& spec) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: out += "<nil>"; return;
    case nlohmann::json::value_t::boolean: AppendBool(out, j.template get<bool>(), spec); return;
    case nlohmann::json::value_t::number_integer: AppendInt(out, j.template get<long long>(), spec); return;
    case nlohmann::json::value_t::number_unsigned: AppendUint(out, j.template get<unsigned long long>(), spec); return;
    case nlohmann::json::value_t::number_float: AppendFloat(out, j.template get<double>(), spec); return;
    case nlohmann::json::value_t::string: AppendString(out, j.template get_ref<const std::string&>(), spec); return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        AppendJSONImpl(out, e, spec);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // Entries in byte order of their keys.
      std::vector<std::pair<std::string_view, const J*>> items;
      // Views of the keys and pointers to the values, so nothing is copied; they hold only while
      // `j` is unchanged. The sort matters for ordered_json, which iterates in insertion order.
      for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(it.key(), &it.value());
      std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (auto& [k, v] : items) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendJSONImpl(out, *v, spec);
      }
      out += ']';
      return;
    }
    default: out += "<binary>"; return;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Read as unsigned so that bytes from 0x80 up fail the control test below and UTF-8 text passes
  // through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Widens the text from `start` to the end of `out`, leaving what stands before it alone. It must
// run after the whole value is written; a negative width means none was given.
void Pad(std::string& out, std::size_t start, const Spec& spec) {
  if (spec.width < 0) return;
  // Width counts UTF-8 characters, not bytes.
  std::size_t runes = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter takes one
  // column.
  for (std::size_t i = start; i < out.size(); ++i)
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) ++runes;
  if (runes >= static_cast<std::size_t>(spec.width)) return;
  std::size_t n = static_cast<std::size_t>(spec.width) - runes;
  // Tested before the zero flag, so left alignment wins: %-05d of 42 gives 42 and three spaces.
  if (spec.minus) {
    out.append(n, ' ');
  } else if (spec.zero && start < out.size() && (out[start] == '-' || out[start] == '+')) {
    // Zeros go between sign and digits: -7 under %04d has two characters, lacks two, and becomes
    // -007.
    out.insert(start + 1, n, '0');
  } else {
    out.insert(start, n, spec.zero ? '0' : ' ');
  }
}

// Writes, for %d given the text x, %!d(string=x). The appenders return right after calling it, so
// this form gets no padding from them.
void AppendBadVerb(std::string& out, const Spec& spec, std::string_view type, std::string_view value) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

void AppendString(std::string& out, std::string_view s, const Spec& spec) {
  std::size_t start = out.size();
  switch (spec.verb) {
    case 's':
    case 'v':
    case 'c':
      if (spec.precision >= 0) {
        // Precision truncates to that many characters.
        std::size_t i = 0;
        int runes = 0;
        // Each round takes one lead byte and the continuation bytes after it, so the cut at `i`
        // does not split a character.
        while (i < s.size() && runes < spec.precision) {
          ++i;
          while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
          ++runes;
        }
        out.append(s.substr(0, i));
      } else {
        out.append(s);
      }
      break;
    case 'q': AppendQuoted(out, s); break;
    case 'x':
    case 'X': {
      const char* digits = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      // Works on bytes, not characters, and takes no notice of precision: hi becomes 6869.
      for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      break;
    }
    default: AppendBadVerb(out, spec, "string", s); return;
  }
  Pad(out, start, spec);
}

void AppendInt(std::string& out, long long v, const Spec& spec) {
  std::size_t start = out.size();
  // Room for the longest case, 64 binary digits; the sign in other bases is written apart.
  char buf[72];
  switch (spec.verb) {
    case 'd':
    case 'v': {
      // %+v only adds field names to records; numbers print unsigned as with %v.
      if (spec.plus && spec.verb == 'd' && v >= 0) out += '+';
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, r.ptr);
      break;
    }
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      int base = spec.verb == 'o' ? 8 : spec.verb == 'b' ? 2 : 16;
      if (v < 0) out += '-';
      // Subtracting in unsigned arithmetic gives the magnitude even of LLONG_MIN, whose negation
      // would overflow a long long. -255 under %x thus gives -ff.
      unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
      auto r = std::to_chars(buf, buf + sizeof buf, u, base);
      std::string digits(buf, r.ptr);
      // std::to_chars writes digits above 9 in lower case.
      if (spec.verb == 'X') digits = stringx::ToUpper(digits);
      out += digits;
      break;
    }
    case 'c':
      // A code point as UTF-8.
      stringx::AppendUTF8(out, static_cast<unsigned long>(v));
      break;
    case 'f':
    case 'g':
    case 'e':
    case 's':
    case 'q':
    case 't': {
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      AppendBadVerb(out, spec, "int", std::string_view(buf, r.ptr - buf));
      return;
    }
    default: {
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      AppendBadVerb(out, spec, "int", std::string_view(buf, r.ptr - buf));
      return;
    }
  }
  Pad(out, start, spec);
}

void AppendUint(std::string& out, unsigned long long v, const Spec& spec) {
  // Values that fit a long long share AppendInt's verb handling; larger ones would turn negative
  // in the cast, so their digits are written below as unsigned.
  if (v <= static_cast<unsigned long long>(LLONG_MAX)) {
    AppendInt(out, static_cast<long long>(v), spec);
    return;
  }
  std::size_t start = out.size();
  char buf[72];
  int base = (spec.verb == 'x' || spec.verb == 'X') ? 16 : spec.verb == 'o' ? 8 : spec.verb == 'b' ? 2 : 10;
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
  Pad(out, start, spec);
}

std::string FormatFloat(double v) {
  // NaN and infinities have no exponent part, so they must leave before the search for 'e' below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // -0 compares equal to 0; only the sign bit tells them apart.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Shortest round-trip digits in scientific form, then laid out as
  // FormatFloat's comment (formatx.h) says.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  auto epos = s.find('e');
  // The exponent always follows in scientific form, and stoi accepts its plus sign: 123.456
  // arrives as 1.23456e+02, giving exponent 2 and digits 123456.
  int exp = std::stoi(s.substr(epos + 1));
  std::string digits = s.substr(0, epos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string res;
  if (exp < -4 || exp >= 21) {
    res = digits.substr(0, 1);
    if (digits.size() > 1) res += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    res += eb;
  } else if (exp < 0) {
    // 0.00015 has digits 15 and exponent -4, so three zeros go in after the point.
    res = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    // All digits lie before the point: 1200 has digits 12 and exponent 3, so two zeros are added.
    res = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point goes after exp + 1 digits: 123456 with exponent 2 splits into 123.456.
    res = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return neg ? "-" + res : res;
}

void AppendFloat(std::string& out, double v, const Spec& spec) {
  std::size_t start = out.size();
  switch (spec.verb) {
    case 'v':
    case 'g':
      // Only %g with a precision goes to snprintf; %v ignores precision and keeps the shortest
      // exact form.
      if (spec.verb == 'g' && spec.precision >= 0) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*g", spec.precision, v);
        out += buf;
      } else {
        if (spec.plus && spec.verb == 'g' && v >= 0) out += '+';
        out += FormatFloat(v);
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      // Handled before snprintf, which would write these values in its own spelling, such as nan
      // and inf.
      if (std::isnan(v)) {
        out += "NaN";
        break;
      }
      if (std::isinf(v)) {
        out += v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
        break;
      }
      char fmt[8] = {'%', '.', '*', spec.verb == 'F' ? 'f' : spec.verb, 0};
      // The largest double has 309 digits before the point, so with the default six decimals %f
      // fits well.
      char buf[512];
      std::snprintf(buf, sizeof buf, fmt, spec.precision < 0 ? 6 : spec.precision, v);
      if (spec.plus && v >= 0) out += '+';
      out += buf;
      break;
    }
    default: AppendBadVerb(out, spec, "float64", FormatFloat(v)); return;
  }
  Pad(out, start, spec);
}

void AppendBool(std::string& out, bool v, const Spec& spec) {
  if (spec.verb != 'v' && spec.verb != 't') {
    AppendBadVerb(out, spec, "bool", v ? "true" : "false");
    return;
  }
  std::size_t start = out.size();
  out += v ? "true" : "false";
  Pad(out, start, spec);
}

// A scalar that its own appender has padded already meets the width, so the Pad here adds nothing
// to it.
void AppendJSON(std::string& out, const nlohmann::json& j, const Spec& spec) {
  std::size_t start = out.size();
  AppendJSONImpl(out, j, spec);
  Pad(out, start, spec);
}
void AppendJSON(std::string& out, const nlohmann::ordered_json& j, const Spec& spec) {
  std::size_t start = out.size();
  AppendJSONImpl(out, j, spec);
  Pad(out, start, spec);
}

// Arguments are taken in order, one for each verb other than %%. Each Arg holds a bare pointer, so
// the values must outlive the call.
std::string Vsprintf(std::string_view f, const Arg* args, std::size_t n) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    auto pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Fresh for each verb, so flags and width do not carry over.
    Spec spec;
    // Flags.
    for (; i < f.size(); ++i) {
      // A leading 0 is taken here as a flag, so %05d sets `zero` and leaves 5 for the width.
      char c = f[i];
      if (c == '+')
        spec.plus = true;
      else if (c == '-')
        spec.minus = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == '#')
        spec.sharp = true;
      else if (c == ' ')
        spec.space = true;
      else
        break;
    }
    // Width.
    if (i < f.size() && f[i] == '*') {
      ++i;  // width from arguments is not used by this code base
    } else {
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        // The first digit replaces the -1 that stands for no width: 12 is built as 1, then 1 * 10
        // + 2.
        spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (f[i] - '0');
        ++i;
      }
    }
    // Precision.
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, not the default.
      spec.precision = 0;
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        spec.precision = spec.precision * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = f[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // The scan goes on after this, so the rest of the format is still written.
    if (argi >= n) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    a.append(out, a.value, spec);
  }
  // Leftover arguments are written with a default Spec: format %d with 1 and the text a gives
  // 1%!(EXTRA a).
  if (argi < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      args[k].append(out, args[k].value, Spec{});
    }
    out += ')';
  }
  return out;
}

}  // namespace service::util::formatx
