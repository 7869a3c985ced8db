// The expiring map's own contract, on a clock that moves only by hand:
// when an entry stops being fresh, what a replacement does, and what a
// sweep, by hand or every few puts, removes.
#include "service/init/cache/expiring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace service::init::cache {
namespace {

std::atomic<Clock::rep> g_ticks{0};
Clock::time_point TestNow() { return Clock::time_point(Clock::duration(g_ticks.load())); }
void Advance(std::chrono::seconds s) { g_ticks += std::chrono::duration_cast<Clock::duration>(s).count(); }

using Texts = Expiring<std::string, std::string, 4>;

// One step of a case: an action on the map, or a check of what it holds.
struct Step {
  enum Op {
    kPut,       // `value` under `key` for `seconds`
    kPutNull,   // a null entry under `key`
    kAdvance,   // the clock moves by `seconds`
    kFill,      // `n` other keys, each for `seconds`
    kFresh,     // `key` answers `value` as fresh
    kStale,     // `key` holds `value` but is not fresh
    kNull,      // `key` holds a null entry
    kAbsent,    // `key` is not held
    kSweepAll,  // sweeping every shard removes `n` entries
    kSize,      // `n` keys held
  } op;
  std::string key, value;
  int seconds = 0;
  std::size_t n = 0;
};

Step Put(std::string k, std::string v, int s) { return {Step::kPut, std::move(k), std::move(v), s}; }
Step PutNull(std::string k) { return {Step::kPutNull, std::move(k)}; }
Step Wait(int s) { return {Step::kAdvance, "", "", s}; }
Step Fill(std::size_t n, int s) { return {Step::kFill, "", "", s, n}; }
Step Fresh(std::string k, std::string v) { return {Step::kFresh, std::move(k), std::move(v)}; }
Step Stale(std::string k, std::string v) { return {Step::kStale, std::move(k), std::move(v)}; }
Step Null(std::string k) { return {Step::kNull, std::move(k)}; }
Step Absent(std::string k) { return {Step::kAbsent, std::move(k)}; }
Step SweepAll(std::size_t n) { return {Step::kSweepAll, "", "", 0, n}; }
Step Size(std::size_t n) { return {Step::kSize, "", "", 0, n}; }

TEST(ExpiringTest, ExpiryReplacementAndSweeping) {
  struct Case {
    const char* name;
    std::size_t sweepEvery;
    std::vector<Step> steps;
  };
  const std::size_t kAllShards = 3 * Texts::kShards;  // puts that sweep every shard at sweepEvery 3
  const std::vector<Case> cases = {
      {"fresh until the expiry, stale at it, held until swept",
       0,
       {Put("a", "1", 10), Wait(9), Fresh("a", "1"), Wait(1), Stale("a", "1"), Wait(100), Stale("a", "1"), Size(1)}},
      {"a replacement answers with its own value and expiry",
       0,
       {Put("a", "1", 10), Wait(5), Put("a", "2", 10), Wait(9), Fresh("a", "2"), Size(1)}},
      {"a replacement with a shorter life expires sooner",
       0,
       {Put("a", "1", 60), Put("a", "2", 1), Wait(1), Stale("a", "2")}},
      {"a replaced stale entry is fresh again", 0, {Put("a", "1", 1), Wait(2), Put("a", "2", 1), Fresh("a", "2")}},
      {"keys are apart",
       0,
       {Put("a", "1", 1), Put("b", "2", 5), Wait(1), Stale("a", "1"), Fresh("b", "2"), Absent("c")}},
      {"a sweep removes the expired entries only",
       0,
       {Put("a", "1", 5), Put("b", "2", 10), Put("c", "3", 5), Wait(5), SweepAll(2), Absent("a"), Absent("c"),
        Fresh("b", "2"), Size(1), SweepAll(0)}},
      {"without sweeping, puts remove nothing", 0, {Put("a", "1", 1), Wait(1), Fill(kAllShards, 10), Stale("a", "1")}},
      {"every third put sweeps the next shard, so all are swept in turn",
       3,
       {Put("a", "1", 1), Put("b", "2", 1), Wait(1), Fill(kAllShards, 10), Absent("a"), Absent("b"), Size(kAllShards)}},
      {"puts sweep nothing that has not expired",
       3,
       {Put("a", "1", 100), Wait(99), Fill(kAllShards, 10), Fresh("a", "1")}},
      {"a null entry is held, never fresh, never swept",
       1,
       {PutNull("a"), Null("a"), Wait(1000), Fill(kAllShards, 1), Wait(1), SweepAll(kAllShards), Null("a"), Size(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Texts texts(&TestNow, c.sweepEvery);
    int filled = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.op) {
        case Step::kPut: {
          auto entry = texts.Put(s.key, s.value, std::chrono::seconds(s.seconds));
          ASSERT_TRUE(entry);
          EXPECT_EQ(entry->T, TestNow() + std::chrono::seconds(s.seconds));
          break;
        }
        case Step::kPutNull: texts.Put(s.key, nullptr); break;
        case Step::kAdvance: Advance(std::chrono::seconds(s.seconds)); break;
        case Step::kFill:
          for (std::size_t k = 0; k < s.n; ++k)
            texts.Put("fill" + std::to_string(filled++), "x", std::chrono::seconds(s.seconds));
          break;
        case Step::kFresh:
        case Step::kStale: {
          auto found = texts.Find(s.key);
          ASSERT_TRUE(found) << s.key;
          EXPECT_EQ(found->Data, s.value);
          auto fresh = texts.Fresh(s.key);
          EXPECT_EQ(fresh != nullptr, s.op == Step::kFresh);
          EXPECT_EQ(texts.IsFresh(*found), s.op == Step::kFresh);
          if (fresh) EXPECT_EQ(fresh, found) << "a look-up hands out the stored entry";
          break;
        }
        case Step::kNull: {
          std::shared_ptr<const Texts::Entry> entry = std::make_shared<const Texts::Entry>();
          EXPECT_TRUE(texts.Find(s.key, entry));
          EXPECT_EQ(entry, nullptr);
          EXPECT_EQ(texts.Fresh(s.key), nullptr);
          break;
        }
        case Step::kAbsent: {
          std::shared_ptr<const Texts::Entry> entry;
          EXPECT_FALSE(texts.Find(s.key, entry)) << s.key;
          EXPECT_EQ(texts.Find(s.key), nullptr);
          break;
        }
        case Step::kSweepAll: {
          std::size_t removed = 0;
          for (std::size_t shard = 0; shard < Texts::kShards; ++shard) removed += texts.Sweep(shard);
          EXPECT_EQ(removed, s.n);
          break;
        }
        case Step::kSize: EXPECT_EQ(texts.Size(), s.n); break;
      }
    }
  }
}

}  // namespace
}  // namespace service::init::cache
