/*
 * Turns JSON text into values and back, and decodes values into typed record members. Writing goes
 * through one recursive template, which the marshal functions and Encoder call with a prefix and
 * an indent. Reading goes through Reader, a cursor over the text that checks syntax and builds a
 * Value only when asked; its first error stays and moves the cursor to the end, so later calls
 * stop. The decode functions convert one Value to one C++ type, and RecordDecoder applies them
 * member by member until one fails. Decoder cuts a stream into the texts of single values by
 * tracking strings and brackets.
 */
#include "service/util/json/json.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"
#include "service/util/stringx/stringx.h"

namespace service::util::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  uint32_t cp;
  // Needs i < s.size(). The lead byte gives the length and the first bits of the code point, and
  // each continuation byte adds six more: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC. A
  // stray continuation byte (0x80 to 0xBF) matches no lead pattern and yields 0.
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test also keeps the loop below
  // from reading past the end.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms (C0 80 would decode to 0), values above 0x10FFFF and surrogate halves are
  // refused although their bits follow the pattern.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// A number in its shortest text that reads back as the same double: in
// fixed notation when it is 0 or 1e-6 <= |d| < 1e21, otherwise with an
// exponent, a negative one of one digit written without its leading zero
// (1e+21, 1e-7, 1.5e-10).
void AppendNumber(std::string& out, double d) {
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = formatx::FormatFloat(d);
    const std::size_t n = s.size();
    // Only a one-digit negative exponent matches: in "1e-07" the four bytes from the end are
    // "e-07", so the 0 goes and "1e-7" is left. In "1e-10" the byte after the minus sign is 1, so
    // the text stays as it is.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
  } else {
    // This branch holds only 0 and magnitudes from 1e-6 up to 1e21, so the shortest fixed text is
    // a few dozen bytes at most and to_chars cannot run out of room.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

// J is Value or Ordered; both share this code and differ only in how their objects iterate. Text
// is appended to out as the walk goes, so after an error out holds a partial document, which
// MarshalIndent drops by returning the error instead.
template <class J>
Status Write(std::string& out, const J& v, std::string_view prefix, std::string_view indent, int depth) {
  // Either string being non-empty selects the multi-line form. With both empty there are no line
  // breaks, and the colon after a key has no space.
  const bool pretty = !indent.empty() || !prefix.empty();
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case T::number_float: {
      double d = v.template get<double>();
      // JSON has no spelling for NaN or the infinities, so one such number anywhere fails the
      // whole document.
      if (!std::isfinite(d)) return errors::Fail("json: unsupported value: " + formatx::FormatFloat(d));
      AppendNumber(out, d);
      break;
    }
    case T::string: AppendQuoted(out, v.template get_ref<const std::string&>()); break;
    case T::array: {
      // Only containers count towards the limit. The check bounds the recursion, and the reader
      // applies the same kMaxDepth to what it parses.
      if (depth >= kMaxDepth) return errors::Fail("json: exceeded max depth");
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, prefix, indent, depth + 1);
        STATUS_RETURN_IF_ERROR(Write(out, e, prefix, indent, depth + 1));
      }
      // An empty array skips this line break and so prints as [] even in the multi-line form;
      // empty objects below do the same and print as {}.
      if (pretty && !v.empty()) Newline(out, prefix, indent, depth);
      out += ']';
      break;
    }
    case T::object: {
      if (depth >= kMaxDepth) return errors::Fail("json: exceeded max depth");
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, prefix, indent, depth + 1);
        AppendQuoted(out, it.key());
        out += pretty ? ": " : ":";
        STATUS_RETURN_IF_ERROR(Write(out, it.value(), prefix, indent, depth + 1));
      }
      if (pretty && !v.empty()) Newline(out, prefix, indent, depth);
      out += '}';
      break;
    }
    case T::binary: return errors::Fail("json: unsupported type: binary");
    case T::discarded: return errors::Fail("json: unsupported value: discarded");
  }
  return {};
}

// A character as syntax errors quote it: 'x' for printable ASCII ('\'' and
// '"' for the quotes), '\n', '\r', '\t', '\x01' style for the other
// control bytes, DEL and a byte that starts no valid UTF-8 character, or
// the whole character when it is valid UTF-8.
std::string QuoteChar(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0x80) {
    switch (c) {
      case '\n': return "'\\n'";
      case '\r': return "'\\r'";
      case '\t': return "'\\t'";
      default: {
        std::string r = "'\\x";
        r += kHex[c >> 4];
        r += kHex[c & 15];
        return r + "'";
      }
    }
  }
  // Bytes from 0x80 up: a valid sequence is quoted whole, so the message itself stays valid UTF-8,
  // while a broken one shows only its first byte in hexadecimal.
  std::size_t n = Utf8Len(s, i);
  if (n == 0) {
    std::string r = "'\\x";
    r += kHex[c >> 4];
    r += kHex[c & 15];
    return r + "'";
  }
  return "'" + std::string(s.substr(i, n)) + "'";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a run a string copies as they are: '"', '\\', control
// bytes and the bytes of multi-byte sequences.
struct StopTable {
  bool stop[256];
  // Filled at compile time and indexed by unsigned byte value, so callers must cast from char
  // first: a negative char would index outside the table. DEL (0x7F) is not a stop byte.
  constexpr StopTable() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  }
};
constexpr StopTable kStop;

// Returns the index of the first stop byte at or after i, or s.size() when there is none. The
// result equals i when the byte at i already stops the run.
std::size_t PlainRun(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
  while (i < n && !kStop.stop[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// The value 0 to 15 of a hexadecimal digit in either case, or -1 for another character, which
// read_hex turns into a syntax error.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strtod in the C locale, for the rare literals from_chars reports out of
// range: it tells overflow (infinite result) from underflow (0 or subnormal).
double StrtodC(const std::string& s) {
  // Created once, on the first call, and kept for the life of the process. Passing it explicitly
  // keeps the decimal point a '.' whatever locale the program has set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t j = i;
    while (j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8Len(s, i);
    // Moves on by a single byte, so each byte that starts no valid sequence gives its own
    // replacement escape, and a valid character right after it is still recognised.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript parsers: written as \u2028 and
    // \u2029.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// An empty prefix and indent select the compact form in Write.
Result<std::string> Marshal(const Value& v) { return MarshalIndent(v, "", ""); }
Result<std::string> Marshal(const Ordered& v) { return MarshalIndent(v, "", ""); }

Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  STATUS_RETURN_IF_ERROR(Write(out, v, prefix, indent, 0));
  return out;
}
Result<std::string> MarshalIndent(const Ordered& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  STATUS_RETURN_IF_ERROR(Write(out, v, prefix, indent, 0));
  return out;
}

// ---------------------------------------------------------------------------
// Reader

void Reader::SkipSpace() noexcept {
  // Compact JSON has no white space between tokens: one test then.
  if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
  // Other control bytes are not JSON white space: the loop stops on them, and the caller then
  // reports them as invalid characters.
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// The first error wins, and an empty error_ means that there is none, so text must not be empty.
// The result is false in each case, which lets callers write "return Fail(...)".
bool Reader::Fail(std::string text) {
  if (error_.empty()) error_ = std::move(text);
  // With the cursor at the end, code that still runs finds no more input to read.
  pos_ = text_.size();
  return false;
}

// Reports the character at pos_, so callers first move the cursor onto the offending byte. At the
// end of the text there is no character to quote, and the end-of-input message replaces the
// context.
bool Reader::FailChar(std::string_view context) {
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  return Fail("invalid character " + QuoteChar(text_, pos_) + " " + std::string(context));
}

bool Reader::ParseLiteral(std::string_view word) {
  // The first letter was checked by the caller.
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ + k >= text_.size()) {
      pos_ = text_.size();
      return Fail("unexpected end of JSON input");
    }
    if (text_[pos_ + k] != word[k]) {
      // Puts the cursor on the byte that differs: "trux" gives "invalid character 'x' in literal
      // true (expecting 'e')". What follows a complete word is left to the caller, so "truex"
      // fails only at its 'x'.
      pos_ += k;
      return FailChar("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
    }
  }
  pos_ += word.size();
  return true;
}

// Reads from the opening quote to just past the closing one. With build false the same checks run
// but out is not touched, which is how skipped strings are still validated.
bool Reader::ParseString(std::string& out, bool build) {
  // text_[pos_] == '"'
  ++pos_;
  if (build) out.clear();
  while (true) {
    // Alternates between copying a plain run in one go and handling the one byte that ended it:
    // the closing quote, a control byte, a non-ASCII sequence or a backslash.
    std::size_t j = PlainRun(text_, pos_);
    if (build) out.append(text_.data() + pos_, j - pos_);
    pos_ = j;
    if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return FailChar("in string literal");
    if (c >= 0x80) {
      std::size_t n = Utf8Len(text_, pos_);
      // Invalid UTF-8 is not a syntax error: each bad byte becomes U+FFFD, so a built string holds
      // valid UTF-8 even when the input does not.
      if (n == 0) {
        if (build) out += kReplacement;
        ++pos_;
      } else {
        if (build) out.append(text_.data() + pos_, n);
        pos_ += n;
      }
      continue;
    }
    // Backslash escape.
    ++pos_;
    if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
    char e = text_[pos_];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return FailChar("in string escape code");
    }
    if (simple != 0) {
      if (build) out += simple;
      ++pos_;
      continue;
    }
    // Expects pos_ on the 'u' and leaves it just past the fourth digit. The cursor advances before
    // each read, so on a bad digit FailChar quotes that digit.
    auto read_hex = [&](uint32_t& cp) {
      cp = 0;
      for (int k = 0; k < 4; ++k) {
        ++pos_;
        if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
        int h = HexVal(text_[pos_]);
        if (h < 0) return FailChar("in \\u hexadecimal character escape");
        cp = (cp << 4) | static_cast<uint32_t>(h);
      }
      ++pos_;
      return true;
    };
    uint32_t cp;
    if (!read_hex(cp)) return false;
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate pairs with a directly following \uDC00-\uDFFF.
      if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
        std::size_t save = pos_;
        ++pos_;
        uint32_t lo;
        if (!read_hex(lo)) return false;
        if (lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else {
          pos_ = save;  // the second escape stands on its own
          cp = 0xFFFD;
        }
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (build) stringx::AppendUTF8(out, cp);
  }
}

// Avoids a copy for strings that are plain ASCII without escapes: the view then points into the
// input text. Otherwise it points into scratch and holds only until scratch is next changed.
bool Reader::ParseStringView(std::string_view& view, std::string& scratch) {
  // text_[pos_] == '"'
  const std::size_t begin = pos_ + 1;
  const std::size_t end = PlainRun(text_, begin);
  if (end < text_.size() && text_[end] == '"') {
    view = text_.substr(begin, end - begin);
    pos_ = end + 1;
    return true;
  }
  // pos_ has not moved yet, so ParseString starts again at the opening quote and also reports the
  // errors of a string that is malformed.
  if (!ParseString(scratch, true)) return false;
  view = scratch;
  return true;
}

// Walks the literal once to check its grammar while gathering the digits, then picks the cheapest
// conversion that is still correct: integer, one floating-point operation, or the full conversion.
// out is written only when kBuild is true. With exact false, integers become doubles as well.
template <bool kBuild>
bool Reader::ParseNumber(Value* out, bool exact) {
  const std::size_t start = pos_;
  bool integer = true;
  bool negative = false;
  // Up to 19 digits gathered on the way, for the exact shortcut below.
  std::uint64_t mantissa = 0;
  int digits = 0;
  int frac_digits = 0;
  int exponent = 0;
  bool exponent_big = false;
  auto take_digits = [&](bool fraction) {
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      if (digits < 19) mantissa = mantissa * 10 + static_cast<unsigned>(text_[pos_] - '0');
      ++digits;
      if (fraction) ++frac_digits;
      ++pos_;
    }
  };
  // The caller has seen '-' or a digit, so only after a minus sign must a digit be checked for.
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
    if (!IsDigit(text_[pos_])) return FailChar("in numeric literal");
  }
  // A leading zero stands alone in JSON: in "01" the number ends after the 0, and the caller then
  // rejects the '1' as unexpected. The zero counts as a digit but adds nothing to mantissa.
  if (text_[pos_] == '0') {
    ++pos_;
    ++digits;
  } else {
    take_digits(false);
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
    if (!IsDigit(text_[pos_])) return FailChar("after decimal point in numeric literal");
    take_digits(true);
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_negative = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
    if (!IsDigit(text_[pos_])) return FailChar("in exponent of numeric literal");
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      // Stops gathering before the int could overflow: the value has at most six digits, and any
      // digit after that only sets exponent_big. Leading zeros in the exponent do no harm.
      if (exponent < 100000)
        exponent = exponent * 10 + (text_[pos_] - '0');
      else
        exponent_big = true;
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // The sum bounds the power of ten: 12.5e3 has 3 - 1 + 3 = 5 and is below 10^5. A literal such as
  // 1e400 exceeds the bound and goes on to the conversions below, which report the overflow.
  if constexpr (!kBuild) {
    // Skipped values are checked only for overflow: below 10^308 there is none.
    if (!exponent_big && (digits - frac_digits) + exponent <= 308) return true;
  }
  if (exact && integer) {
    if (negative) {
      std::int64_t i;
      auto r = std::from_chars(first, last, i);
      // "-0" stays the double -0, as the untyped reading gives it.
      if (r.ec == std::errc() && r.ptr == last && i != 0) {
        if constexpr (kBuild) *out = i;
        return true;
      }
    } else if (digits < 20) {
      // With fewer than 20 digits mantissa holds the whole number, and 19 nines still fit in 64
      // bits. Signed storage is preferred; unsigned is used only above the int64 maximum, a rule
      // that decode::Int builds on.
      if constexpr (kBuild) {
        if (mantissa <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          *out = static_cast<std::int64_t>(mantissa);
        else
          *out = mantissa;
      }
      return true;
    } else {
      // Twenty digits or more may or may not fit in 64 bits. Those that do not, like negative
      // numbers below the int64 minimum, fall through and are read as a double.
      std::uint64_t u;
      auto r = std::from_chars(first, last, u);
      if (r.ec == std::errc() && r.ptr == last) {
        if constexpr (kBuild) *out = u;
        return true;
      }
    }
  }
  // Up to 15 digits and a power of ten up to 22 are both exact in a double,
  // so one multiplication or division rounds correctly: the same result as
  // the full conversion below.
  const int e10 = exponent - frac_digits;
  if (digits <= 15 && !exponent_big && e10 >= -22 && e10 <= 22) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // 1.25 arrives as mantissa 125 with e10 = -2 and gives 125 / 100; 12.5e3 arrives as 125 with
    // e10 = 3 - 1 = 2 and gives 125 * 100.
    double d = static_cast<double>(mantissa);
    d = e10 < 0 ? d / kPow10[-e10] : d * kPow10[e10];
    if constexpr (kBuild) *out = negative ? -d : d;
    return true;
  }
  double d;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow gives 0 or a subnormal number; only overflow is an error.
    d = StrtodC(std::string(first, last));
    if (std::isinf(d))
      return Fail("json: cannot unmarshal number " + stringx::Clip(std::string_view(first, last)) +
                  " into Go value of type float64");
  } else if (r.ec != std::errc() || r.ptr != last) {
    return Fail("invalid number literal " + stringx::Clip(std::string_view(first, last)));
  }
  if constexpr (kBuild) *out = d;
  return true;
}

// Recursive descent over one value, leaving the cursor just past it. With kBuild false the same
// grammar is checked but nothing is stored, and out is null. depth counts the containers already
// open around this value.
template <bool kBuild>
bool Reader::ParseValue(Value* out, int depth, bool exact) {
  SkipSpace();
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  char c = text_[pos_];
  switch (c) {
    case '{': {
      if (depth >= kMaxDepth) return Fail("exceeded max depth");
      ++pos_;
      if constexpr (kBuild) *out = Value::object();
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      // One key buffer serves the whole object: ParseString clears it before filling it, so it
      // does not matter that try_emplace may have moved its contents away.
      std::string key;
      while (true) {
        SkipSpace();
        if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
        if (text_[pos_] != '"') return FailChar("looking for beginning of object key string");
        if (!ParseString(key, kBuild)) return false;
        SkipSpace();
        if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
        if (text_[pos_] != ':') return FailChar("after object key");
        ++pos_;
        if constexpr (kBuild) {
          // Of duplicate keys the last one wins.
          auto& obj = out->get_ref<Value::object_t&>();
          auto [it, inserted] = obj.try_emplace(std::move(key));
          if (!inserted) it->second = Value();
          if (!ParseValue<true>(&it->second, depth + 1, exact)) return false;
        } else {
          if (!ParseValue<false>(nullptr, depth + 1, exact)) return false;
        }
        SkipSpace();
        if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
        if (text_[pos_] == ',') {
          ++pos_;
          // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is an
          // error at the '}'.
          continue;
        }
        if (text_[pos_] == '}') {
          ++pos_;
          return true;
        }
        return FailChar("after object key:value pair");
      }
    }
    case '[': {
      if (depth >= kMaxDepth) return Fail("exceeded max depth");
      ++pos_;
      if constexpr (kBuild) *out = Value::array();
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      while (true) {
        if constexpr (kBuild) {
          auto& arr = out->get_ref<Value::array_t&>();
          // The new element is parsed in place. The array does not grow while its last element is
          // being read, so the pointer passed down stays valid.
          arr.emplace_back();
          if (!ParseValue<true>(&arr.back(), depth + 1, exact)) return false;
        } else {
          if (!ParseValue<false>(nullptr, depth + 1, exact)) return false;
        }
        SkipSpace();
        if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
        if (text_[pos_] == ',') {
          // The next round parses a value at once, so in [1,] the ']' is reported as an invalid
          // start of a value.
          ++pos_;
          continue;
        }
        if (text_[pos_] == ']') {
          ++pos_;
          return true;
        }
        return FailChar("after array element");
      }
    }
    case '"': {
      if constexpr (kBuild) {
        std::string s;
        if (!ParseString(s, true)) return false;
        *out = std::move(s);
        return true;
      } else {
        std::string unused;
        return ParseString(unused, false);
      }
    }
    case 't':
      if (!ParseLiteral("true")) return false;
      if constexpr (kBuild) *out = true;
      return true;
    case 'f':
      if (!ParseLiteral("false")) return false;
      if constexpr (kBuild) *out = false;
      return true;
    case 'n':
      if (!ParseLiteral("null")) return false;
      if constexpr (kBuild) *out = nullptr;
      return true;
    default:
      if (c == '-' || IsDigit(c)) return ParseNumber<kBuild>(out, exact);
      return FailChar("looking for beginning of value");
  }
}

// Opens an object for member-by-member reading. After it, call NextMember until it returns false,
// and consume the value of each key with a Read call, SkipValue or a nested BeginObject before
// asking for the next key.
bool Reader::BeginObject() {
  if (!ok()) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  if (text_[pos_] != '{') return FailChar("looking for beginning of value");
  if (depth_ >= kMaxDepth) return Fail("exceeded max depth");
  ++pos_;
  ++depth_;
  // One flag serves all nesting levels: the outer NextMember has cleared it before an inner object
  // starts, and the inner one clears it on its first call, so the outer object goes on expecting
  // ',' or '}'.
  first_member_ = true;
  return true;
}

// Returns true with the cursor after the colon, ready for the value. False means either that the
// object has ended or that an error occurred; ok() tells them apart.
bool Reader::NextMember(std::string_view& key) {
  if (!ok() || depth_ == 0) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  // The first member comes without a comma, and only here may '}' directly follow '{'. Later
  // rounds need '}' or a comma, and after a comma a key must follow.
  if (first_member_) {
    first_member_ = false;
    if (text_[pos_] == '}') {
      ++pos_;
      --depth_;
      return false;
    }
  } else {
    if (text_[pos_] == '}') {
      ++pos_;
      --depth_;
      return false;
    }
    if (text_[pos_] != ',') return FailChar("after object key:value pair");
    ++pos_;
    SkipSpace();
    if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  }
  if (text_[pos_] != '"') return FailChar("looking for beginning of object key string");
  // The key may point into key_scratch_, which a later member can overwrite. Callers that keep a
  // key must copy it, as the std::string overload below does.
  if (!ParseStringView(key, key_scratch_)) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  if (text_[pos_] != ':') return FailChar("after object key");
  ++pos_;
  return true;
}

bool Reader::NextMember(std::string& key) {
  std::string_view view;
  if (!NextMember(view)) return false;
  key.assign(view.data(), view.size());
  return true;
}

// Passing depth_ on makes the objects opened by BeginObject count towards the nesting limit of the
// value read here.
bool Reader::ReadValue(Value& out, bool exact_numbers) {
  if (!ok()) return false;
  return ParseValue<true>(&out, depth_, exact_numbers);
}

// Takes only a string: null or any other kind is a syntax error here, not an empty string.
bool Reader::ReadString(std::string& out) {
  if (!ok()) return false;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return FailChar("looking for beginning of value");
  return ParseString(out, true);
}

// Checks the skipped value fully, including its strings and number overflow, but builds nothing.
bool Reader::SkipValue() {
  if (!ok()) return false;
  return ParseValue<false>(nullptr, depth_, false);
}

// The first byte of the next token, without consuming it; only white space is passed over. 0
// stands for both the end of the text and an earlier error.
char Reader::Peek() {
  if (!ok()) return 0;
  SkipSpace();
  return pos_ < text_.size() ? text_[pos_] : 0;
}

// To be called after the top-level value: anything but white space left over is an error, so "1 2"
// fails at the 2.
bool Reader::Finish() {
  if (!ok()) return false;
  SkipSpace();
  if (pos_ < text_.size()) return FailChar("after top-level value");
  return true;
}

namespace {
Result<Value> ParseWith(std::string_view text, bool exact) {
  Reader r(text);
  Value v;
  if (!r.ReadValue(v, exact) || !r.Finish()) return errors::Fail(r.error());
  return v;
}
}  // namespace

// Numbers all become doubles here, so large integers may be rounded. ParseExact keeps those that
// fit as 64-bit integers.
Result<Value> Parse(std::string_view text) { return ParseWith(text, false); }
Result<Value> ParseExact(std::string_view text) { return ParseWith(text, true); }

// An exact match wins; only without one does a scan take the first key that differs merely in
// case. With {"ID":1,"id":2}, looking up "id" finds 2. The pointer refers into obj, so it lasts
// only as long as that member; it is null when obj is no object or has no such key.
const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto jt = obj.begin(); jt != obj.end(); ++jt) {
    if (stringx::EqualFold(jt.key(), key)) return &*jt;
  }
  return nullptr;
}

// Changes integers to doubles in place, at any depth, as an untyped reading would have given them.
// Beyond 2^53 this may round: 9007199254740993 becomes 9007199254740992.
void NumbersToDouble(Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer: v = static_cast<double>(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: v = static_cast<double>(v.get<std::uint64_t>()); break;
    case Value::value_t::object:
      for (auto& [k, e] : v.get_ref<Value::object_t&>()) NumbersToDouble(e);
      break;
    case Value::value_t::array:
      for (auto& e : v.get_ref<Value::array_t&>()) NumbersToDouble(e);
      break;
    default: break;
  }
}

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "binary";
  }
}

// ---------------------------------------------------------------------------
// Typed decoding

std::string Place::Text() const {
  if (record.empty()) return "Go value";
  // The record's name without its package: "entity.DataMessage" and
  // "fields" give "Go struct field DataMessage.fields" (a text the service
  // prints byte for byte).
  std::string_view rec = record;
  // A name without a dot is used whole, as npos would make the prefix length meaningless.
  if (auto dot = rec.rfind('.'); dot != std::string_view::npos) rec.remove_prefix(dot + 1);
  std::string w = "Go struct field ";
  w += rec;
  w += '.';
  w += field;
  return w;
}

namespace decode {
namespace {

std::string NumberText(const Value& v) {
  // Unsigned has to be tested first, because is_number_integer is true for unsigned values as well
  // and the signed read would turn large ones negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return formatx::FormatFloat(v.get<double>());
}

Status NumberError(const Value& v, const Place& where, std::string_view type_name) {
  return errors::Fail("json: cannot unmarshal number " + NumberText(v) + " into " + where.Text() + " of type " +
                      std::string(type_name));
}

}  // namespace

// For a value of the wrong kind; a number of the right kind that does not fit goes through
// NumberError, which prints the number itself.
Status TypeError(const Value& v, const Place& where, std::string_view type_name) {
  return errors::Fail("json: cannot unmarshal " + std::string(KindName(v)) + " into " + where.Text() + " of type " +
                      std::string(type_name));
}

namespace {
// The error of a wrong kind or number, as a Result of any type.
std::unexpected<errors::Error> Refused(Status st) { return std::unexpected(std::move(st).error()); }
}  // namespace

// As in the other scalar conversions here, null gives the zero value of the type and not an error.
Result<std::string> Text(const Value& v, const Place& where) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_null()) return std::string();
  return Refused(TypeError(v, where, "string"));
}

// type_name only feeds the error text, so that Int32 can share this code and still name its own
// type.
Result<std::int64_t> Int(const Value& v, const Place& where, std::string_view type_name) {
  if (v.is_null()) return 0;
  // The reader stores a number as unsigned only above the int64 maximum, so it cannot fit here.
  // The order matters: is_number_integer would accept unsigned values too.
  if (v.is_number_unsigned()) return Refused(NumberError(v, where, type_name));
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // Values read untyped arrive as double; whole ones in range are taken.
    double d = v.get<double>();
    // 5.0 is taken as 5, while 5.5 is refused and not cut down.
    if (auto whole = numberx::TruncateToInt64(d); whole && d == std::trunc(d)) return *whole;
    return Refused(NumberError(v, where, type_name));
  }
  return Refused(TypeError(v, where, type_name));
}

Result<std::uint64_t> Uint(const Value& v, const Place& where, std::string_view type_name) {
  if (v.is_null()) return 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return Refused(NumberError(v, where, type_name));
    return static_cast<std::uint64_t>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The upper bound is 2^64 and exclusive, since the uint64 maximum itself has no exact double.
    // The range is tested before the cast because casting a double outside it is undefined.
    if (d >= 0 && d < 18446744073709551616.0 && d == std::trunc(d)) return static_cast<std::uint64_t>(d);
    return Refused(NumberError(v, where, type_name));
  }
  return Refused(TypeError(v, where, type_name));
}

Result<std::int32_t> Int32(const Value& v, const Place& where) {
  STATUS_TRY(std::int64_t i, Int(v, where, "int32"));
  // Int has ruled out fractions and values beyond 64 bits, so only the narrower range is left to
  // test: 2147483647 passes and 2147483648 is refused.
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
    return Refused(NumberError(v, where, "int32"));
  return static_cast<std::int32_t>(i);
}

Result<std::uint32_t> Uint32(const Value& v, const Place& where) {
  STATUS_TRY(std::uint64_t u, Uint(v, where, "uint32"));
  if (u > std::numeric_limits<std::uint32_t>::max()) return Refused(NumberError(v, where, "uint32"));
  return static_cast<std::uint32_t>(u);
}

Result<double> Number(const Value& v, const Place& where) {
  if (v.is_null()) return 0.0;
  if (v.is_number()) return v.get<double>();
  return Refused(TypeError(v, where, "float64"));
}

Result<bool> Bool(const Value& v, const Place& where) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  return Refused(TypeError(v, where, "bool"));
}

// Copies the value and converts its integers, so the result does not depend on whether the source
// was read exactly or untyped. The overload below takes over the contents of v instead of copying
// them.
Value Any(const Value& v) {
  Value out = v;
  NumbersToDouble(out);
  return out;
}

Value Any(Value&& v) {
  Value out = std::move(v);
  NumbersToDouble(out);
  return out;
}

namespace {
// Null sets out to null, an object fills or extends it, and any other kind is an error raised
// before out is touched.
template <class V>
Status MapImpl(V&& v, Value& out, const Place& where) {
  if (v.is_null()) {
    out = nullptr;
    return {};
  }
  if (!v.is_object()) return TypeError(v, where, "map[string]interface {}");
  // With nothing to keep in out, the whole object is taken at once, which for an rvalue is a move
  // and not a copy.
  if (!out.is_object() || out.empty()) {
    out = std::forward<V>(v);
    NumbersToDouble(out);
    return {};
  }
  // Otherwise the new members are laid over the existing ones: {"a":1,"b":2} with {"b":3} keeps a
  // and replaces b. Only the top level is merged; a nested object replaces the old one whole.
  for (auto it = v.begin(); it != v.end(); ++it) {
    Value e = it.value();
    NumbersToDouble(e);
    out[it.key()] = std::move(e);
  }
  return {};
}

template <class V>
Result<Value> MapOf(V&& v, const Place& where) {
  Value out;
  // out starts as null, so nothing is merged and the object is taken whole.
  STATUS_RETURN_IF_ERROR(MapImpl(std::forward<V>(v), out, where));
  return out;
}
}  // namespace

Result<Value> Map(const Value& v, const Place& where) { return MapOf(v, where); }
Result<Value> Map(Value&& v, const Place& where) { return MapOf(std::move(v), where); }
Status Map(const Value& v, Value& out, const Place& where) { return MapImpl(v, out, where); }
Status Map(Value&& v, Value& out, const Place& where) { return MapImpl(std::move(v), out, where); }

}  // namespace decode

// ---------------------------------------------------------------------------
// RecordDecoder

RecordDecoder::RecordDecoder(const Value& v, std::string_view record) : record_(record) {
  // Keeps a pointer to v, which must outlive the decoder. A null value leaves obj_ unset without
  // an error, so the record's members all stay as they are.
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    // With an empty Place the message speaks of a "Go value", as no field is involved when the
    // record itself has the wrong kind.
    status_ = decode::TypeError(v, Place{}, record);
  }
}

// The common gate of the scalar members: null comes back after an earlier error, for a null
// record, for a missing key and for a null member. The caller then leaves its output alone, so
// defaults set beforehand survive.
const Value* RecordDecoder::Member(std::string_view key) {
  if (!status_ || obj_ == nullptr) return nullptr;
  const Value* m = Find(*obj_, key);
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

RecordDecoder& RecordDecoder::Text(std::string_view key, std::string& out) {
  if (const Value* m = Member(key)) {
    Take(decode::Text(*m, Where(key)), out);
  }
  return *this;
}
RecordDecoder& RecordDecoder::Int(std::string_view key, std::int64_t& out) {
  if (const Value* m = Member(key)) {
    Take(decode::Int(*m, Where(key)), out);
  }
  return *this;
}
RecordDecoder& RecordDecoder::Int(std::string_view key, std::int32_t& out) {
  if (const Value* m = Member(key)) {
    Take(decode::Int32(*m, Where(key)), out);
  }
  return *this;
}
RecordDecoder& RecordDecoder::Uint(std::string_view key, std::uint64_t& out) {
  if (const Value* m = Member(key)) {
    Take(decode::Uint(*m, Where(key)), out);
  }
  return *this;
}
RecordDecoder& RecordDecoder::Uint(std::string_view key, std::uint32_t& out) {
  if (const Value* m = Member(key)) {
    Take(decode::Uint32(*m, Where(key)), out);
  }
  return *this;
}
RecordDecoder& RecordDecoder::Number(std::string_view key, double& out) {
  if (const Value* m = Member(key)) {
    Take(decode::Number(*m, Where(key)), out);
  }
  return *this;
}
RecordDecoder& RecordDecoder::Bool(std::string_view key, bool& out) {
  if (const Value* m = Member(key)) {
    Take(decode::Bool(*m, Where(key)), out);
  }
  return *this;
}
RecordDecoder& RecordDecoder::Any(std::string_view key, Value& out) {
  if (!status_ || obj_ == nullptr) return *this;
  // null is a value like any other for an untyped field.
  if (const Value* m = Find(*obj_, key)) out = decode::Any(*m);
  return *this;
}
// Looks the member up without Member so that an explicit null gets through: it sets out to null,
// whereas a missing key leaves out as it is. An object is merged into the entries that out already
// has.
RecordDecoder& RecordDecoder::Map(std::string_view key, Value& out) {
  if (!status_ || obj_ == nullptr) return *this;
  if (const Value* m = Find(*obj_, key)) {
    if (auto s = decode::Map(*m, out, Where(key)); !s) status_ = std::move(s);
  }
  return *this;
}

// ---------------------------------------------------------------------------
// Streaming

Status Encoder::Write(Result<std::string> text) {
  // The text is complete before anything is written, so a value that cannot be encoded leaves the
  // stream untouched.
  if (!text) return std::unexpected(text.error());
  *out_ << *text << '\n';
  if (!*out_) return errors::Fail("json: write failed");
  return {};
}
Status Encoder::Encode(const Value& v) { return Write(MarshalIndent(v, prefix_, indent_)); }
Status Encoder::Encode(const Ordered& v) { return Write(MarshalIndent(v, prefix_, indent_)); }

// Appends one chunk to buf_ and returns false once nothing more can be read. Earlier bytes do not
// move, so indexes into buf_ stay valid across a call.
bool Decoder::Fill() {
  if (!*in_) return false;
  char chunk[4096];
  in_->read(chunk, sizeof chunk);
  // A read that meets the end of the stream marks it as failed but may still have delivered bytes;
  // gcount keeps them, and the next call stops at the first test.
  auto n = in_->gcount();
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Returns the text of one value and leaves start_ just past it. Bytes already read for later
// values stay in buf_, so the stream may run ahead of what has been returned.
Result<std::string> Decoder::NextText() {
  // Finds where the next value ends by tracking strings and nesting; the
  // value itself is checked by the parser afterwards.
  std::size_t i = start_;
  // Makes buf_[i] readable, fetching chunks as needed; false means that the stream ended before
  // index i.
  auto need = [&]() {
    while (i >= buf_.size()) {
      if (!Fill()) return false;
    }
    return true;
  };
  while (true) {
    if (!need()) {
      // Drops the white space that was consumed. A stream ending between values gives the error
      // text "EOF", which differs from that of a value cut short.
      buf_.erase(0, start_);
      start_ = 0;
      if (buf_.find_first_not_of(" \t\r\n") == std::string::npos) return errors::Fail("EOF");
      return errors::Fail("unexpected end of JSON input");
    }
    char c = buf_[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    break;
  }
  const std::size_t begin = i;
  // A bare number or literal ends at the first byte that cannot belong to it.
  const bool scalar = buf_[begin] != '{' && buf_[begin] != '[' && buf_[begin] != '"';
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  while (true) {
    if (!need()) {
      if (scalar) break;  // a bare number or literal may end with the stream
      // The stream ended inside a string, array or object. The tail is taken out and the buffer
      // emptied, so a further call meets the end of the stream and not the same broken value.
      std::string rest = buf_.substr(begin);
      buf_.clear();
      start_ = 0;
      // Parsing the tail finds an error that comes before the cut: {"a" 1 is reported for its '1'
      // after the key and not just as a sudden end.
      auto bad = Parse(rest);
      if (bad) return errors::Fail("unexpected end of JSON input");
      return errors::Fail(std::move(bad).error());
    }
    char c = buf_[i];
    if (scalar) {
      // The terminating byte is not consumed and is left for the next call. The test i > begin
      // takes the first byte whatever it is, so a stray ',' becomes a text of its own and the scan
      // still advances.
      if (i > begin && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '[' || c == '"' ||
                        c == ',' || c == '}' || c == ']'))
        break;
      ++i;
      continue;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is itself the value and ends here; deeper down it is a key or an
        // element, and the scan goes on.
        if (depth == 0) {
          ++i;
          break;
        }
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Both kinds of bracket share one count, so a mismatched pair such as [} still ends a text.
      // Brackets inside strings do not get here.
      if (--depth <= 0) {
        ++i;
        break;
      }
    }
    ++i;
  }
  std::string text = buf_.substr(begin, i - begin);
  start_ = i;
  // Consumed bytes are dropped only once more than 64 KiB has piled up, so that the rest of the
  // buffer is not shifted after each small value.
  if (start_ > 65536) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  return text;
}

}  // namespace service::util::json
