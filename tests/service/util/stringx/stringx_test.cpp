#include "service/util/stringx/stringx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace service::util::stringx {
namespace {

TEST(StringxTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"RABBIT", "rabbit", true},
      {"aZ09-_", "Az09-_", true},
      {"rabbit", "rabbi", false},
      {"rabbit", "rabbiT ", false},
      {"@", "`", false},  // neighbours of the letter ranges are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: bytes beyond ASCII are compared as they are
      {"状态", "状态", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(StringxTest, ChangeCase) {
  EXPECT_EQ(ToUpper("cluster-Mode_1@`[{"), "CLUSTER-MODE_1@`[{");
  EXPECT_EQ(ToLower("Redis.ADDRS@`[{"), "redis.addrs@`[{");
  EXPECT_EQ(ToUpper("运行\xC3\xA9"), "运行\xC3\xA9");
  EXPECT_EQ(ToLower("\xC3\x89"), "\xC3\x89");
  EXPECT_EQ(ToUpper(""), "");
}

// Each length at both ends of its range, and what a formatter's %c of an
// out-of-range number gives.
TEST(StringxTest, AppendUTF8) {
  struct Case {
    std::uint64_t cp;
    std::string want;
  } cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x72B6, "状"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xF4\x90\x80\x80"},
      {0x3FFFFF, "\xFF\xBF\xBF\xBF"},
      {0x100000000ULL, "\xF0\x80\x80\x80"},  // bits past 21 do not show
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUTF8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << std::hex << c.cp;
  }
}

// Up to the limit a text is quoted whole; beyond it, cut at a character's
// start and followed by its whole length.
TEST(StringxTest, ClipBoundsAQuotedText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::string long_text = std::string(300, 'x');
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd...(5 bytes)"},
      {"ab状态", 4, "ab...(8 bytes)"},  // 状 is 3 bytes from byte 2: not split
      {"abc状态", 6, "abc状...(9 bytes)"},
      {long_text, kQuoteLimit, std::string(256, 'x') + "...(300 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clip(c.text, c.limit), c.want) << c.text;
}

}  // namespace
}  // namespace service::util::stringx
