// The translator's pipelines run against the local document store
// (STATUS_TEST_MONGO_URI): every stage the store supports, on a few hundred
// asset documents whose answers the test works out on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "service/init/mongodb/collection.h"
#include "service/init/mongodb/query.h"
#include "service/util/formatx/formatx.h"
#include "testing/env.h"

namespace service::init::mongodb {
namespace {

using util::formatx::Sprintf;
using util::timex::Location;
using util::timex::Time;

// Translates query options into pipelines, runs them on a seeded collection and compares the
// answers with ones computed in memory from the same list of assets. The fixture gives each test
// its own database with the full list and drops it afterwards. A test fills a QueryOption, passes
// it through Translate, then hands the result to Body for documents or Count for the total, and
// derives the expectation with Where. The clock and time zone are fixed, so the time ranges do not
// depend on the day the tests run.
const Location kCST = Location::Fixed("CST", 8 * 3600);
// Wednesday 4 March 2026, 10:00 in UTC+8.
const Time kNow = Time::Date(2026, 3, 4, 10, 0, 0, 0, kCST);
// 360 hourly steps cover 15 days, enough to reach into last week and last month from kNow.
constexpr int kAssets = 360;

// One asset an hour back from kNow: "n000" now, "n359" fifteen days ago.
struct Asset {
  std::string id;
  std::string name;
  std::string model;
  std::string status;
  int32_t value;
  int64_t created;  // ms
  int tags;
};

// The fields follow from the index by different moduli, so filters on several fields overlap
// partly.
std::vector<Asset> Assets() {
  std::vector<Asset> out;
  for (int i = 0; i < kAssets; ++i) {
    // Example for i = 5: id "n005", name "泵-035", model "m2", status "运行", value 185 % 101 = 84,
    // two tags. Since 7 and 360 share no factor, the names are unique but in another order than
    // the ids, which makes them usable as a tie-break.
    out.push_back(Asset{Sprintf("n%03d", i), Sprintf("泵-%03d", (i * 7) % kAssets), Sprintf("m%d", i % 3),
                        i % 4 == 0 ? "停止" : "运行", (i * 37) % 101, kNow.UnixMilli() - int64_t{i} * 3'600'000,
                        i % 5 == 0 ? 2 : 1});
  }
  return out;
}

// Gives milliseconds for a wall time in UTC+8, the unit and zone that Asset::created is compared
// in.
int64_t Ms(int y, int mo, int d, int h = 0, int mi = 0) { return Time::Date(y, mo, d, h, mi, 0, 0, kCST).UnixMilli(); }

class QueryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string uri = testing_env::RequireServer("STATUS_TEST_MONGO_URI");
    if (uri.empty()) return;
    config::Mongo cfg;
    cfg.Addr = uri;
    cfg.PoolSize = 4;
    auto built = NewMongoDB(cfg);
    ASSERT_TRUE(built) << built.error().Text();
    client_ = built->first;
    cleanup_ = built->second;
    // The name joins process id, clock and a counter, which keeps parallel processes and the tests
    // within one process apart.
    static std::atomic<int> n{0};
    db_ = Sprintf("qs%d_%d_%d", static_cast<int>(getpid()),
                  static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000), n++);
    std::vector<UpdateOneModel> ops;
    for (const auto& a : assets_) {
      Array tags{"a"};
      if (a.tags == 2) tags.push_back("b");
      Document doc{{"name", a.name},
                   {"model", a.model},
                   {"status", a.status},
                   {"value", a.value},
                   {"createTime", DateTime{a.created}},
                   {"tags", tags}};
      // Seeding goes through upserts by "_id". The check that all 360 were upserted also proves
      // that the database started out empty.
      ops.push_back(UpdateOneModel{Document{{"_id", a.id}}, Document{{"$set", doc}}, true});
    }
    auto r = BulkWrite(ctx_, Col(), ops);
    ASSERT_TRUE(r) << r.error().Err.Text();
    ASSERT_EQ(r->UpsertedCount, kAssets);
  }
  void TearDown() override {
    // No client means there is nothing to drop. Otherwise the drop uses a context without a
    // deadline, since ctx_ may have run out, and its result is ignored so that the clean-up still
    // runs.
    if (!client_) return;
    (void)client_->DropDatabase(context::Context::Background(), db_);
    cleanup_();
  }

  Collection Col() { return client_->Database(db_).Collection("node"); }

  // Pins "now" to kNow and the zone to UTC+8. A failed translation is recorded and comes back as
  // empty pipelines, which Body and Count then report as missing.
  QueryPipelines Translate(const QueryOption& q, Paging paging = Paging::kPaged) {
    TimeBasis basis{[] { return kNow; }, kCST};
    auto p = TranslateQuery(q, paging, basis);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : QueryPipelines{};
  }

  std::vector<Document> Body(const QueryPipelines& p) {
    EXPECT_TRUE(p.Body);
    if (!p.Body) return {};
    auto docs = FindPipeline<Document>(ctx_, Col(), *p.Body);
    EXPECT_TRUE(docs) << docs.error().Text();
    return docs.value_or(std::vector<Document>{});
  }

  // Returns -1 on failure, a value no expected count can equal.
  int64_t Count(const QueryPipelines& p) {
    EXPECT_TRUE(p.Count);
    if (!p.Count) return -1;
    auto n = FindCount(ctx_, Col(), *p.Count);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }

  // Keeps the order of assets_, which is ascending by id. The ids are zero-padded, so this is
  // their text order too.
  std::vector<Asset> Where(const std::function<bool(const Asset&)>& keep) {
    std::vector<Asset> out;
    std::copy_if(assets_.begin(), assets_.end(), std::back_inserter(out), keep);
    return out;
  }

  const std::vector<Asset> assets_ = Assets();
  // The 30 s start when the fixture is constructed, so seeding and the test body share them.
  context::Context ctx_ = context::Context::Background().WithTimeout(std::chrono::seconds(30));
  std::shared_ptr<Client> client_;
  errors::CleanupFunc cleanup_;
  std::string db_;
};

// A missing or non-text id becomes "?", so it shows up as a mismatch in the comparison instead of
// ending the run.
std::vector<std::string> IDs(const std::vector<Document>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) {
    auto it = d.find("id");
    out.push_back(it != d.end() && it->second.Is<std::string>() ? *it->second.Get<std::string>() : "?");
  }
  return out;
}

// Of every 12 consecutive assets three match the filter (index 1, 7 and 10), 90 in all, so
// skipping 10 and taking 25 leaves matches on both sides of the page.
TEST_F(QueryStore, MatchSortSkipLimitAndProjectGiveThePage) {
  QueryOption q;
  q.Filter = {{"model", "m1"}, {"status", "运行"}};
  q.Sort = {{"value", -1}, {"name", 1}};
  q.Skip = 10;
  q.Limit = 25;
  q.Project = {{"name", 1}, {"value", 1}};
  q.WithCount = true;
  auto p = Translate(q);

  auto want = Where([](const Asset& a) { return a.model == "m1" && a.status == "运行"; });
  // The name decides between equal values. Example: n007 and n310 both have value 57; their names
  // are "泵-049" and "泵-010", so n310 comes first.
  std::sort(want.begin(), want.end(),
            [](const Asset& a, const Asset& b) { return a.value != b.value ? a.value > b.value : a.name < b.name; });
  ASSERT_GT(want.size(), 35u);
  std::vector<std::string> page;
  for (std::size_t i = 10; i < 35; ++i) page.push_back(want[i].id);

  auto docs = Body(p);
  EXPECT_EQ(IDs(docs), page);
  // The id is in the result although the projection does not name it.
  for (const auto& d : docs) {
    std::set<std::string> keys;
    for (const auto& [k, v] : d) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "value"}));
  }
  // The count covers all matches and ignores skip and limit.
  EXPECT_EQ(Count(p), static_cast<int64_t>(want.size()));

  // Unpaged: every match, in order.
  auto all = Body(Translate(q, Paging::kNone));
  ASSERT_EQ(all.size(), want.size());
  EXPECT_EQ(IDs(all).front(), want.front().id);
  EXPECT_EQ(IDs(all).back(), want.back().id);
}

TEST_F(QueryStore, CleanedFiltersMatchAsTheyRead) {
  struct Case {
    const char* name;
    Document filter;
    std::function<bool(const Asset&)> want;
  };
  // Each filter comes with a predicate saying which assets it must select. In the "$or" case the
  // branch with the empty "$nin" has to disappear: kept as a condition that holds for everything,
  // it would select all assets.
  const Case cases[] = {
      {"id becomes _id", {{"id", "n005"}}, [](const Asset& a) { return a.id == "n005"; }},
      {"empty $in is no condition",
       {{"model", Document{{"$in", Array{}}}}, {"status", "停止"}},
       [](const Asset& a) { return a.status == "停止"; }},
      {"filled $in", {{"model", Document{{"$in", Array{"m0", "m2"}}}}}, [](const Asset& a) { return a.model != "m1"; }},
      {"$or with an emptied branch",
       {{"$or", Array{Document{{"value", Document{{"$gte", 95}}}}, Document{{"x", Document{{"$nin", Array{}}}}}}}},
       [](const Asset& a) { return a.value >= 95; }},
  };
  for (const auto& c : cases) {
    QueryOption q;
    q.Filter = c.filter;
    q.WithCount = true;
    auto p = Translate(q);
    auto want = Where(c.want);
    std::vector<std::string> ids;
    for (const auto& a : want) ids.push_back(a.id);
    auto got = IDs(Body(p));
    // No sort was requested, so the store may answer in any order. The expected ids are already
    // ascending.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, ids) << c.name;
    EXPECT_EQ(Count(p), static_cast<int64_t>(want.size())) << c.name;
  }
}

TEST_F(QueryStore, TimeWordsSelectTheirRanges) {
  // kNow is Wednesday 4 March 2026 10:00; the assets reach back to 18 February 11:00.
  struct Case {
    const char* word;
    // Half-open range in milliseconds: from is included, to is not.
    int64_t from, to;
  };
  // Weeks start on Monday, so "本周" begins on 2 March. Words with a number count back or forward
  // from the instant kNow: "前90分钟" runs from 08:30 up to 10:00 and holds just the 09:00 asset,
  // because the one at 10:00 lies on the open end. "后1天" in turn holds just that one.
  const Case cases[] = {
      {"今天", Ms(2026, 3, 4), Ms(2026, 3, 5)},          {"昨天", Ms(2026, 3, 3), Ms(2026, 3, 4)},
      {"本周", Ms(2026, 3, 2), Ms(2026, 3, 9)},          {"上周", Ms(2026, 2, 23), Ms(2026, 3, 2)},
      {"本月", Ms(2026, 3, 1), Ms(2026, 4, 1)},          {"上月", Ms(2026, 2, 1), Ms(2026, 3, 1)},
      {"前2天", Ms(2026, 3, 2, 10), Ms(2026, 3, 4, 10)}, {"前90分钟", Ms(2026, 3, 4, 8, 30), Ms(2026, 3, 4, 10)},
      {"后1天", Ms(2026, 3, 4, 10), Ms(2026, 3, 5, 10)},
  };
  for (const auto& c : cases) {
    QueryOption q;
    q.Filter = {{"createTime", c.word}};
    // Asks for the count alone, so the translator must leave out the body pipeline.
    q.WithoutBody = true;
    auto want = Where([&](const Asset& a) { return a.created >= c.from && a.created < c.to; });
    // Guards against a word that passes trivially because zero equals zero.
    ASSERT_FALSE(want.empty()) << c.word;
    auto p = Translate(q);
    EXPECT_FALSE(p.Body) << c.word;
    EXPECT_EQ(Count(p), static_cast<int64_t>(want.size())) << c.word;
  }
}

TEST_F(QueryStore, GroupCountsPerKey) {
  QueryOption q;
  q.Filter = {{"status", "运行"}};
  q.GroupBy = {{"model", "$model"}};
  // Only counting sums: FerretDB 1.24 answers 0 for {"$sum": "$value"}.
  q.GroupFields = {{"n", Document{{"$sum", 1}}}};
  // The sort runs inside the store after grouping, where the key is still called "_id"; the rename
  // to "id" shows in the documents read back.
  q.Sort = {{"_id.model", 1}};
  q.WithCount = true;
  auto p = Translate(q);
  auto docs = Body(p);
  ASSERT_EQ(docs.size(), 3u);
  for (int m = 0; m < 3; ++m) {
    std::string model = Sprintf("m%d", m);
    auto want = Where([&](const Asset& a) { return a.model == model && a.status == "运行"; });
    const Document& d = docs[m];
    EXPECT_EQ(d.at("id"), Value(Document{{"model", model}})) << model;
    // Compared as text, so the integer width the store picks for a sum does not matter.
    EXPECT_EQ(Sprintf("%v", d.at("n")), Sprintf("%d", static_cast<int64_t>(want.size()))) << model;
  }
  // Counts the groups, not the 270 running assets behind them.
  EXPECT_EQ(Count(p), 3);
}

TEST_F(QueryStore, CallerStagesRunBetweenMatchAndPaging) {
  // "$unwind" gives one document per tag; the count covers them all. (No
  // "$sort" here: FerretDB 1.24 returned store order for a sort after this
  // "$unwind".)
  QueryOption q;
  q.Filter = {{"model", "m2"}};
  q.Pipeline = {Document{{"$unwind", "$tags"}}, Document{{"$match", Document{{"tags", "b"}}}}};
  q.Limit = 5;
  q.WithCount = true;
  auto p = Translate(q);
  // Each two-tag asset yields exactly one document with "b", so assets and results match one to
  // one. These are the indexes 5, 20, 35 and so on: 24 assets, of which the limit lets 5 through.
  auto want = Where([](const Asset& a) { return a.model == "m2" && a.tags == 2; });
  std::set<std::string> wanted;
  for (const auto& a : want) wanted.insert(a.id);
  ASSERT_GE(want.size(), 5u);
  auto docs = Body(p);
  ASSERT_EQ(docs.size(), 5u);
  // Without a sort, which five come back is open, so just their membership is checked. After the
  // unwind "tags" holds a single text, not an array.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(wanted.contains(IDs(docs)[i])) << IDs(docs)[i];
    EXPECT_EQ(docs[i].at("tags"), Value("b"));
  }
  EXPECT_EQ(Count(p), static_cast<int64_t>(want.size()));
}

TEST_F(QueryStore, SortFirstOrdersBeforeTheCallerStages) {
  // With SortFirst the caller's "$limit" keeps the three oldest (stored last).
  QueryOption q;
  q.Filter = {{"model", "m1"}};
  q.Sort = {{"createTime", 1}};
  q.SortFirst = true;
  q.Pipeline = {Document{{"$limit", 3}}};
  auto oldest = Where([](const Asset& a) { return a.model == "m1"; });
  // The expected ids are n358, n355 and n352. If the limit ran before the sort, it would cut the
  // set down before the oldest were known.
  std::sort(oldest.begin(), oldest.end(), [](const Asset& a, const Asset& b) { return a.created < b.created; });
  auto docs = Body(Translate(q));
  EXPECT_EQ(IDs(docs), (std::vector<std::string>{oldest[0].id, oldest[1].id, oldest[2].id}));
}

}  // namespace
}  // namespace service::init::mongodb
