// Byte strings kept one after another in blocks of 64 KiB, each found again
// by a 32-bit handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace service::util::container {

// Strings are only added, never freed one by one: the arena holds its
// blocks until it goes. A handle stays valid, and the bytes it names stay
// where they are, for the arena's lifetime. A string is never split across
// blocks, so the room a block has left when the next string does not fit
// stays unused.
class ByteArena {
 public:
  static constexpr std::uint32_t kBlockBits = 16;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
  // Strings up to this length are taken.
  static constexpr std::size_t kMaxPiece = kBlockSize;
  // Blocks at most: handles are block and offset in 32 bits.
  static constexpr std::size_t kMaxBlocks = std::size_t{1} << (32 - kBlockBits);

  // A copy of `s` (at most kMaxPiece bytes): its handle, or false when the
  // arena is full or `s` too long.
  bool Put(std::string_view s, std::uint32_t& handle) {
    if (s.size() > kMaxPiece) return false;
    if (blocks_.empty() || used_ + s.size() > kBlockSize) {
      if (blocks_.size() >= kMaxBlocks) return false;
      blocks_.push_back(std::make_unique<char[]>(kBlockSize));
      used_ = 0;
    }
    handle = static_cast<std::uint32_t>(((blocks_.size() - 1) << kBlockBits) | used_);
    if (!s.empty()) std::memcpy(blocks_.back().get() + used_, s.data(), s.size());
    used_ += s.size();
    return true;
  }
  // The first byte of the string of `handle`; its length is the caller's
  // to keep.
  const char* At(std::uint32_t handle) const {
    return blocks_[handle >> kBlockBits].get() + (handle & (kBlockSize - 1));
  }
  std::string_view View(std::uint32_t handle, std::size_t length) const { return {At(handle), length}; }

  // Bytes held on the heap.
  std::size_t MemoryBytes() const { return blocks_.capacity() * sizeof(void*) + blocks_.size() * kBlockSize; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = kBlockSize;  // in the last block; full before the first
};

}  // namespace service::util::container
