// The container package's table and wheel, each beside a reference measured
// in the same run:
//
//   BM_Table_Find            OpenTable of 24-byte records keyed by compact
//                            keys (ids of 24 hexadecimal digits, packed),
//                            one look-up per call in a shuffled order, at
//                            range(0) keys
//   BM_MapReference_Find     the same ids in std::unordered_map<std::string,
//                            std::uint64_t>, same order
//   BM_Table_Insert          building a table of range(0) keys from empty
//                            (growth included), per key
//   BM_MapReference_Insert   the same into std::unordered_map (no reserve)
//   BM_Wheel_ArmAndAdvance   range(0) items filed over the next 360 ticks,
//                            then the wheel advanced tick by tick and every
//                            item filed again one lap on: per item filed and
//                            handed out
//   BM_HeapReference         the same with std::priority_queue of (tick,
//                            item): push, then pop while due
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/util/container/compact_key.h"
#include "service/util/container/hash.h"
#include "service/util/container/open_table.h"
#include "service/util/container/timer_wheel.h"

namespace container = service::util::container;

namespace {

// The key's form doubles as the slot's state, so a record needs no flag of its own beside the key
// and the value.
struct Record {
  container::CompactKey key;
  std::uint8_t unused[3];
  std::uint64_t value;
};
// 16 bytes for key and unused, 8 for value. A key that outgrows its room stops the build here
// instead of quietly changing what is measured.
static_assert(sizeof(Record) == 24);
// Reads a slot's state from the key's form alone: kNone is empty, kFree is free. A live record's
// key must carry neither, or its slot would pass for an unused one.
struct RecordSlots {
  static bool IsEmpty(const Record& r) { return r.key.form == container::CompactKey::kNone; }
  static bool IsFree(const Record& r) { return r.key.form == container::CompactKey::kFree; }
  static void MakeFree(Record& r) { r.key.form = container::CompactKey::kFree; }
};

// The fixed seed gives the table and the map the same ids for the same n, so the two sides stay
// comparable. An id takes 8 digits from the low 32 bits of one draw and 16 from another whole
// draw.
std::vector<std::string> Ids(std::size_t n) {
  std::mt19937_64 rng(11);
  std::vector<std::string> ids;
  ids.reserve(n);
  // 24 digits and the terminating NUL.
  char buf[25];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%08x%016llx", static_cast<unsigned>(rng()), static_cast<unsigned long long>(rng()));
    ids.emplace_back(buf);
  }
  return ids;
}

// Holds the table together with what its callbacks need to hash and compare keys. The seed must
// not change after the first Put, or stored records would be looked up under other hashes.
struct Table {
  std::uint64_t seed = container::RandomSeed();
  container::ByteArena arena;
  container::OpenTable<Record, RecordSlots> table{1024};

  // Inserts, or overwrites the value when the id is already there. Locate's result is handed on to
  // Insert, so nothing may alter the table between the two calls.
  void Put(const std::string& id, std::uint64_t value) {
    const container::KeyProbe p = container::ProbeOf(seed, id);
    auto spot = table.Locate(p.hash, [&](const Record& r) { return container::SameKey(r.key, p, id, arena); });
    if (spot.found) {
      table[spot.pos].value = value;
      return;
    }
    Record r{};
    r.key = p.key;
    r.value = value;
    // Comes before Insert so that the record goes in with its key complete.
    container::StoreLong(r.key, id, arena);
    // When old records need their hash again, only the stored keys are at hand, not the id
    // strings. The first callback therefore works it out from key, seed and arena; the second has
    // nothing to do here.
    table.Insert(
        spot, r, p.hash, [&](const Record& old) { return container::HashOf(seed, old.key, arena); },
        [](std::span<const std::uint32_t>) {});
  }
  // Points into the table's own record, so a caller can change the value in place; null when the
  // id is absent.
  std::uint64_t* Get(const std::string& id) {
    const container::KeyProbe p = container::ProbeOf(seed, id);
    const auto pos = table.Find(p.hash, [&](const Record& r) { return container::SameKey(r.key, p, id, arena); });
    return pos == table.kNone ? nullptr : &table[pos].value;
  }
};

// The fixed seed gives both look-up benchmarks one order, and that order does not follow
// insertion, which would favour neighbouring memory.
std::vector<std::size_t> Shuffled(std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
  return order;
}

// Get's result is used without a null check because every id was put in beforehand. The increment
// makes each look-up touch the record's value, not just its key.
void BM_Table_Find(benchmark::State& state) {
  const auto ids = Ids(static_cast<std::size_t>(state.range(0)));
  const auto order = Shuffled(ids.size());
  Table t;
  for (std::size_t i = 0; i < ids.size(); ++i) t.Put(ids[i], i);
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++*t.Get(ids[order[at]]));
    if (++at == order.size()) at = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // Takes the table's memory alone and spreads unused slots over the keys, so it cannot fall below
  // the 24 bytes of a record.
  state.counters["bytes_per_key"] = static_cast<double>(t.table.MemoryBytes()) / static_cast<double>(ids.size());
}
// The records alone take 24 KB at 1000 keys and 2.4 MB at 100'000, which shows how the cost grows
// with the memory touched.
BENCHMARK(BM_Table_Find)->Arg(1000)->Arg(100'000);

void BM_MapReference_Find(benchmark::State& state) {
  const auto ids = Ids(static_cast<std::size_t>(state.range(0)));
  const auto order = Shuffled(ids.size());
  std::unordered_map<std::string, std::uint64_t> m;
  for (std::size_t i = 0; i < ids.size(); ++i) m[ids[i]] = i;
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++m.find(ids[order[at]])->second);
    if (++at == order.size()) at = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapReference_Find)->Arg(1000)->Arg(100'000);

// The table is built and destroyed inside the timed loop, so allocation, growth and release all
// count. It starts from 1024 and has to grow on the way to 100'000.
void BM_Table_Insert(benchmark::State& state) {
  const auto ids = Ids(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Table t;
    for (std::size_t i = 0; i < ids.size(); ++i) t.Put(ids[i], i);
    benchmark::DoNotOptimize(t.table.Size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Table_Insert)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MapReference_Insert(benchmark::State& state) {
  const auto ids = Ids(static_cast<std::size_t>(state.range(0)));
  // As with the table, freeing the map's nodes at the end of the iteration is part of the time.
  for (auto _ : state) {
    std::unordered_map<std::string, std::uint64_t> m;
    for (std::size_t i = 0; i < ids.size(); ++i) m[ids[i]] = i;
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapReference_Insert)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Ticks between two filings of the same item; it stays below the wheel's 1024.
constexpr std::int64_t kSpread = 360;

void BM_Wheel_ArmAndAdvance(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  container::TimerWheel<1024> w;
  std::int64_t now = 0;
  w.Start(now);
  // Items go round robin over ticks 1 to 360: item 0 to tick 1, item 359 to tick 360, item 360 to
  // tick 1 again. With 100'000 items a tick holds 277 or 278.
  for (std::uint32_t i = 0; i < n; ++i) w.Arm(i, now + 1 + i % kSpread, now);
  std::size_t handed = 0;
  for (auto _ : state) {
    ++now;
    // Filing again from within the callback keeps the load constant. The new tick lies 360 past
    // the one being handed out, so it is not due in the same Advance.
    w.Advance(now, [&](std::uint32_t item, std::int64_t tick) {
      ++handed;
      w.Arm(item, tick + kSpread, tick);
    });
  }
  // An iteration is a tick, not an item, so the items handed out are counted separately.
  state.SetItemsProcessed(static_cast<std::int64_t>(handed));
}
BENCHMARK(BM_Wheel_ArmAndAdvance)->Arg(100'000);

void BM_HeapReference(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  using Entry = std::pair<std::int64_t, std::uint32_t>;
  // std::greater turns the default max-heap into one with the earliest tick on top.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q;
  std::int64_t now = 0;
  for (std::uint32_t i = 0; i < n; ++i) q.emplace(now + 1 + i % kSpread, i);
  std::size_t handed = 0;
  for (auto _ : state) {
    ++now;
    // Ends because an item filed again is due at tick + 360, which is later than now.
    while (!q.empty() && q.top().first <= now) {
      // Copies the entry, since pop destroys the one top refers to.
      const auto [tick, item] = q.top();
      q.pop();
      ++handed;
      q.emplace(tick + kSpread, item);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(handed));
}
BENCHMARK(BM_HeapReference)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
