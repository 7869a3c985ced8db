// Seeded hashing of byte strings for the package's tables.
//
// The hashes are built from products of 64 by 64 bits folded to 64: a
// product spreads every input bit over the result, and products of separate
// words do not wait for each other, so a string of a few dozen bytes costs a
// handful of multiplications that run side by side. A table seeds them with
// RandomSeed() so that keys cannot be picked to fall on one chain. They are
// not cryptographic and not stable across processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace service::util::container {

// The bytes at `p` as a little-endian word of `n` bytes (n <= 8).
inline std::uint64_t LoadBytes(const void* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}
inline std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t Load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The 128-bit product of `a` and `b`, its halves folded together.
inline std::uint64_t Fold(std::uint64_t a, std::uint64_t b) {
  __extension__ using Wide = unsigned __int128;
  const Wide p = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

namespace internal {
inline constexpr std::uint64_t kSalt[] = {0xA0761D6478BD642FULL, 0xE7037ED1A0B428DBULL, 0x8EBC6AF09C88C6E3ULL,
                                          0x589965CC75374CC3ULL, 0x1D8E4E27C47D124FULL, 0x9E3779B97F4A7C15ULL,
                                          0xD6E8FEB86659FD93ULL, 0xCA5A826395121157ULL};
}  // namespace internal

// The hash of any byte string under `seed`. Up to 32 bytes are read as four
// words, the last ones overlapping the first when the string is shorter;
// the length goes in as well, so two strings give the same words only when
// they are the same.
inline std::uint64_t HashBytes(std::uint64_t seed, std::string_view s) {
  using internal::kSalt;
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t h = seed ^ Fold(n ^ kSalt[0], kSalt[1]);
  for (; n > 32; p += 32, n -= 32)
    h = Fold(Load8(p) ^ kSalt[2] ^ h, Load8(p + 8) ^ kSalt[3]) ^ Fold(Load8(p + 16) ^ kSalt[4], Load8(p + 24) ^ h);
  std::uint64_t w[4] = {0, 0, 0, 0};
  if (n > 16) {
    w[0] = Load8(p), w[1] = Load8(p + 8), w[2] = Load8(p + n - 16), w[3] = Load8(p + n - 8);
  } else if (n >= 8) {
    w[0] = Load8(p), w[1] = Load8(p + n - 8);
  } else if (n >= 4) {
    w[0] = Load4(p), w[1] = Load4(p + n - 4);
  } else if (n > 0) {
    const auto b = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    w[0] = b(0) << 16 | b(n >> 1) << 8 | b(n - 1);
  }
  return Fold(w[0] ^ kSalt[2] ^ h, w[1] ^ kSalt[3]) ^ Fold(w[2] ^ kSalt[4], w[3] ^ kSalt[5] ^ h);
}

// The hash of 12 bytes and a tag byte under `seed`.
inline std::uint64_t HashTwelve(std::uint64_t seed, const std::uint8_t* bytes, std::uint8_t tag) {
  using internal::kSalt;
  const char* k = reinterpret_cast<const char*>(bytes);
  return Fold(Load8(k) ^ kSalt[6] ^ seed, (Load4(k + 8) | std::uint64_t{tag} << 32) ^ kSalt[7]);
}

// One hash of two: the hash of a pair whose parts hash to `a` and `b`
// (the order counts).
inline std::uint64_t Combine(std::uint64_t a, std::uint64_t b) {
  return Fold(a ^ internal::kSalt[0], b ^ internal::kSalt[5]);
}

// A seed derived from `seed` for a second, independent family of hashes.
inline std::uint64_t Reseed(std::uint64_t seed, unsigned which) { return seed ^ internal::kSalt[(which + 1) & 7]; }

// Equal byte strings, compared a word at a time where the library would
// make a call.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (Load8(a.data() + i) != Load8(b.data() + i)) return false;
  return Load8(a.data() + n - 8) == Load8(b.data() + n - 8);
}

// A seed from the system's random source.
std::uint64_t RandomSeed();

}  // namespace service::util::container
