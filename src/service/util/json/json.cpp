#include "service/util/json/json.h"

#include <algorithm>
#include <cmath>

#include "service/util/formatx/formatx.h"

namespace service::util::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

template <class J>
Status Write(std::string& out, const J& v, std::string_view prefix, std::string_view indent, int depth);

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

template <class J>
Status Write(std::string& out, const J& v, std::string_view prefix, std::string_view indent, int depth) {
  const bool pretty = !indent.empty() || !prefix.empty();
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.template get<long long>()); break;
    case T::number_unsigned: out += std::to_string(v.template get<unsigned long long>()); break;
    case T::number_float: {
      double d = v.template get<double>();
      if (!std::isfinite(d)) return errors::Fail("json: unsupported value: " + formatx::FormatFloat(d));
      // Go writes floats without exponent in [1e-6, 1e21).
      double a = std::fabs(d);
      if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        std::string s = formatx::FormatFloat(d);
        // e-07 -> e-7, as Go's encoder cleans the exponent.
        auto e = s.find('e');
        if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
        out += s;
      } else {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        out.append(buf, r.ptr);
      }
      break;
    }
    case T::string: AppendQuoted(out, v.template get_ref<const std::string&>()); break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, prefix, indent, depth + 1);
        STATUS_RETURN_IF_ERROR(Write(out, e, prefix, indent, depth + 1));
      }
      if (pretty && !v.empty()) Newline(out, prefix, indent, depth);
      out += ']';
      break;
    }
    case T::object: {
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

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript parsers; escaped as Go does.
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

namespace {
// Turns every number into double, as untyped decoding does.
struct DoubleNumbers {
  bool operator()(int, nlohmann::json::parse_event_t, Value& parsed) const {
    if (parsed.is_number_integer() || parsed.is_number_unsigned()) parsed = parsed.get<double>();
    return true;
  }
};
}  // namespace

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end(), DoubleNumbers{}, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(std::string("json: ") + e.what());
  }
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto jt = obj.begin(); jt != obj.end(); ++jt) {
    const std::string& k = jt.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &*jt;
  }
  return nullptr;
}

}  // namespace service::util::json
