// A timer wheel of ticks (seconds, say): items are 32-bit handles filed in
// the slot of the tick they are due at, and handed out in tick order as the
// wheel advances.
//
// The wheel reaches Slots ticks ahead of its cursor (the next tick not yet
// handed out). An item due before the cursor is filed at the cursor; one
// due beyond the reach waits in the farthest slot and is handed out early,
// when that comes round: the caller, who knows when the item is really
// due, files it again. Slots wrap round, so tick t and t + Slots share a
// slot, which is why nothing is filed beyond the reach. An item is filed
// as often as Arm is called with it: the caller keeps each in one slot, or
// lets a handed-out duplicate go. Not thread-safe: the caller guards it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace service::util::container {

template <std::size_t Slots>
class TimerWheel {
  static_assert(Slots >= 2 && (Slots & (Slots - 1)) == 0, "a power of two");

 public:
  static constexpr std::int64_t kSlots = static_cast<std::int64_t>(Slots);
  // Items renumbered to this are dropped (OpenTable's kNone).
  static constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();

  bool Started() const { return cursor_ >= 0; }
  // Starts the wheel at tick `now` (not negative) unless it has started.
  void Start(std::int64_t now) {
    if (cursor_ < 0) cursor_ = now;
  }
  // The next tick to be handed out; -1 before the start.
  std::int64_t Cursor() const { return cursor_; }

  // Files `item` at tick `due`, clamped to the wheel's reach; a wheel not
  // yet started starts at `now`.
  void Arm(std::uint32_t item, std::int64_t due, std::int64_t now) {
    Start(now);
    due = std::clamp(due, cursor_, cursor_ + kSlots - 1);
    slots_[static_cast<std::size_t>(due) & (Slots - 1)].push_back(item);
  }

  // Hands out the items of every tick from the cursor up to `now`, tick by
  // tick, through `visit(item, tick)`, and moves the cursor past `now`.
  // After a pause of Slots ticks or more each slot is visited once. What
  // `visit` files again lands at a later tick than the one being handed
  // out. A wheel not yet started starts at `now`.
  template <class Visit>
  void Advance(std::int64_t now, Visit&& visit) {
    Start(now);
    if (now - cursor_ >= kSlots) cursor_ = now - kSlots + 1;
    for (std::int64_t tick = cursor_; tick <= now; ++tick) {
      cursor_ = tick + 1;
      auto& slot = slots_[static_cast<std::size_t>(tick) & (Slots - 1)];
      if (slot.empty()) continue;
      spare_.swap(slot);
      for (std::uint32_t item : spare_) visit(item, tick);
      spare_.clear();
      // The slot keeps its room for the next round.
      if (slot.empty()) slot.swap(spare_);
    }
  }

  // Renames every filed item: `moved[item]` is its new handle; kDropped
  // takes it out.
  void Renumber(std::span<const std::uint32_t> moved) {
    for (auto& slot : slots_) {
      for (auto& item : slot) item = moved[item];
      std::erase(slot, kDropped);
    }
  }

  // Items filed.
  std::size_t Size() const {
    std::size_t n = 0;
    for (const auto& slot : slots_) n += slot.size();
    return n;
  }
  // Bytes held on the heap.
  std::size_t MemoryBytes() const {
    std::size_t bytes = spare_.capacity() * sizeof(std::uint32_t);
    for (const auto& slot : slots_) bytes += slot.capacity() * sizeof(std::uint32_t);
    return bytes;
  }

 private:
  std::array<std::vector<std::uint32_t>, Slots> slots_;
  std::vector<std::uint32_t> spare_;
  std::int64_t cursor_ = -1;
};

}  // namespace service::util::container
