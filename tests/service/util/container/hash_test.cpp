// The seeded hash, the word-wise comparison, the hex packer and the arena.
#include "service/util/container/hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "service/util/container/arena.h"
#include "service/util/container/hex.h"

namespace service::util::container {
namespace {

TEST(HashBytes, EveryByteAndTheLengthCount) {
  // For every length across the word and block boundaries, changing any
  // one byte, or adding a zero byte, gives another hash; so do other seeds.
  constexpr std::uint64_t kSeed = 0x1234;
  std::set<std::uint64_t> seen;
  std::size_t strings = 0;
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(HashBytes(kSeed, s), HashBytes(kSeed, std::string(s))) << "not a function of the bytes";
    seen.insert(HashBytes(kSeed, s));
    seen.insert(HashBytes(kSeed + 1, s));
    strings += 2;
    for (std::size_t i = 0; i < n; ++i) {
      std::string t = s;
      t[i] ^= 1;
      seen.insert(HashBytes(kSeed, t));
      ++strings;
    }
    seen.insert(HashBytes(kSeed, s + std::string(1, '\0')));
    ++strings;
  }
  EXPECT_EQ(seen.size(), strings);
}

TEST(HashBytes, CombineAndReseedSeparateTheirParts) {
  const std::uint64_t a = HashBytes(1, "a"), b = HashBytes(1, "b");
  EXPECT_NE(Combine(a, b), Combine(b, a));
  EXPECT_NE(HashBytes(Reseed(1, 0), "a"), HashBytes(Reseed(1, 1), "a"));
  EXPECT_NE(HashBytes(Reseed(1, 0), "a"), a);
  EXPECT_NE(RandomSeed(), RandomSeed());
}

TEST(SameBytes, EqualOnlyWhenEveryByteIs) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::string long_text(40, 'x');
  const std::vector<Case> cases = {
      {"", "", true},
      {"a", "a", true},
      {"a", "b", false},
      {"abc", "abcd", false},
      {std::string("ab\0", 3), std::string("ab\1", 3), false},
      {"12345678", "12345678", true},
      {"12345678", "12345679", false},
      {"123456789", "023456789", false},  // the first word
      {long_text, long_text, true},
      {long_text, long_text.substr(0, 39) + "y", false},                         // the last word
      {long_text, "y" + long_text.substr(1), false},                             // the first
      {long_text, long_text.substr(0, 20) + "y" + long_text.substr(21), false},  // inside
  };
  for (const auto& c : cases) EXPECT_EQ(SameBytes(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Hex, PacksLowerCaseDigitsOnlyAndUnpacksThemBack) {
  // Every byte value round-trips.
  for (int hi = 0; hi < 256; hi += 4) {
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(hi), static_cast<std::uint8_t>(hi + 1),
                             static_cast<std::uint8_t>(hi + 2), static_cast<std::uint8_t>(hi + 3)};
    char text[8];
    UnpackHex(bytes, 4, text);
    std::uint8_t back[4] = {};
    ASSERT_TRUE(PackHex8(text, back)) << std::string(text, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 4), std::string(reinterpret_cast<char*>(bytes), 4));
  }
  std::uint8_t out[4] = {};
  EXPECT_FALSE(PackHex8("09afAF00", out));
  ASSERT_TRUE(PackHex8("0123abcd", out));
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[3], 0xcd);
  // Each position refuses what is next to a digit's range, and upper case.
  for (char bad : {'/', ':', '`', 'g', 'A', 'F', '\0', ' ', '\x80', '\xff'}) {
    for (int at = 0; at < 8; ++at) {
      std::string s = "01234567";
      s[at] = bad;
      std::uint8_t o[4] = {1, 2, 3, 4};
      EXPECT_FALSE(PackHex8(s.data(), o)) << "position " << at << " char " << int(bad);
      EXPECT_EQ(o[0], 1) << "written though refused";
    }
  }
}

TEST(ByteArena, PiecesStayWhereTheyAreAcrossBlocks) {
  ByteArena arena;
  std::vector<std::pair<std::uint32_t, std::string>> kept;
  // Pieces of growing sizes fill several blocks; none is split.
  for (int i = 0; i < 3000; ++i) {
    std::string s(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    s += std::to_string(i);
    std::uint32_t h;
    ASSERT_TRUE(arena.Put(s, h));
    kept.emplace_back(h, s);
    ASSERT_EQ(arena.View(h, s.size()), s);
  }
  for (const auto& [h, s] : kept) ASSERT_EQ(arena.View(h, s.size()), s);
  EXPECT_GE(arena.MemoryBytes(), 3 * ByteArena::kBlockSize);
  // The edges: an empty piece first, a whole block, one byte more.
  ByteArena edges;
  std::uint32_t h;
  EXPECT_TRUE(edges.Put("", h));
  const std::string whole(ByteArena::kMaxPiece, 'z');
  ASSERT_TRUE(edges.Put(whole, h));
  EXPECT_EQ(edges.View(h, whole.size()), whole);
  EXPECT_FALSE(edges.Put(whole + "z", h));
}

}  // namespace
}  // namespace service::util::container
