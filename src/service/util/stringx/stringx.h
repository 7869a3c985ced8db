#pragma once

// ASCII case folding for names, keys and protocol words. Only the letters
// A-Z and a-z are folded; every other byte (UTF-8 included) stays as it is,
// whatever the process locale. And the UTF-8 encoding of a code point, and
// the bounded quoting of outside texts in log lines.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace service::util::stringx {

constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether a and b are equal when ASCII letters are compared without case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLower(x) == ToLower(y); });
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

// Appends the UTF-8 encoding of `cp`: 1 byte below 0x80, 2 below 0x800, 3
// below 0x10000, 4 otherwise. No check: a value past 0x10FFFF keeps the
// 4-byte pattern, its lead byte 0xF0 with bits 18 to 21 of the value, the
// other three bytes bits 0 to 17.
inline void AppendUTF8(std::string& out, std::uint64_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// How much of an outside text (a message body, a topic level, a literal) a
// log line or an error quotes.
inline constexpr std::size_t kQuoteLimit = 256;

// `s` when it has at most `limit` bytes; otherwise its first bytes up to
// `limit`, cut back to the start of a UTF-8 character, then "...(N bytes)"
// with the whole length. A text from outside can then cost a log line no
// more than a bounded number of bytes, however long it is.
inline std::string Clip(std::string_view s, std::size_t limit = kQuoteLimit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t cut = limit;
  // Back over continuation bytes (10xxxxxx) to the character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "...(";
  out += std::to_string(s.size());
  out += " bytes)";
  return out;
}

}  // namespace service::util::stringx
