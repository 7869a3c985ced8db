// The timer wheel, against a sorted list of (tick, item) as the model.
#include "service/util/container/timer_wheel.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

namespace service::util::container {
namespace {

using Handed = std::vector<std::pair<std::int64_t, std::uint32_t>>;  // (tick, item)

template <std::size_t N>
Handed AdvanceTo(TimerWheel<N>& w, std::int64_t now) {
  Handed out;
  w.Advance(now, [&](std::uint32_t item, std::int64_t tick) { out.emplace_back(tick, item); });
  return out;
}

TEST(TimerWheel, ItemsComeOutAtTheirTickClampedToTheReach) {
  struct Case {
    const char* name;
    std::int64_t due;
    std::int64_t out;  // the tick it is handed out at
  };
  // Cursor at 100, reach 16: ticks 100-115.
  const Case cases[] = {
      {"due now", 100, 100},
      {"in a few ticks", 107, 107},
      {"last tick of the reach", 115, 115},
      {"beyond the reach: early, in the farthest slot", 1000, 115},
      {"in the past: at the cursor", 3, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimerWheel<16> w;
    w.Start(100);
    w.Arm(7, c.due, 100);
    EXPECT_EQ(w.Size(), 1u);
    if (c.out > 100) {
      EXPECT_TRUE(AdvanceTo(w, c.out - 1).empty());
    }
    EXPECT_EQ(AdvanceTo(w, c.out), (Handed{{c.out, 7}}));
    EXPECT_EQ(w.Cursor(), c.out + 1);
    EXPECT_TRUE(AdvanceTo(w, c.out + 40).empty()) << "handed out twice";
  }
}

TEST(TimerWheel, WrapsRoundAndCatchesUpAfterAPause) {
  TimerWheel<8> w;
  EXPECT_FALSE(w.Started());
  w.Arm(1, 5, 2);  // starts at 2
  EXPECT_EQ(w.Cursor(), 2);
  // Ticks 5 and 13 share a slot; 13 is filed once the cursor has passed 5.
  EXPECT_EQ(AdvanceTo(w, 5), (Handed{{5, 1}}));
  w.Arm(2, 13, 6);
  EXPECT_EQ(AdvanceTo(w, 12), Handed{});
  EXPECT_EQ(AdvanceTo(w, 13), (Handed{{13, 2}}));
  // What a visit files again lands later: re-filing at the farthest reach
  // from inside the visit comes round one lap on, not at once.
  w.Arm(3, 14, 13);
  int visits = 0;
  w.Advance(14, [&](std::uint32_t item, std::int64_t tick) {
    ++visits;
    w.Arm(item, tick + 100, tick);
  });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(AdvanceTo(w, 21), Handed{});
  EXPECT_EQ(AdvanceTo(w, 22), (Handed{{22, 3}}));
  // A pause of many laps visits each slot once.
  for (std::uint32_t i = 0; i < 8; ++i) w.Arm(10 + i, 23 + i, 23);
  const Handed late = AdvanceTo(w, 1000);
  ASSERT_EQ(late.size(), 8u);
  EXPECT_EQ(late.front().first, 993);
  EXPECT_EQ(late.back().first, 1000);
  EXPECT_EQ(w.Cursor(), 1001);
  EXPECT_EQ(w.Size(), 0u);
}

TEST(TimerWheel, RenumberFollowsAndDrops) {
  TimerWheel<8> w;
  w.Start(0);
  w.Arm(0, 1, 0);
  w.Arm(1, 1, 0);
  w.Arm(2, 2, 0);
  const std::uint32_t moved[] = {5, TimerWheel<8>::kDropped, 9};
  w.Renumber(moved);
  EXPECT_EQ(w.Size(), 2u);
  EXPECT_EQ(AdvanceTo(w, 2), (Handed{{1, 5}, {2, 9}}));
}

TEST(TimerWheel, AgreesWithASortedListWhenItemsAreReFiledOnTheirWay) {
  // Items due up to far beyond the reach: the wheel hands one out early
  // and the caller, who knows the real tick, files it again. Each must
  // come out for good exactly at its tick, or at the first advance after.
  constexpr std::size_t kSlots = 64;
  TimerWheel<kSlots> w;
  std::mt19937_64 rng(3);
  std::vector<std::int64_t> due(5000);
  std::multimap<std::int64_t, std::uint32_t> model;
  std::int64_t now = 0;
  w.Start(now);
  for (std::uint32_t i = 0; i < due.size(); ++i) {
    due[i] = static_cast<std::int64_t>(rng() % 1000);
    w.Arm(i, due[i], now);
    model.emplace(due[i], i);
  }
  std::size_t done = 0;
  while (now < 1100) {
    now += static_cast<std::int64_t>(1 + rng() % 5);
    std::multimap<std::int64_t, std::uint32_t> got;
    w.Advance(now, [&](std::uint32_t item, std::int64_t tick) {
      if (due[item] > tick) {
        w.Arm(item, due[item], tick);  // early: put back
        return;
      }
      got.emplace(due[item], item);
    });
    std::multimap<std::int64_t, std::uint32_t> want(model.begin(), model.upper_bound(now));
    model.erase(model.begin(), model.upper_bound(now));
    ASSERT_EQ(got, want) << "at " << now;
    done += got.size();
  }
  EXPECT_EQ(done, due.size());
}

}  // namespace
}  // namespace service::util::container
