// The deadline policy alone: no server, no clock.
#include "app/bll/deadline_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace app::bll {
namespace {

using Read = DeadlineTracker::Read;
using Verdict = DeadlineTracker::Verdict;

TEST(DeadlineTracker, DueAtTheFirstSecondTheValueIsStaleAndOnlyThen) {
  // Threshold 360: a value at second 1000.x is stale from second 1361 on,
  // as the five-minute run finds it (1000 + 360 < now).
  struct Case {
    const char* name;
    std::int64_t millis;
    std::int64_t due;  // first second at which TakeDue hands it out
  };
  const Case cases[] = {
      {"whole second", 1'000'000, 1361},
      {"late in the second", 1'000'999, 1361},
      {"next second", 1'001'000, 1362},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlineTracker t(360);
    EXPECT_FALSE(t.Seen("p", "a", c.millis, 1000));
    EXPECT_EQ(t.DeadlineOf("p", "a"), c.due);
    EXPECT_TRUE(t.TakeDue(c.due - 1).empty());
    auto due = t.TakeDue(c.due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Project, "p");
    EXPECT_EQ(due[0].Asset, "a");
    EXPECT_TRUE(t.TakeDue(c.due + 5).empty()) << "handed out twice";
  }
}

TEST(DeadlineTracker, MessagesMoveTheDeadlineAndAnOlderMessageDoesNotBringItBack) {
  DeadlineTracker t(360);
  t.Seen("p", "a", 1'000'000, 1000);
  t.Seen("p", "a", 1'100'000, 1100);
  t.Seen("p", "a", 1'050'000, 1100);  // arrived late: the latest value is still 1100
  EXPECT_EQ(t.DeadlineOf("p", "a"), 1461);
  // The slot of the first deadline passes without handing it out.
  EXPECT_TRUE(t.TakeDue(1460).empty());
  EXPECT_EQ(t.TakeDue(1461).size(), 1u);
  // Same asset id in another project is another asset.
  t.Seen("q", "a", 1'200'000, 1461);
  EXPECT_EQ(t.DeadlineOf("q", "a"), 1561);
  EXPECT_EQ(t.Size(), 2u);
}

TEST(DeadlineTracker, DeadlinesBeyondTheWheelAndInThePastAndAfterAPause) {
  DeadlineTracker t(360);
  // A device clock a day ahead: not due until then, however often the
  // wheel turns in between.
  t.Seen("p", "ahead", (1000 + 86400) * 1000LL, 1000);
  // A value already stale when it arrives: due at the next second.
  t.Seen("p", "old", 100'000, 1000);
  EXPECT_EQ(t.TakeDue(1000).size(), 1u);
  for (std::int64_t s = 1001; s < 1000 + 86400 + 361; s += 7) ASSERT_TRUE(t.TakeDue(s).empty()) << s;
  EXPECT_EQ(t.TakeDue(1000 + 86400 + 361 + 3).size(), 1u);
  // A run that comes an hour late still hands out what fell due meanwhile.
  t.Seen("p", "b", 200'000'000, 200'000);
  EXPECT_EQ(t.TakeDue(200'000 + 3600).size(), 1u);
}

TEST(DeadlineTracker, SettleByWhatWasRead) {
  const std::int64_t now = 2000;
  const std::int64_t seen = 1600'000;  // stale at 2000 (1600 + 360 < 2000)
  struct Case {
    const char* name;
    bool group;
    Read read;
    Verdict verdict;
    std::optional<std::int64_t> deadline;  // afterwards
  };
  const Case cases[] = {
      {"still stale", false, {Read::Kind::kValue, seen}, Verdict::kReport, std::nullopt},
      {"refreshed by another writer", false, {Read::Kind::kValue, 1900'500}, Verdict::kRearm, 2261},
      {"no entry", false, {Read::Kind::kMissing}, Verdict::kLeave, std::nullopt},
      {"Redis down: read again later", false, {Read::Kind::kFailed}, Verdict::kLeave, 1961},
      {"group: this instance's message is the latest",
       true,
       {Read::Kind::kValue, seen},
       Verdict::kReport,
       std::nullopt},
      {"group: another instance's message is the latest",
       true,
       {Read::Kind::kValue, 1601'000},
       Verdict::kLeave,
       std::nullopt},
      {"alone: a later stale value is reported all the same",
       false,
       {Read::Kind::kValue, 1601'000},
       Verdict::kReport,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlineTracker t(360, c.group);
    t.Seen("p", "a", seen, 1600);
    auto due = t.TakeDue(now);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(t.Settle(due[0], c.read, now), c.verdict);
    // The deadline of a failed read is its retry; the record itself still
    // says the value is stale, so it is due then.
    if (c.read.kind == Read::Kind::kFailed) {
      EXPECT_TRUE(t.TakeDue(now + 9).empty());
      EXPECT_EQ(t.TakeDue(now + 10).size(), 1u);
    } else {
      EXPECT_EQ(t.DeadlineOf("p", "a"), c.deadline);
    }
    // Reported: the next message says it is back, once.
    EXPECT_EQ(t.Seen("p", "a", now * 1000, now), c.verdict == Verdict::kReport);
    EXPECT_FALSE(t.Seen("p", "a", now * 1000 + 1, now));
  }
}

TEST(DeadlineTracker, AMessageWhileTheValueIsReadWins) {
  DeadlineTracker t(360);
  t.Seen("p", "a", 1'600'000, 1600);
  auto due = t.TakeDue(1961);
  ASSERT_EQ(due.size(), 1u);
  t.Seen("p", "a", 1'961'000, 1961);
  // The read may have been answered before the message's value was written.
  EXPECT_EQ(t.Settle(due[0], {Read::Kind::kValue, 1'600'000}, 1961), Verdict::kLeave);
  EXPECT_EQ(t.DeadlineOf("p", "a"), 2322);
}

TEST(DeadlineTracker, FiveMinuteReadsArmFreshValuesOnly) {
  DeadlineTracker t(360);
  t.Observed("p", "fresh", 1'000'000, 1300);
  t.Observed("p", "stale", 1'000'000, 1361);  // that run reports it itself
  EXPECT_EQ(t.DeadlineOf("p", "fresh"), 1361);
  EXPECT_EQ(t.DeadlineOf("p", "stale"), std::nullopt);
  EXPECT_EQ(t.Size(), 1u);
}

TEST(DeadlineTracker, ManyAssetsAcrossGrowth) {
  DeadlineTracker t(360);
  const int n = 50'000;
  // Every tenth id is longer than what a record holds itself.
  auto id = [](int i) {
    std::string s = "asset-" + std::to_string(i);
    return i % 10 == 0 ? std::string(40, 'x') + s : s;
  };
  for (int i = 0; i < n; ++i) t.Seen("p" + std::to_string(i % 7), id(i), (1000 + i % 100) * 1000LL, 1000);
  EXPECT_EQ(t.Size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; i += 997) EXPECT_EQ(t.DeadlineOf("p" + std::to_string(i % 7), id(i)), 1000 + i % 100 + 361);
  EXPECT_EQ(t.DeadlineOf("p0", std::string(40, 'x') + "asset-7"), std::nullopt);
  std::size_t due = 0;
  for (std::int64_t s = 1000; s <= 1000 + 99 + 361; ++s) due += t.TakeDue(s).size();
  EXPECT_EQ(due, static_cast<std::size_t>(n));
  EXPECT_LT(t.MemoryBytes() / n, 64u);
}

TEST(DeadlineTracker, EveryIdIsItsOwnAssetWhateverFormItIsKeptIn) {
  // The platform's ids (24 lower-case hexadecimal digits) are kept packed,
  // short ids as they are, others apart: ids that pack alike, or differ
  // only in what packing or padding would lose, stay distinct and come back
  // byte for byte.
  const std::string hex = "0123456789abcdef01234567";
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> ids = {
      hex,
      upper,                                              // looks hex, upper case
      "0123456789abcdef0123456A",                         // one upper-case digit
      hex.substr(0, 23),                                  // odd length
      hex + "8",                                          // 25 digits
      "0123456789abcdef0123456g",                         // not a digit at the end
      "g123456789abcdef01234567",                         // nor at the start
      "0123456789ab/def01234567",                         // a separator inside
      "ffffffffffffffffffffffff",                         // every bit set
      "000000000000000000000000",                         // none
      std::string(24, '\0'),                              // zero bytes, not digits
      "",                                                 // empty
      "abc",                                              // short
      std::string("abc\0", 4),                            // short, differs only in padding
      "abcdefabcdef",                                     // 12: the longest kept as it is
      "abcdefabcdef0",                                    // 13: kept apart
      "\xe8\xae\xbe\xe5\xa4\x87-0123456789abcdef012345",  // not ASCII
      std::string(40, 'x') + "1",                         // long ids of the same length
      std::string(40, 'x') + "2",                         //   differing at the end
      std::string(1024, 'y'),                             // the longest tracked
  };
  DeadlineTracker t(360);
  for (std::size_t i = 0; i < ids.size(); ++i) t.Seen("p", ids[i], (1000 + std::int64_t(i)) * 1000, 1000);
  // The same ids in another project are other assets.
  t.Seen("q", hex, 1500 * 1000, 1000);
  t.Seen("q", upper, 1501 * 1000, 1000);
  ASSERT_EQ(t.Size(), ids.size() + 2);
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(t.DeadlineOf("p", ids[i]), 1000 + std::int64_t(i) + 361) << "id #" << i;
  EXPECT_EQ(t.DeadlineOf("q", hex), 1861);
  EXPECT_EQ(t.DeadlineOf("q", upper), 1862);
  EXPECT_EQ(t.DeadlineOf("q", "0123456789abcdef01234568"), std::nullopt);
  // Each comes out at its own second, its id as it was given.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto due = t.TakeDue(1000 + std::int64_t(i) + 361);
    ASSERT_EQ(due.size(), 1u) << "id #" << i;
    EXPECT_EQ(due[0].Project, "p");
    EXPECT_EQ(due[0].Asset, ids[i]) << "id #" << i;
    EXPECT_EQ(t.Settle(due[0], {Read::Kind::kValue, (1000 + std::int64_t(i)) * 1000}, 1000 + std::int64_t(i) + 361),
              Verdict::kReport);
  }
  // Reported ones, each told back by its own next message.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(t.Seen("p", ids[i], 2000 * 1000, 2000)) << "id #" << i;
  EXPECT_FALSE(t.Seen("q", hex, 2000 * 1000, 2000));
}

TEST(DeadlineTracker, IdsBeyondTheLimitAreNotTracked) {
  DeadlineTracker t(360);
  EXPECT_FALSE(t.Seen("p", std::string(1025, 'y'), 1'000'000, 1000));
  t.Observed("p", std::string(1025, 'y'), 1'000'000, 1000);
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.DeadlineOf("p", std::string(1025, 'y')), std::nullopt);
  EXPECT_TRUE(t.TakeDue(2000).empty());
}

TEST(DeadlineTracker, TheTableGrowsUnderAssetsThatWaitInTheWheelOrAreBeingRead) {
  // Assets armed first, some taken out as due and not yet settled, while
  // thousands more make the table grow several times: each is still due at
  // its own second, and the ones being read are settled afterwards.
  DeadlineTracker t(360);
  auto id = [](int i) {
    char buf[25];
    std::snprintf(buf, sizeof buf, "%024x", static_cast<unsigned>(i) * 2654435761u);
    return std::string(buf);
  };
  const int early = 300, n = 40'000;
  for (int i = 0; i < early; ++i) t.Seen("p" + std::to_string(i % 3), id(i), (1000 + i % 30) * 1000LL, 1000);
  // The first ten seconds' worth taken out, to be read.
  std::vector<DeadlineTracker::Due> reading;
  for (std::int64_t s = 1361; s < 1371; ++s)
    for (auto& d : t.TakeDue(s)) reading.push_back(std::move(d));
  ASSERT_EQ(reading.size(), static_cast<std::size_t>(early / 3));
  const std::size_t memory_before = t.MemoryBytes();
  for (int i = early; i < n; ++i) t.Seen("p" + std::to_string(i % 3), id(i), (1010 + i % 30) * 1000LL, 1010);
  ASSERT_EQ(t.Size(), static_cast<std::size_t>(n));
  // 1,024 slots of 24 bytes at first; 40,000 assets need 65,536.
  EXPECT_GT(t.MemoryBytes(), memory_before + 1'000'000) << "the table did not grow";
  // Read meanwhile: refreshed at 1400, due again at 1761.
  for (const auto& d : reading) ASSERT_EQ(t.Settle(d, {Read::Kind::kValue, 1'400'000}, 1371), Verdict::kRearm);
  std::map<std::int64_t, std::set<std::string>> expected;
  for (int i = 0; i < n; ++i) {
    const std::int64_t second = i < early ? (i % 30 < 10 ? 1761 : 1361 + i % 30) : 1371 + i % 30;
    expected[second].insert("p" + std::to_string(i % 3) + "/" + id(i));
  }
  for (std::int64_t s = 1371; s <= 1761; ++s) {
    std::set<std::string> got;
    for (const auto& d : t.TakeDue(s)) EXPECT_TRUE(got.insert(d.Project + "/" + d.Asset).second) << "twice: " << s;
    ASSERT_EQ(got, expected[s]) << "second " << s;
  }
}

TEST(DeadlineTracker, TheLookWithoutTheLockSeesEveryReportSettledBeforeIt) {
  // One thread settles reports one asset after another and says how far it
  // got; another reads the marks meanwhile without the lock, as the intake
  // does: every asset reported before its look must be seen as maybe
  // reported, while the bits change under it.
  DeadlineTracker t(360);
  constexpr int kAssets = 2000;
  auto id = [](int i) { return "asset-" + std::to_string(i); };
  for (int i = 0; i < kAssets; ++i) t.Seen("p", id(i), (1000 + i) * 1000LL, 1000);
  std::atomic<int> settled{-1};
  std::thread settler([&] {
    for (int i = 0; i < kAssets; ++i) {
      const std::int64_t now = 1000 + i + 361;
      for (const auto& due : t.TakeDue(now))
        ASSERT_EQ(t.Settle(due, {Read::Kind::kValue, (1000 + i) * 1000LL}, now), Verdict::kReport);
      settled.store(i, std::memory_order_release);
    }
  });
  int missed = 0, looks = 0;
  for (int upto = -1; upto < kAssets - 1;) {
    upto = settled.load(std::memory_order_acquire);
    if (upto < 0) continue;
    ++looks;
    if (!t.AnyReported()) ++missed;
    for (int i = std::max(0, upto - 8); i <= upto; ++i) missed += !t.MaybeReported("p", id(i));
  }
  settler.join();
  EXPECT_EQ(missed, 0) << "over " << looks << " looks";
  for (int i = 0; i < kAssets; ++i) ASSERT_TRUE(t.MaybeReported("p", id(i))) << i;
  // Each back once: the marks go as the messages come.
  for (int i = 0; i < kAssets; ++i) ASSERT_TRUE(t.Seen("p", id(i), 5'000'000, 5000)) << i;
  EXPECT_FALSE(t.AnyReported());
}

}  // namespace
}  // namespace app::bll
