// A byte string kept as a key of 12 bytes and a form byte, so that a table
// slot holds its key itself and a look-up compares two or three words:
//   - 24 lower-case hexadecimal digits, packed two to a byte (kHex);
//   - up to 12 bytes as they are, the length in the form (kShort);
//   - longer strings in a ByteArena: the handle in bytes 0-3, the length in
//     4-5 and a fingerprint of the string's hash in 6-11 (kLong).
// Form 0 is no key at all (an empty slot) and form 1 is free for a table's
// own use (a removed slot): no key has either.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "service/util/container/arena.h"
#include "service/util/container/hash.h"
#include "service/util/container/hex.h"

namespace service::util::container {

struct CompactKey {
  static constexpr std::size_t kBytes = 12;
  // Longest string a key takes (the length has 16 bits; the arena's blocks
  // are longer).
  static constexpr std::size_t kMaxLength = 0xFFFF;
  enum Form : std::uint8_t {
    kNone = 0,
    kFree = 1,  // not a key; left to the table that holds keys
    kLong = 0x20,
    kShort = 0x40,  // | the length
    kHex = 0x80,
  };

  std::uint8_t bytes[kBytes];
  std::uint8_t form;

  bool IsKey() const { return form >= kLong; }
};
static_assert(sizeof(CompactKey) == 13 && alignof(CompactKey) == 1);

// A string's key and hash, made before a table is searched (no arena is
// touched): a long string's key has no handle yet (StoreLong gives it one).
struct KeyProbe {
  CompactKey key;
  std::uint64_t hash;
};

// The probe of `s` under `seed`. A string longer than CompactKey::kMaxLength
// has a probe that matches no stored key (none is stored).
[[gnu::always_inline]] inline KeyProbe ProbeOf(std::uint64_t seed, std::string_view s) {
  KeyProbe p;
  std::memset(p.key.bytes, 0, sizeof p.key.bytes);
  if (s.size() == 2 * CompactKey::kBytes && PackHex8(s.data(), p.key.bytes) &&
      PackHex8(s.data() + 8, p.key.bytes + 4) && PackHex8(s.data() + 16, p.key.bytes + 8)) {
    p.key.form = CompactKey::kHex;
    p.hash = HashTwelve(seed, p.key.bytes, p.key.form);
  } else if (s.size() <= CompactKey::kBytes) {
    // A failed packing may have written the first words.
    std::memset(p.key.bytes, 0, sizeof p.key.bytes);
    if (!s.empty()) std::memcpy(p.key.bytes, s.data(), s.size());
    p.key.form = static_cast<std::uint8_t>(CompactKey::kShort | s.size());
    p.hash = HashTwelve(seed, p.key.bytes, p.key.form);
  } else {
    std::memset(p.key.bytes, 0, sizeof p.key.bytes);
    p.key.form = CompactKey::kLong;
    p.hash = HashBytes(Reseed(seed, 6), s);
    const auto len = static_cast<std::uint16_t>(std::min(s.size(), CompactKey::kMaxLength));
    const std::uint64_t print = p.hash >> 16;
    std::memcpy(p.key.bytes + 4, &len, 2);
    std::memcpy(p.key.bytes + 6, &print, 6);
  }
  return p;
}

// The length of a long key's string.
inline std::size_t LongLength(const CompactKey& k) {
  std::uint16_t len;
  std::memcpy(&len, k.bytes + 4, sizeof len);
  return len;
}
inline std::uint32_t LongHandle(const CompactKey& k) {
  std::uint32_t h;
  std::memcpy(&h, k.bytes, sizeof h);
  return h;
}

// Keeps the string of a long key in `arena` and writes its handle into the
// key; other keys need nothing. False when the arena cannot take it or the
// string is longer than CompactKey::kMaxLength.
inline bool StoreLong(CompactKey& k, std::string_view s, ByteArena& arena) {
  if (k.form != CompactKey::kLong) return true;
  if (s.size() > CompactKey::kMaxLength) return false;
  std::uint32_t handle;
  if (!arena.Put(s, handle)) return false;
  std::memcpy(k.bytes, &handle, sizeof handle);
  return true;
}

// Whether the stored key `k` is the string `s` whose probe is `p`.
[[gnu::always_inline]] inline bool SameKey(const CompactKey& k, const KeyProbe& p, std::string_view s,
                                           const ByteArena& arena) {
  if (k.form != p.key.form) return false;
  if (k.form != CompactKey::kLong)
    return LoadBytes(k.bytes, 8) == LoadBytes(p.key.bytes, 8) &&
           LoadBytes(k.bytes + 8, 4) == LoadBytes(p.key.bytes + 8, 4);
  return LoadBytes(k.bytes + 4, 8) == LoadBytes(p.key.bytes + 4, 8) && s.size() == LongLength(k) &&
         std::memcmp(arena.At(LongHandle(k)), s.data(), s.size()) == 0;
}

// The hash of a stored key, equal to its probe's.
inline std::uint64_t HashOf(std::uint64_t seed, const CompactKey& k, const ByteArena& arena) {
  if (k.form == CompactKey::kLong) return HashBytes(Reseed(seed, 6), arena.View(LongHandle(k), LongLength(k)));
  return HashTwelve(seed, k.bytes, k.form);
}

// The string of a stored key, byte for byte as it was given.
inline std::string TextOf(const CompactKey& k, const ByteArena& arena) {
  if (k.form == CompactKey::kHex) {
    std::string s(2 * CompactKey::kBytes, '0');
    UnpackHex(k.bytes, CompactKey::kBytes, s.data());
    return s;
  }
  if (k.form & CompactKey::kShort)
    return std::string(reinterpret_cast<const char*>(k.bytes), k.form & (CompactKey::kShort - 1));
  return std::string(arena.View(LongHandle(k), LongLength(k)));
}

}  // namespace service::util::container
