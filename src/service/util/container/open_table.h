// An open-addressing hash table with linear probing whose slots are the
// caller's records, found by position.
//
// The table knows nothing of keys: a look-up gives it a hash and a test of
// a slot, so that a record holds its key in whatever form suits it and
// finding it reads one slot in the common case. Positions are 32-bit and
// stay put until the table is rebuilt (a growth, or a clean-up of removed
// slots), which renumbers every record and tells the caller how.
//
// Slot is a trivially copyable record; Policy says which slots hold no
// record:
//   static bool IsEmpty(const Slot&)      // true for Slot{}: never used
//   static bool IsFree(const Slot&)       // removed: skipped by look-ups
//   static void MakeFree(Slot&)           // marks a slot removed
// Removed slots are reused by insertions and count toward the load until a
// rebuild drops them. The table is rebuilt before live and removed slots
// together would fill more than seven eighths of it: at twice the size when
// the live ones alone fill more than seven sixteenths, else at the same
// size. Not thread-safe: the caller guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

namespace service::util::container {

template <class Slot, class Policy>
class OpenTable {
  static_assert(std::is_trivially_copyable_v<Slot>);

 public:
  // No position.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // Records at most (positions are 32-bit, kNone excluded).
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 31;

  // Where a look-up ended: the record's position, or the slot a new record
  // with that hash goes to (a removed slot on its chain, else the empty
  // slot that ends the chain).
  struct Spot {
    std::uint32_t pos;
    bool found;
  };

  // `capacity`: slots at first, rounded up to a power of two (at least 8).
  explicit OpenTable(std::size_t capacity = 1024) : slots_(RoundUp(capacity), Slot{}) {}

  // The record for which `match(slot)` holds among those of `hash`, or
  // where it would go. `match` sees live records only.
  template <class Match>
  [[gnu::always_inline]] Spot Locate(std::uint64_t hash, Match&& match) const {
    const std::size_t mask = slots_.size() - 1;
    std::uint32_t free = kNone;
    for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
      const Slot& s = slots_[pos];
      if (Policy::IsEmpty(s)) return {free != kNone ? free : static_cast<std::uint32_t>(pos), false};
      if (Policy::IsFree(s)) {
        if (free == kNone) free = static_cast<std::uint32_t>(pos);
      } else if (match(s)) {
        return {static_cast<std::uint32_t>(pos), true};
      }
    }
  }
  template <class Match>
  std::uint32_t Find(std::uint64_t hash, Match&& match) const {
    const Spot s = Locate(hash, match);
    return s.found ? s.pos : kNone;
  }

  // Puts `record` (a live one, of hash `hash`) at `spot`, a spot Locate gave
  // for that hash and not found, with no insertion or removal since. Before
  // that, when the table would be too full, rebuilds it: `hash_of(slot)`
  // gives each live record's hash, and `renumber(moved)` is told where each
  // old position went (moved[old] is the new one, kNone for slots that
  // held no record). Returns the record's position; kNone when the table
  // cannot grow.
  template <class HashOf, class Renumber>
  std::uint32_t Insert(Spot spot, const Slot& record, std::uint64_t hash, HashOf&& hash_of, Renumber&& renumber) {
    const bool reuses = Policy::IsFree(slots_[spot.pos]);
    if (!reuses && (live_ + free_ + 1) * 8 > slots_.size() * 7) {
      const std::size_t size = (live_ + 1) * 16 > slots_.size() * 7 ? slots_.size() * 2 : slots_.size();
      if (size > kMaxSlots) return kNone;
      Rebuild(size, hash_of, renumber);
      spot.pos = EmptyFor(hash);
    }
    if (reuses) --free_;
    slots_[spot.pos] = record;
    ++live_;
    return spot.pos;
  }

  // Removes the record at `pos` (a live one). Other positions stay.
  void Erase(std::uint32_t pos) {
    Policy::MakeFree(slots_[pos]);
    --live_;
    ++free_;
  }

  Slot& operator[](std::uint32_t pos) { return slots_[pos]; }
  const Slot& operator[](std::uint32_t pos) const { return slots_[pos]; }

  std::size_t Size() const { return live_; }
  std::size_t Capacity() const { return slots_.size(); }
  // Removed slots not yet dropped by a rebuild.
  std::size_t FreeSlots() const { return free_; }
  std::size_t MemoryBytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  static std::size_t RoundUp(std::size_t n) {
    std::size_t size = 8;
    while (size < n) size *= 2;
    return size;
  }
  std::uint32_t EmptyFor(std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t pos = hash & mask;
    while (!Policy::IsEmpty(slots_[pos])) pos = (pos + 1) & mask;
    return static_cast<std::uint32_t>(pos);
  }
  template <class HashOf, class Renumber>
  void Rebuild(std::size_t size, HashOf& hash_of, Renumber& renumber) {
    std::vector<Slot> old(size, Slot{});
    slots_.swap(old);
    std::vector<std::uint32_t> moved(old.size(), kNone);
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (Policy::IsEmpty(old[i]) || Policy::IsFree(old[i])) continue;
      const std::uint32_t pos = EmptyFor(hash_of(old[i]));
      slots_[pos] = old[i];
      moved[i] = pos;
    }
    free_ = 0;
    renumber(std::span<const std::uint32_t>(moved));
  }

  std::vector<Slot> slots_;
  std::size_t live_ = 0;
  std::size_t free_ = 0;
};

}  // namespace service::util::container
