// The open-addressing table, against std::unordered_map as the model.
#include "service/util/container/open_table.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <unordered_map>
#include <vector>

namespace service::util::container {
namespace {

// Key 0: an empty slot, 1: a removed one.
struct Entry {
  std::uint64_t key;
  std::uint64_t value;
};
struct EntrySlots {
  static bool IsEmpty(const Entry& e) { return e.key == 0; }
  static bool IsFree(const Entry& e) { return e.key == 1; }
  static void MakeFree(Entry& e) { e.key = 1; }
};
using Table = OpenTable<Entry, EntrySlots>;

// A table under a hash of the test's choice, that keeps a list of the
// positions the caller holds (as a timer wheel would) renumbered.
struct Harness {
  std::uint64_t (*hash)(std::uint64_t);
  Table table;
  std::unordered_map<std::uint64_t, std::uint32_t> held;  // key -> position
  std::size_t rebuilds = 0;

  explicit Harness(std::uint64_t (*h)(std::uint64_t), std::size_t capacity = 8) : hash(h), table(capacity) {}

  Table::Spot Locate(std::uint64_t key) const {
    return table.Locate(hash(key), [key](const Entry& e) { return e.key == key; });
  }
  bool Put(std::uint64_t key, std::uint64_t value) {
    const auto spot = Locate(key);
    if (spot.found) {
      table[spot.pos].value = value;
      return false;
    }
    const std::uint32_t pos = table.Insert(
        spot, Entry{key, value}, hash(key), [this](const Entry& e) { return hash(e.key); },
        [this](std::span<const std::uint32_t> moved) {
          ++rebuilds;
          for (auto& [k, p] : held) p = moved[p];
        });
    held[key] = pos;
    return true;
  }
  bool Erase(std::uint64_t key) {
    const auto spot = Locate(key);
    if (!spot.found) return false;
    table.Erase(spot.pos);
    held.erase(key);
    return true;
  }
};

std::uint64_t Spread(std::uint64_t k) { return k * 0x9E3779B97F4A7C15ULL; }
std::uint64_t AllCollide(std::uint64_t) { return 5; }
std::uint64_t FewChains(std::uint64_t k) { return k % 3; }
std::uint64_t Identity(std::uint64_t k) { return k; }

TEST(OpenTable, AgreesWithAMapUnderInsertsUpdatesAndRemovals) {
  // Random work on a small key range, so that removed slots are met and
  // reused, under a good hash, one chain for all, and a few long chains.
  struct Case {
    const char* name;
    std::uint64_t (*hash)(std::uint64_t);
    int keys;
    int steps;
  };
  const Case cases[] = {
      {"spread", Spread, 5000, 200'000},
      {"all collide", AllCollide, 200, 20'000},
      {"few chains", FewChains, 300, 20'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.hash);
    std::unordered_map<std::uint64_t, std::uint64_t> model;
    std::mt19937_64 rng(42);
    for (int step = 0; step < c.steps; ++step) {
      const std::uint64_t key = 2 + rng() % static_cast<std::uint64_t>(c.keys);
      if (rng() % 3 == 0) {
        ASSERT_EQ(h.Erase(key), model.erase(key) == 1) << "step " << step;
      } else {
        ASSERT_EQ(h.Put(key, step), model.find(key) == model.end()) << "step " << step;
        model[key] = static_cast<std::uint64_t>(step);
      }
      ASSERT_EQ(h.table.Size(), model.size());
    }
    for (std::uint64_t key = 2; key < 2 + static_cast<std::uint64_t>(c.keys); ++key) {
      const auto spot = h.Locate(key);
      const auto it = model.find(key);
      ASSERT_EQ(spot.found, it != model.end()) << key;
      if (spot.found) {
        EXPECT_EQ(h.table[spot.pos].value, it->second);
        EXPECT_EQ(h.held.at(key), spot.pos) << "a held position was not renumbered";
      }
    }
    // Never fuller than seven eighths, removed slots included.
    EXPECT_LE((h.table.Size() + h.table.FreeSlots()) * 8, h.table.Capacity() * 7);
  }
}

TEST(OpenTable, GrowsByDoublingAndRenumbersWhatIsHeld) {
  Harness h(Spread, 8);
  EXPECT_EQ(h.table.Capacity(), 8u);
  for (std::uint64_t k = 2; k < 2 + 7; ++k) h.Put(k, k);
  EXPECT_EQ(h.table.Capacity(), 8u) << "seven of eight fit";
  h.Put(100, 100);
  EXPECT_EQ(h.table.Capacity(), 16u);
  for (std::uint64_t k = 200; k < 200 + 100'000; ++k) h.Put(k, k);
  EXPECT_EQ(h.table.Capacity(), std::size_t{1} << 17) << "100,000 and a few fit in 2^17";
  for (const auto& [key, pos] : h.held) ASSERT_EQ(h.table[pos].key, key);
  EXPECT_EQ(h.table.MemoryBytes(), h.table.Capacity() * sizeof(Entry));
}

TEST(OpenTable, RemovedSlotsAreSkippedReusedAndDroppedWithoutGrowing) {
  Harness h(AllCollide, 16);
  for (std::uint64_t k = 2; k < 2 + 10; ++k) h.Put(k, k);
  // Removing the head of the one chain leaves the rest found.
  ASSERT_TRUE(h.Erase(2));
  EXPECT_EQ(h.table.FreeSlots(), 1u);
  for (std::uint64_t k = 3; k < 12; ++k) EXPECT_TRUE(h.Locate(k).found) << k;
  EXPECT_FALSE(h.Locate(2).found);
  // A new key takes the removed slot.
  const auto spot = h.Locate(50);
  EXPECT_EQ(spot.pos, 5u) << "the first removed slot on the chain";
  h.Put(50, 50);
  EXPECT_EQ(h.table.FreeSlots(), 0u);
  for (std::uint64_t k = 3; k < 12; ++k) EXPECT_TRUE(h.Locate(k).found) << k;
  EXPECT_TRUE(h.Locate(50).found);

  // Churn over fresh slots: the removed ones pile up until the table is
  // rebuilt, at the same size, since few are live.
  Harness churn(Identity, 16);
  for (std::uint64_t k = 2; k < 8; ++k) churn.Put(k, k);
  for (std::uint64_t k = 8; k < 8 + 200; ++k) {
    churn.Put(k, k);
    ASSERT_TRUE(churn.Erase(k));
    ASSERT_LE((churn.table.Size() + churn.table.FreeSlots()) * 8, churn.table.Capacity() * 7);
  }
  EXPECT_EQ(churn.table.Size(), 6u);
  EXPECT_EQ(churn.table.Capacity(), 16u);
  EXPECT_GE(churn.rebuilds, 1u);
  for (std::uint64_t k = 2; k < 8; ++k) {
    ASSERT_TRUE(churn.Locate(k).found) << k;
    EXPECT_EQ(churn.held.at(k), churn.Locate(k).pos);
  }
}

}  // namespace
}  // namespace service::util::container
