// Lower-case hexadecimal digits packed two to a byte, eight at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace service::util::container {

// Eight characters that are all 0-9 or a-f, as four bytes (the first
// character in the high half of the first byte); false, and `out` left
// alone, when any is not. Upper-case digits are not taken, so a packed
// string unpacks to the very same text.
//
// Eight bytes at a time: each byte's range is tested in its own high bit,
// which no sum below carries out of as long as every byte is below 0x80.
static_assert(std::endian::native == std::endian::little);
[[gnu::always_inline]] inline bool PackHex8(const char* p, std::uint8_t* out) {
  constexpr std::uint64_t k01 = 0x0101010101010101ULL;
  constexpr std::uint64_t k80 = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if (x & k80) return false;
  const auto at_least = [x](std::uint64_t lo) { return (x + k01 * (0x80 - lo)) & k80; };
  const auto at_most = [x](std::uint64_t hi) { return ~(x + k01 * (0x7F - hi)) & k80; };
  const std::uint64_t digit = at_least('0') & at_most('9');
  const std::uint64_t lower = at_least('a') & at_most('f');
  if ((digit | lower) != k80) return false;
  std::uint64_t n = (x & 0x0F0F0F0F0F0F0F0FULL) + (lower >> 7) * 9;
  n = ((n << 4) | (n >> 8)) & 0x00FF00FF00FF00FFULL;
  n = (n | (n >> 8)) & 0x0000FFFF0000FFFFULL;
  n = (n | (n >> 16)) & 0xFFFFFFFFULL;
  const auto packed = static_cast<std::uint32_t>(n);
  std::memcpy(out, &packed, sizeof packed);
  return true;
}

// The `n` bytes at `in` as 2n lower-case digits at `out`.
inline void UnpackHex(const std::uint8_t* in, std::size_t n, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t k = 0; k < n; ++k) {
    out[2 * k] = kDigits[in[k] >> 4];
    out[2 * k + 1] = kDigits[in[k] & 0x0F];
  }
}

}  // namespace service::util::container
