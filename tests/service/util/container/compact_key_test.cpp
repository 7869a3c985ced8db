// Byte strings as 12-byte keys: each string its own key, back byte for byte.
#include "service/util/container/compact_key.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace service::util::container {
namespace {

std::string LongEndingIn(char c) {
  std::string s(41, 'x');
  s.back() = c;
  return s;
}

TEST(CompactKey, EveryStringIsItsOwnKeyWhateverItsForm) {
  const std::string hex = "0123456789abcdef01234567";
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::uint8_t form;  // kShort: | the length
  };
  const std::vector<Case> cases = {
      {hex, CompactKey::kHex},
      {"ffffffffffffffffffffffff", CompactKey::kHex},
      {"000000000000000000000000", CompactKey::kHex},
      {upper, CompactKey::kLong},                         // looks hex, upper case
      {"0123456789abcdef0123456A", CompactKey::kLong},    // one upper-case digit
      {"0123456789abcdef0123456g", CompactKey::kLong},    // not a digit at the end
      {"g123456789abcdef01234567", CompactKey::kLong},    // nor at the start
      {"0123456789ab/def01234567", CompactKey::kLong},    // nor inside
      {std::string(24, '\0'), CompactKey::kLong},         // zero bytes, not digits
      {hex.substr(0, 23), CompactKey::kLong},             // odd length
      {hex + "8", CompactKey::kLong},                     // 25 digits
      {"", CompactKey::kShort | 0},                       // empty
      {"abc", CompactKey::kShort | 3},                    //
      {std::string("abc\0", 4), CompactKey::kShort | 4},  // differs only in padding
      {"abcdefabcdef", CompactKey::kShort | 12},          // the longest kept as it is
      {"abcdefabcdef0", CompactKey::kLong},               // 13
      {LongEndingIn('1'), CompactKey::kLong},             // long, same length,
      {LongEndingIn('2'), CompactKey::kLong},             //   differing at the end
      {std::string(CompactKey::kMaxLength, 'y'), CompactKey::kLong},
  };
  constexpr std::uint64_t kSeed = 99;
  ByteArena arena;
  std::vector<CompactKey> stored;
  for (const auto& c : cases) {
    KeyProbe p = ProbeOf(kSeed, c.text);
    EXPECT_EQ(p.key.form, c.form) << c.text;
    EXPECT_TRUE(p.key.IsKey());
    ASSERT_TRUE(StoreLong(p.key, c.text, arena));
    EXPECT_EQ(HashOf(kSeed, p.key, arena), p.hash) << "a stored key hashes as its probe: " << c.text;
    EXPECT_EQ(TextOf(p.key, arena), c.text);
    stored.push_back(p.key);
  }
  // Each probe matches its own key and no other.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const KeyProbe p = ProbeOf(kSeed, cases[i].text);
    for (std::size_t j = 0; j < cases.size(); ++j)
      EXPECT_EQ(SameKey(stored[j], p, cases[i].text, arena), i == j) << "#" << i << " against #" << j;
  }
  // Too long to be kept: it matches nothing, and the arena refuses it.
  const std::string too_long(CompactKey::kMaxLength + 1, 'y');
  KeyProbe p = ProbeOf(kSeed, too_long);
  for (const auto& k : stored) EXPECT_FALSE(SameKey(k, p, too_long, arena));
  EXPECT_FALSE(StoreLong(p.key, too_long, arena));
}

}  // namespace
}  // namespace service::util::container
