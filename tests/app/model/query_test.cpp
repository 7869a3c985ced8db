// The data-access query family against the local document store: Query,
// QueryLimit and their ...Any forms, CheckID and CheckName, on a collection
// of a few hundred events.
#include "app/model/query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "app/model/task.h"
#include "service/util/formatx/formatx.h"
#include "testing/env.h"

namespace app::model {
namespace {

using mongodb::Array;
using mongodb::Document;
using mongodb::Value;
using service::util::formatx::Sprintf;
using service::util::timex::Location;
using service::util::timex::Time;
namespace json = service::util::json;

// A fixed offset has no daylight saving, so day and week borders worked out in this zone sit at
// 16:00 UTC whatever zone the test machine uses.
const Location kCST = Location::Fixed("CST", 8 * 3600);
// Wednesday 4 March 2026, 10:00 in UTC+8.
const Time kNow = Time::Date(2026, 3, 4, 10, 0, 0, 0, kCST);
// Levels repeat with period 3, so 500 events split into 167 高 (i = 0, 3, .., 498), 167 中 and 166
// 低. The literal counts in the tests (167, 333, 13) follow from this number and must change with
// it.
constexpr int kEvents = 500;

// Event i: "_id" "e000".."e499", name "事件-000".., level 高/中/低 by i % 3,
// created i * 20 minutes before kNow (the oldest about a week ago).
std::string EventID(int i) { return Sprintf("e%03d", i); }
// The zero padding makes text order equal to number order, which is why a sort by name can be
// compared with a list built by counting i upwards.
std::string EventName(int i) { return Sprintf("事件-%03d", i); }
const char* Level(int i) {
  static const char* levels[] = {"高", "中", "低"};
  return levels[i % 3];
}
// A larger i is an older event: e003 lies one hour before kNow, e499 9980 minutes before it.
// Descending createTime is therefore ascending i.
int64_t Created(int i) { return kNow.UnixMilli() - int64_t{i} * 20 * 60 * 1000; }

// GoogleTest builds a new fixture for each test, so each one fills and drops a database of its
// own, and documents added by one test are not seen by another.
class QueryModel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string uri = testing_env::RequireServer("STATUS_TEST_MONGO_URI");
    // Leaves task_ null. GoogleTest still calls TearDown after this return or a failed assertion,
    // and TearDown relies on that null to know there is nothing to drop.
    if (uri.empty()) return;
    service::config::Mongo cfg;
    cfg.Addr = uri;
    cfg.PoolSize = 4;
    auto built = mongodb::NewMongoDB(cfg);
    ASSERT_TRUE(built) << built.error().Text();
    cleanup_ = built->second;
    task_ = std::make_unique<Task>(built->first, nullptr);
    // Pins the clock that time words in filters are resolved against; with the real clock, counts
    // such as 31 events for today would change from run to run.
    task_->QueryTime = mongodb::TimeBasis{[] { return kNow; }, kCST};
    static std::atomic<int> n{0};
    // Process id, clock digits and a per-process counter together keep databases apart when test
    // binaries run side by side or one is started again after a crash.
    db_ = Sprintf("mq%d_%d_%d", static_cast<int>(getpid()),
                  static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000), n++);
    Array events;
    for (int i = 0; i < kEvents; ++i) {
      // The key is written as "_id" because this save does no conversion, while the queries are
      // expected to hand it back as "id".
      events.push_back(Document{{"_id", EventID(i)},
                                {"name", EventName(i)},
                                {"level", Level(i)},
                                {"createTime", mongodb::DateTime{Created(i)}}});
    }
    auto r = task_->SaveManyWithoutConvert(ctx_, db_, kEventCollection, events);
    // GoogleTest evaluates the streamed message on failure alone, so error() is not called on a
    // result that succeeded.
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->InsertedIDs.size(), static_cast<std::size_t>(kEvents));
  }
  void TearDown() override {
    if (!task_) return;
    (void)task_->DB->DropDatabase(Context::Background(), db_);
    // Comes after the drop, which still needs the client that this releases.
    cleanup_();
  }

  // One 30 second deadline covers all calls of a test, filling the collection included. TearDown
  // uses a fresh context, so a test that ran out of time can still drop its database.
  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
  std::unique_ptr<Task> task_;
  service::errors::CleanupFunc cleanup_;
  std::string db_;
};

// A document without a text "id" becomes "?" instead of being left out, so the list keeps its
// length and a failed comparison shows the position.
std::vector<std::string> IDs(const std::vector<Document>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) {
    auto it = d.find("id");
    out.push_back(it != d.end() && it->second.Is<std::string>() ? *it->second.Get<std::string>() : "?");
  }
  return out;
}

// Expected(0, 3) gives e000, e003, .., e498. The step must be positive or the loop would not end.
std::vector<std::string> Expected(int first, int step) {
  std::vector<std::string> out;
  for (int i = first; i < kEvents; i += step) out.push_back(EventID(i));
  return out;
}

TEST_F(QueryModel, QueryGivesEveryMatchAndItsCount) {
  service::api::QueryOption q;
  q.Filter = json::Value{{"level", "高"}};
  q.Sort = {{"name", 1}};
  q.Limit = 10;  // not applied by Query
  q.Skip = 5;
  auto got = task_->Query(ctx_, db_, q);
  ASSERT_TRUE(got) << got.error().Text();
  // Compares order as well as content, and 167 entries also prove that neither Limit 10 nor Skip 5
  // took effect.
  EXPECT_EQ(IDs(got->List), Expected(0, 3));
  EXPECT_EQ(got->Count, static_cast<int64_t>(Expected(0, 3).size()));
  // Documents come back with "id", never "_id".
  EXPECT_FALSE(got->List.front().contains("_id"));

  q.WithCount = true;
  auto counted = task_->Query(ctx_, db_, q);
  ASSERT_TRUE(counted) << counted.error().Text();
  EXPECT_EQ(counted->Count, 167);
  EXPECT_EQ(counted->List.size(), 167u);

  // The count must survive when the documents themselves are not asked for.
  q.WithoutBody = true;
  auto bare = task_->Query(ctx_, db_, q);
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->Count, 167);
  EXPECT_TRUE(bare->List.empty());
}

TEST_F(QueryModel, QueryLimitPagesThroughEveryMatchOnce) {
  service::api::QueryOption q;
  q.Filter = json::Value{{"level", json::Value{{"$in", {"高", "低"}}}}};
  q.Sort = {{"createTime", -1}};  // newest first: e000, e002, e003, ...
  q.Limit = 40;
  q.WithCount = true;
  std::vector<std::string> seen;
  // Skips run 0, 40, .., 320. Eight full pages give 320 matches and the ninth gives the remaining
  // 13, which is short and ends the loop.
  for (int64_t skip = 0;; skip += 40) {
    q.Skip = skip;
    auto page = task_->QueryLimit(ctx_, db_, q);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->Count, 333) << "skip " << skip;
    auto ids = IDs(page->List);
    seen.insert(seen.end(), ids.begin(), ids.end());
    if (ids.size() < 40) break;
    // Stops the loop if pages never become short, for instance if Skip were ignored and the first
    // page came back each time.
    ASSERT_LT(skip, kEvents);
  }
  std::vector<std::string> want;
  for (int i = 0; i < kEvents; ++i) {
    if (i % 3 != 1) want.push_back(EventID(i));
  }
  // Equality of the whole sequence catches a match that is repeated, lost or out of order at a
  // page border, which a comparison of totals could miss.
  EXPECT_EQ(seen, want);

  // Without WithCount the count is the page's size.
  q.WithCount.reset();
  q.Skip = 320;
  auto last = task_->QueryLimit(ctx_, db_, q);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->Count, 13);
  EXPECT_EQ(last->List.size(), 13u);
}

TEST_F(QueryModel, TimeWordsUseTheTasksClock) {
  struct Case {
    const char* word;
    // Yesterday is e031 to e102, 72 events at three an hour. The week starts on Monday 2 March,
    // hence 31 + 72 + 72. The coming day holds just e000, since its range includes now itself.
    int64_t count;
  };
  // kNow is 10:00: today holds e000..e030 (every 20 minutes back to 00:00),
  // the last two hours e001..e006 (e000 is "now", outside [now-2h, now)).
  const Case cases[] = {{"今天", 31}, {"前2小时", 6}, {"昨天", 72}, {"本周", 31 + 72 + 72}, {"后1天", 1}};
  for (const auto& c : cases) {
    service::api::QueryOption q;
    q.Filter = json::Value{{"createTime", c.word}};
    q.WithoutBody = true;
    auto got = task_->Query(ctx_, db_, q);
    ASSERT_TRUE(got) << c.word << ": " << got.error().Text();
    EXPECT_EQ(got->Count, c.count) << c.word;
  }
}

TEST_F(QueryModel, AnyFormsNameTheirCollection) {
  ASSERT_TRUE(task_->CreateAny(ctx_, db_, "alarm", Document{{"id", "a1"}, {"level", "高"}}));
  service::api::QueryOption q;
  q.Filter = json::Value{{"level", "高"}};
  auto any = task_->QueryAny(ctx_, db_, "alarm", q);
  ASSERT_TRUE(any) << any.error().Text();
  // Many events also have level 高, so a lone a1 shows that the named collection was read and not
  // the events.
  EXPECT_EQ(IDs(any->List), std::vector<std::string>{"a1"});
  q.Limit = 1;
  auto limited = task_->QueryLimitAny(ctx_, db_, "alarm", q);
  ASSERT_TRUE(limited) << limited.error().Text();
  EXPECT_EQ(IDs(limited->List), std::vector<std::string>{"a1"});
  auto missing = task_->QueryAny(ctx_, db_, "nothing", q);
  // A collection that was never created is an empty result, not an error.
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->Count, 0);
}

TEST_F(QueryModel, BadQueriesFailBeforeTheStoreIsAsked) {
  struct Case {
    const char* name;
    service::api::QueryOption q;
    const char* error;
  };
  Case cases[3];
  cases[0] = {"filter is a list", {}, "查询条件错误: filter须为对象, 不能是array"};
  cases[0].q.Filter = json::Value::array({1, 2});
  cases[1] = {"server code in the filter", {}, "查询条件错误: 不允许在服务端执行代码的运算符$where (filter.$where)"};
  cases[1].q.Filter = json::Value{{"$where", "sleep(10000) || true"}};
  cases[2] = {"server code in a stage",
              {},
              "查询条件错误: 不允许在服务端执行代码的运算符$accumulator (pipeline.0.$group.x.$accumulator)"};
  // The operator sits three levels inside the stage. The expected path names each step down to it:
  // stage index 0, $group, the field x, then the operator.
  cases[2].q.Pipeline = {json::Value{{"$group", {{"_id", nullptr}, {"x", {{"$accumulator", json::Value::object()}}}}}}};
  for (auto& c : cases) {
    auto got = task_->QueryLimit(ctx_, db_, c.q);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
    EXPECT_TRUE(got.error().HasStack()) << c.name;
  }
}

TEST_F(QueryModel, CheckIDAndCheckName) {
  struct Case {
    const char* name;
    Value doc;
    // The id of the document being edited, or empty for a new one. A clash with that same document
    // does not count.
    std::string id;
    const char* error;  // "" for no clash
  };
  const Case cases[] = {
      {"new document with a taken id", Document{{"id", "e001"}}, "", "id已存在: e001"},
      {"taken _id when there is no id", Document{{"_id", "e002"}}, "", "id已存在: e002"},
      {"another document's id", Document{{"id", "e001"}}, "e002", "id已存在: e001"},
      {"keeps its own id", Document{{"id", "e001"}}, "e001", ""},
      {"fresh id", Document{{"id", "e999"}}, "", ""},
      {"no id", Document{{"name", "x"}}, "", ""},
  };
  for (const auto& c : cases) {
    auto st = task_->CheckID(ctx_, db_, c.doc, c.id);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
  // The names reuse stored events: 事件-007 belongs to e007, so it clashes for a new document and
  // for e008 but not for e007 itself. If the operator-shaped name were run, it would match the
  // stored events and report a clash.
  const Case names[] = {
      {"new document with a taken name", Document{{"name", "事件-007"}}, "", "名称已存在: 事件-007"},
      {"renamed to another's name", Document{{"name", "事件-007"}, {"level", "高"}}, "e008", "名称已存在: 事件-007"},
      {"keeps its own name", Document{{"name", "事件-007"}}, "e007", ""},
      {"fresh name", Document{{"name", "事件-new"}}, "", ""},
      {"no name", Document{{"level", "高"}}, "", ""},
      // A name that looks like an operator is compared as it is, never run.
      {"operator-shaped name", Document{{"name", Document{{"$ne", "x"}}}}, "", ""},
  };
  for (const auto& c : names) {
    auto st = task_->CheckName(ctx_, db_, c.doc, c.id);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
  // A value that is not a document must give an error; passing it as "no name" would hide a
  // caller's mistake.
  auto not_doc = task_->CheckName(ctx_, db_, Value("name"), "");
  ASSERT_FALSE(not_doc);
  EXPECT_EQ(not_doc.error().Text(), "CheckName: 文档须为对象");
}

}  // namespace
}  // namespace app::model
