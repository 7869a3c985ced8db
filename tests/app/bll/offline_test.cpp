// The five-minute online check against the real Redis, document store and
// bus of the local stack; the platform's project service is played by an
// HTTP server inside the test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/bll/task.h"
#include "app/bll/task_peer.h"
#include "app/model/task.h"
#include "fixture.h"
#include "service/api/api.h"
#include "service/init/cron/clock.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/collection.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "testing/env.h"
#include "testing/manual_clock.h"
#include "testing/proxy.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;
namespace api = service::api;
namespace cron = service::init::cron;
namespace json = service::util::json;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;
namespace mq = service::init::mq;
namespace redisdb = service::init::redisdb;
using service::context::Context;
using Parts = std::vector<std::string>;
using SysTime = std::chrono::system_clock::time_point;

constexpr const char* kRunning = "运行";
constexpr const char* kStopped = "停止";
constexpr const char* kCommLost = "通讯中断";

using bll_test::Inbox;
using bll_test::LogLine;
using bll_test::LogSink;
using bll_test::Published;
using bll_test::RecordingMQ;

using ProjectService = bll_test::Gateway;

// ---------------------------------------------------------------------------

const unsigned kRun = std::random_device{}() % 1000000;

// The check time of the tests that fix it (whole seconds).
constexpr std::int64_t kT = 1'800'000'000;
const SysTime kCheckTime{std::chrono::seconds(kT)};

// Milliseconds of a moment `age` seconds before kT.
std::int64_t Before(std::int64_t age) { return (kT - age) * 1000; }
std::string LatestAt(std::int64_t ms) { return R"({"time":)" + std::to_string(ms) + R"(,"value":8192})"; }

std::string DataMessage(const std::string& model, const std::string& id, bool offline) {
  return R"({"modelId":")" + model + R"(","nodeId":")" + id + R"(","fields":)" +
         (offline ? R"({"OFFLINEFLAG":1,"QTSTATUS":2})" : R"({"OFFLINEFLAG":0,"QTSTATUS":1})") + R"(,"uid":")" + id +
         R"(","time":0,"inputMap":null,"custom":null,"mapping":null,"source":"","onlineType":"","fieldTypes":null})";
}

class OfflineTest : public bll_test::StackTest {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(r, "STATUS_TEST_REDIS_ADDR");
    REQUIRE_SERVER(m, "STATUS_TEST_MONGO_URI");
    REQUIRE_SERVER(q, "STATUS_TEST_MQTT_ADDR");
    ASSERT_TRUE(redis_ && db_ && bus_) << "cannot connect to the stack";
    sink_ = std::make_shared<LogSink>();
    logger::SetFormatter("json");
    logger::SetLevel(5);
    logger::SetOutput(sink_);
    yj_ = "yj" + std::to_string(kRun);
    saved_base_token_ = redis_->HGet(Ctx(), "authToken", "baseToken");

    recorder_ = std::make_shared<RecordingMQ>(bus_);
    task_ = NewTask(yj_, service_.host());
    ASSERT_TRUE(redis_->HSet(Ctx(), "authToken", {{"baseToken", BaseToken()}}));
  }

  void TearDown() override {
    if (db_) {
      auto ctx = Context::Background().WithTimeout(10s);
      for (const auto& p : projects_) (void)db_->DropDatabase(ctx, p);
      for (const auto& id : default_assets_) (void)mongodb::DeleteByID(Ctx(), Nodes("default"), id);
    }
    if (redis_) {
      std::vector<std::string> keys;
      // The latest values, and what the asset cache wrote for the assets
      // it read (by project, and by project and model).
      for (const auto& p : projects_) {
        for (const char* k : {"/data", "/node", "/node/lock"}) keys.push_back(p + k);
        for (const std::string& model : {yj_, std::string("other"), std::string()})
          for (const char* k : {"/model", "/model/lock"}) keys.push_back(p + "/" + model + k);
      }
      if (!keys.empty()) (void)redis_->Del(Ctx(), keys);
      for (const auto& id : default_assets_) (void)redis_->HDel(Ctx(), "default/data", {id + "|DCSTATUS"});
      if (saved_base_token_)
        (void)redis_->HSet(Ctx(), "authToken", {{"baseToken", *saved_base_token_}});
      else
        (void)redis_->HDel(Ctx(), "authToken", {"baseToken"});
    }
    logger::SetOutput(nullptr);
    logger::SetLevel(4);
    logger::SetFormatter("text");
  }

  static Context Ctx() { return Context::Background().WithTimeout(10s); }
  // An engine of model `yjid` that publishes through the recorder, asks the
  // gateway at `host` for the project list and checks at kCheckTime.
  std::shared_ptr<Task> NewTask(
      const std::string& yjid, const std::string& host, std::shared_ptr<cron::Scheduler> scheduler = nullptr,
      std::function<std::chrono::system_clock::time_point()> now = [] { return kCheckTime; }) {
    return std::make_shared<Task>(
        Task::Deps{.TaskModel = std::make_shared<model::Task>(db_, redis_),
                   .C = std::move(scheduler),
                   .Mq = recorder_,
                   .APIClient = AdaptAPIClient(api::NewClient(redis_, api::Config{"http", host, 5})),
                   .Now = std::move(now)},
        Task::Identity{.YJID = yjid});
  }
  static std::string BaseToken() {
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(exp.count() + 3600) + R"(,"accessToken":"tok"})";
  }

  // A project id (= database name) of this test alone.
  std::string Project(const std::string& tag) {
    std::string p = "offl" + std::to_string(kRun) + "_" + std::to_string(n_++) + "_" + tag;
    projects_.push_back(p);
    return p;
  }
  mongodb::Collection Nodes(const std::string& project) { return db_->Database(project).Collection("node"); }
  void PutAsset(const std::string& project, mongodb::Document doc) {
    auto res = mongodb::SaveOne(Ctx(), Nodes(project), mongodb::Value(std::move(doc)));
    ASSERT_TRUE(res.has_value()) << res.error().Text();
  }
  void PutLatest(const std::string& project, const std::string& id, const std::string& value) {
    ASSERT_TRUE(redis_->HSet(Ctx(), project + "/data", {{id + "|DCSTATUS", value}}));
  }
  // An asset of the project "default" that reports offline when "default"
  // is examined: other runs may hold assets there, so each test adds its own
  // and removes it again.
  std::string PutDefaultAsset() {
    std::string id = "offl" + std::to_string(kRun) + "_default_" + std::to_string(n_++);
    default_assets_.push_back(id);
    PutAsset("default", {{"_id", id}, {"model", yj_}});
    PutLatest("default", id, LatestAt(Before(3600)));
    return id;
  }

  // The pending updates, one entry per asset.
  std::vector<entity::BatchUpdateCache> Queue() {
    std::vector<entity::BatchUpdateCache> out;
    for (auto& [project, assets] : TaskPeer::Pending(*task_))
      for (auto& [id, asset] : assets) out.push_back({project, id, asset.Item()});
    return out;
  }
  // The pending status texts of one project, by asset.
  std::map<std::string, std::vector<std::string>> QueuedOf(const std::string& project) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& e : Queue())
      if (e.ProjectID == project) out[e.NodeID].push_back(e.Item.value("status", "<none>"));
    return out;
  }

  ProjectService service_;
  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<RecordingMQ> recorder_;
  std::shared_ptr<Task> task_;
  std::string yj_;
  service::errors::Result<std::string> saved_base_token_ = std::string();
  std::vector<std::string> projects_;
  std::vector<std::string> default_assets_;
  int n_ = 0;
};

// ---------------------------------------------------------------------------
// One project: what happens to each asset.

TEST_F(OfflineTest, EachAssetByTimeoutCacheAndLatestValue) {
  using mongodb::DateTime;
  struct Case {
    std::string id;
    std::optional<mongodb::Value> timeoutTime;
    std::string model;                  // "-": no "model"
    std::optional<std::string> status;  // "status" of the document (read through the asset cache)
    std::optional<std::string> latest;  // the latest-values entry; none: no field
    const char* queued;                 // the status queued, or nullptr
    std::optional<bool> offline;        // the data message published: offline, online, none
    std::optional<LogLine> line;
  };
  const std::string p = Project("assets");
  const std::string yj = yj_;
  auto words = [&](const std::string& id) { return "[hget " + p + "/data " + id + "|DCSTATUS]"; };
  const std::string fresh = LatestAt(Before(10));
  const std::string old = LatestAt(Before(3600));
  const std::vector<Case> cases = {
      // Timed out 10801 s ago: stopped, and not tested against its latest value.
      {"timeout-10801", DateTime{Before(10801)}, yj, kRunning, fresh, kStopped, {}, {}},
      // Exactly 10800 s: goes on to the cache, which says stopped: running,
      // and not tested against its (old) latest value either.
      {"timeout-10800", DateTime{Before(10800)}, yj, kStopped, old, kRunning, {}, {}},
      // A recent timeout of a running asset goes on to the latest value.
      {"timeout-recent", DateTime{Before(60)}, yj, kRunning, fresh, nullptr, false, {}},
      // A "timeoutTime" that is no date-time counts as none.
      {"timeout-text", mongodb::Value("2020-01-01T00:00:00Z"), yj, kStopped, fresh, nullptr, false, {}},
      {"latest-361", {}, yj, {}, LatestAt(Before(361)), kCommLost, true, {}},
      {"latest-360", {}, yj, {}, LatestAt(Before(360)), nullptr, false, {}},
      {"other-model", {}, "other", {}, old, nullptr, {}, {}},
      {"no-model", {}, "-", {}, old, nullptr, {}, {}},
      {"no-field",
       {},
       yj,
       {},
       {},
       nullptr,
       {},
       LogLine{"error", "Redis批量查询中查询条件为" + words("no-field") + "的查询结果出现错误"}},
      {"time-text",
       {},
       yj,
       {},
       R"({"time":"1799999000000"})",
       nullptr,
       {},
       LogLine{"warning",
               "Redis批量查询中查询条件为" + words("time-text") + "的查询结果没有时间字段或数值类型不为float64"}},
      {"undecodable",
       {},
       yj,
       {},
       R"({"time":)",
       nullptr,
       {},
       LogLine{"error", "Redis批量查询中查询条件为" + words("undecodable") +
                            "的查询结果解序列化失败:unexpected end of JSON input"}},
      // The asset after an undecodable reply is judged by its own reply.
      {"after-undecodable", {}, yj, {}, old, kCommLost, true, {}},
      {"not-an-object",
       {},
       yj,
       {},
       "[1,2]",
       nullptr,
       {},
       LogLine{
           "error",
           "Redis批量查询中查询条件为" + words("not-an-object") +
               "的查询结果解序列化失败:json: cannot unmarshal array into Go value of type map[string]interface {}"}},
      // null decodes as an empty map: no time.
      {"null-entry",
       {},
       yj,
       {},
       "null",
       nullptr,
       {},
       LogLine{"warning",
               "Redis批量查询中查询条件为" + words("null-entry") + "的查询结果没有时间字段或数值类型不为float64"}},
      // A time beyond 64 bits counts as the oldest possible.
      {"time-1e300", {}, yj, {}, R"({"time":1e300})", kCommLost, true, {}},
  };
  for (const auto& c : cases) {
    mongodb::Document doc{{"_id", c.id}};
    if (c.timeoutTime) doc.emplace("timeoutTime", *c.timeoutTime);
    if (c.model != "-") doc.emplace("model", c.model);
    if (c.status) doc.emplace("status", *c.status);
    ASSERT_NO_FATAL_FAILURE(PutAsset(p, std::move(doc)));
    if (c.latest) {
      ASSERT_NO_FATAL_FAILURE(PutLatest(p, c.id, *c.latest));
    }
  }

  TaskPeer::CheckProject(*task_, p);

  auto queued = QueuedOf(p);
  auto sent = recorder_->DataOf(p);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.queued) {
      EXPECT_EQ(queued[c.id], std::vector<std::string>{c.queued});
    } else {
      EXPECT_FALSE(queued.contains(c.id)) << queued[c.id].front();
    }
    if (c.offline) {
      EXPECT_EQ(sent[c.id], std::vector<std::string>{DataMessage(yj, c.id, *c.offline)});
    } else {
      EXPECT_FALSE(sent.contains(c.id)) << sent[c.id].front();
    }
    auto lines = sink_->With(" " + p + "/data " + c.id + "|");
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], *c.line);
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front().msg;
    }
  }
  EXPECT_EQ(Queue().size(), 5u);
  EXPECT_EQ(recorder_->Count(), 6u);
  {
    // Only the five lines above concern this project. (A line another
    // test's leftover work writes into the shared log does not count.)
    std::string all;
    for (const auto& l : sink_->Lines()) all += l.level + ": " + l.msg + "\n";
    EXPECT_EQ(sink_->With(p).size(), 5u) << all;
  }

  // With YJID empty, only the assets without a model are tested.
  recorder_ = std::make_shared<RecordingMQ>(bus_);
  task_ = NewTask("", service_.host());
  TaskPeer::CheckProject(*task_, p);
  auto sentEmpty = recorder_->DataOf(p);
  ASSERT_EQ(sentEmpty.size(), 1u);
  EXPECT_EQ(sentEmpty["no-model"], std::vector<std::string>{DataMessage("", "no-model", true)});
}

// ---------------------------------------------------------------------------
// A failure stays in its project; the run checks every project at once.

TEST_F(OfflineTest, FailuresStayInTheirProject) {
  // The asset cache cannot read one asset: that asset is logged and left
  // for the next run; the assets before and after it are checked.
  const std::string cache = Project("cache");
  const mongodb::DateTime longAgo{Before(20000)};
  ASSERT_NO_FATAL_FAILURE(PutAsset(cache, {{"_id", "stopped-first"}, {"timeoutTime", longAgo}}));
  ASSERT_NO_FATAL_FAILURE(PutAsset(cache, {{"_id", "yj-before"}, {"model", yj_}}));
  ASSERT_NO_FATAL_FAILURE(PutLatest(cache, "yj-before", LatestAt(Before(3600))));
  ASSERT_NO_FATAL_FAILURE(
      PutAsset(cache, {{"_id", "broken"}, {"model", yj_}, {"timeoutTime", mongodb::DateTime{Before(60)}}}));
  ASSERT_TRUE(redis_->HSet(Ctx(), cache + "/node", {{"broken", "{broken"}}));
  ASSERT_NO_FATAL_FAILURE(PutLatest(cache, "broken", LatestAt(Before(3600))));
  ASSERT_NO_FATAL_FAILURE(PutAsset(cache, {{"_id", "yj-after"}, {"model", yj_}}));
  ASSERT_NO_FATAL_FAILURE(PutLatest(cache, "yj-after", LatestAt(Before(10))));
  ASSERT_NO_FATAL_FAILURE(PutAsset(cache, {{"_id", "stopped-after"}, {"timeoutTime", longAgo}}));

  // Documents that cannot be read: the project is skipped without a line.
  const std::string unreadable = Project("docs");
  ASSERT_NO_FATAL_FAILURE(PutAsset(unreadable, {{"_id", "a1"}, {"model", int32_t{5}}}));
  ASSERT_NO_FATAL_FAILURE(PutAsset(unreadable, {{"_id", "a2"}, {"timeoutTime", longAgo}}));

  // The latest-values key is no hash: the server refuses every look-up.
  const std::string refused = Project("refused");
  for (const char* id : {"a1", "a2"}) ASSERT_NO_FATAL_FAILURE(PutAsset(refused, {{"_id", id}, {"model", yj_}}));
  ASSERT_TRUE(redis_->Set(Ctx(), refused + "/data", "text", 0ms));

  const std::string healthy = Project("healthy");
  ASSERT_NO_FATAL_FAILURE(PutAsset(healthy, {{"_id", "a1"}, {"model", yj_}}));
  ASSERT_NO_FATAL_FAILURE(PutLatest(healthy, "a1", LatestAt(Before(400))));

  service_.Reply(200, R"([{"id":")" + cache + R"("},{"id":")" + unreadable + R"("},{"id":")" + refused +
                          R"("},{"id":")" + healthy + R"("}])");
  ASSERT_TRUE(TaskPeer::CheckOnline(*task_));

  EXPECT_EQ(QueuedOf(cache),
            (std::map<std::string, std::vector<std::string>>{
                {"stopped-first", {kStopped}}, {"yj-before", {kCommLost}}, {"stopped-after", {kStopped}}}));
  auto cacheSent = recorder_->DataOf(cache);
  EXPECT_EQ(cacheSent,
            (std::map<std::string, std::vector<std::string>>{{"yj-before", {DataMessage(yj_, "yj-before", true)}},
                                                             {"yj-after", {DataMessage(yj_, "yj-after", false)}}}))
      << "the broken asset is not tested against its latest value";
  auto cacheLines = sink_->With("资产缓存Map从Redis获取失败:");
  ASSERT_EQ(cacheLines.size(), 1u);
  EXPECT_EQ(cacheLines[0].level, "error");
  EXPECT_TRUE(cacheLines[0].msg.starts_with("资产缓存Map从Redis获取失败:按ID查询资产错误,")) << cacheLines[0].msg;

  EXPECT_TRUE(QueuedOf(unreadable).empty());
  EXPECT_TRUE(recorder_->DataOf(unreadable).empty());
  EXPECT_TRUE(sink_->With(unreadable).empty());

  EXPECT_TRUE(QueuedOf(refused).empty());
  EXPECT_TRUE(recorder_->DataOf(refused).empty());
  for (const char* id : {"a1", "a2"}) {
    SCOPED_TRACE(id);
    auto lines = sink_->With(" " + refused + "/data " + id + "|");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (LogLine{"error", "Redis批量查询中查询条件为[hget " + refused + "/data " + id +
                                              "|DCSTATUS]的查询结果出现错误"}));
  }

  EXPECT_EQ(QueuedOf(healthy), (std::map<std::string, std::vector<std::string>>{{"a1", {kCommLost}}}));
  EXPECT_EQ(recorder_->DataOf(healthy)["a1"], std::vector<std::string>{DataMessage(yj_, "a1", true)});
  // The unreadable and the healthy project leave no line.
  std::string all;
  for (const auto& l : sink_->Lines()) all += l.level + ": " + l.msg + "\n";
  EXPECT_TRUE(sink_->With(unreadable).empty()) << all;
  EXPECT_TRUE(sink_->With(healthy).empty()) << all;
  EXPECT_EQ(sink_->With(refused).size(), 2u) << all;
}

// ---------------------------------------------------------------------------
// A project of thousands of assets, read in several batches: one message per
// asset of the model, and every stale one written "通讯中断" by the flush.

TEST_F(OfflineTest, ThousandsOfAssetsGetOneMessageEachAndTheStaleOnesEndLostInTheStore) {
  const std::string p = Project("large");
  constexpr int kAssets = 5000;
  // Asset i: of another model every 10th; timed out long ago every 7th
  // (then "停止" and no message); a recent timeout every 3rd (read through
  // the asset cache, which holds it as running); stale latest value when odd.
  auto otherModel = [](int i) { return i % 10 == 9; };
  auto longAgo = [](int i) { return i % 7 == 6; };
  auto recent = [](int i) { return i % 3 == 0; };
  auto stale = [](int i) { return i % 2 == 1; };
  auto id = [](int i) { return "a" + std::to_string(i); };

  mongodb::Array docs;
  auto pipe = redis_->Pipeline();
  for (int i = 0; i < kAssets; ++i) {
    mongodb::Document doc{{"_id", id(i)}, {"model", otherModel(i) ? std::string("other") : yj_}, {"status", kRunning}};
    if (longAgo(i))
      doc.emplace("timeoutTime", mongodb::DateTime{Before(20000)});
    else if (recent(i))
      doc.emplace("timeoutTime", mongodb::DateTime{Before(60)});
    docs.push_back(mongodb::Value(std::move(doc)));
    pipe->Do({"HSET", p + "/data", id(i) + "|DCSTATUS", LatestAt(Before(stale(i) ? 3600 : 30))});
  }
  ASSERT_TRUE(mongodb::InsertMany(Context::Background().WithTimeout(60s), Nodes(p), docs));
  ASSERT_TRUE(pipe->Exec(Context::Background().WithTimeout(60s)));

  service_.Reply(200, R"([{"id":")" + p + R"("}])");
  ASSERT_TRUE(TaskPeer::CheckOnline(*task_));

  auto sent = recorder_->DataOf(p);
  auto queued = QueuedOf(p);
  std::size_t wantSent = 0, wantLost = 0, wantStopped = 0;
  for (int i = 0; i < kAssets; ++i) {
    SCOPED_TRACE(id(i));
    const bool tested = !otherModel(i) && !longAgo(i);
    if (tested) {
      ++wantSent;
      ASSERT_EQ(sent[id(i)], std::vector<std::string>{DataMessage(yj_, id(i), stale(i))});
    } else {
      ASSERT_FALSE(sent.contains(id(i)));
    }
    if (longAgo(i)) {
      ++wantStopped;
      ASSERT_EQ(queued[id(i)], std::vector<std::string>{kStopped});
    } else if (tested && stale(i)) {
      ++wantLost;
      ASSERT_EQ(queued[id(i)], std::vector<std::string>{kCommLost});
    } else {
      ASSERT_FALSE(queued.contains(id(i)));
    }
  }
  EXPECT_EQ(sent.size(), wantSent);
  EXPECT_EQ(recorder_->DataOf(p).size(), wantSent);
  EXPECT_EQ(TaskPeer::CheckSteps(*task_).Assets.load(), kAssets);
  EXPECT_EQ(TaskPeer::CheckSteps(*task_).Published.load(), static_cast<std::int64_t>(wantSent));
  EXPECT_TRUE(sink_->With(p).empty()) << sink_->With(p).front().msg;

  // The flush writes what the run queued.
  for (int tick = 0; tick < 100 && TaskPeer::PendingCount(*task_) > 0; ++tick) TaskPeer::Tick(*task_);
  ASSERT_EQ(TaskPeer::PendingCount(*task_), 0u);
  auto read =
      mongodb::FindPipeline<mongodb::Document>(Context::Background().WithTimeout(60s), Nodes(p), mongodb::Array{});
  ASSERT_TRUE(read);
  std::vector<mongodb::Document> stored = std::move(*read);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kAssets));
  std::map<std::string, std::size_t> byStatus;
  for (auto& doc : stored) {
    const std::string docID = *doc["id"].Get<std::string>();
    const std::string status = *doc["status"].Get<std::string>();
    ++byStatus[status];
    const int i = std::stoi(docID.substr(1));
    const char* want = longAgo(i) ? kStopped : (!otherModel(i) && stale(i)) ? kCommLost : kRunning;
    ASSERT_EQ(status, want) << docID;
  }
  EXPECT_EQ(byStatus[kCommLost], wantLost);
  EXPECT_EQ(byStatus[kStopped], wantStopped);
}

// ---------------------------------------------------------------------------
// Which projects a run examines.

TEST_F(OfflineTest, ProjectListDecidesWhatIsExamined) {
  const std::string dflt = PutDefaultAsset();
  const std::string listed = Project("listed");
  ASSERT_NO_FATAL_FAILURE(PutAsset(listed, {{"_id", "a1"}, {"model", yj_}}));
  ASSERT_NO_FATAL_FAILURE(PutLatest(listed, "a1", LatestAt(Before(3600))));

  struct Case {
    const char* name;
    int status;  // 0: the service is not reachable; -1: no base token stored; -2: it never answers
    std::string body;
    bool examinesDefault;
    std::optional<LogLine> line;       // a message ending in "..." is matched by its start and end
    std::optional<std::string> error;  // the run's error
  };
  testing_env::SilentPort silent;
  const std::vector<Case> cases = {
      {"unreachable", 0, "", true, LogLine{"info", "查询项目状态 [500] 错误: ..., 进入默认项目"}, {}},
      // The list's own time limit (30 s) ends the wait.
      {"never answers", -2, "", true, LogLine{"info", "查询项目状态 [500] 错误: ..., 进入默认项目"}, {}},
      {"answered 500", 500, "boom", true, LogLine{"info", "查询项目状态 [500] 错误: boom, 进入默认项目"}, {}},
      {"not a project list",
       200,
       R"({"id":"x"})",
       true,
       LogLine{"info",
               "查询项目状态 [500] 错误: json: cannot unmarshal object into Go value of type []entity.Project, "
               "进入默认项目"},
       {}},
      {"not found", 404, "资源不存在", true, {}, {}},
      {"empty list", 200, "[]", true, {}, {}},
      {"null list", 200, "null", true, {}, {}},
      {"no base token", -1, "", true, {}, {}},
      {"other error", 403, "forbidden", false, {}, "forbidden"},
      {"listed", 200, R"([{"id":")" + listed + R"(","name":"n","grant":{"duration":30}}])", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    recorder_ = std::make_shared<RecordingMQ>(bus_);
    ASSERT_TRUE(redis_->HSet(Ctx(), "authToken", {{"baseToken", BaseToken()}}));
    std::string host = service_.host();
    if (c.status == 0) host = "127.0.0.1:" + std::to_string(testing_env::ClosedPort());
    if (c.status == -2) host = silent.Addr();
    if (c.status == -1) {
      ASSERT_TRUE(redis_->HDel(Ctx(), "authToken", {"baseToken"}));
    }
    task_ = NewTask(yj_, host);
    service_.Reply(c.status, c.body);

    const auto began = std::chrono::steady_clock::now();
    auto st = TaskPeer::CheckOnline(*task_);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 40s);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), *c.error);
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }

    auto dfltSent = recorder_->DataOf("default");
    if (c.examinesDefault) {
      EXPECT_EQ(dfltSent[dflt], std::vector<std::string>{DataMessage(yj_, dflt, true)});
      EXPECT_EQ(QueuedOf("default")[dflt], std::vector<std::string>{kCommLost});
    } else {
      EXPECT_FALSE(dfltSent.contains(dflt));
    }
    const bool examinesListed = std::string(c.name) == "listed";
    EXPECT_EQ(recorder_->DataOf(listed).size(), examinesListed ? 1u : 0u);

    // Only this run's own lines count: the default project may hold assets
    // of others.
    std::vector<LogLine> lines;
    for (auto& l : sink_->Lines())
      if (l.msg.starts_with("查询项目状态") || l.msg.starts_with("定时")) lines.push_back(l);
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << lines.front().msg;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.line->level);
    const auto dots = c.line->msg.find("...");
    if (dots == std::string::npos) {
      EXPECT_EQ(lines[0].msg, c.line->msg);
    } else {
      EXPECT_TRUE(lines[0].msg.starts_with(c.line->msg.substr(0, dots))) << lines[0].msg;
      EXPECT_TRUE(lines[0].msg.ends_with(c.line->msg.substr(dots + 3))) << lines[0].msg;
      EXPECT_GT(lines[0].msg.size(), c.line->msg.size()) << "the transport's error text is missing";
    }
  }
  // The project list is the only request a run makes.
  EXPECT_FALSE(service_.Paths().empty());
  for (const auto& path : service_.Paths()) EXPECT_EQ(path, "/spm/project");
}

// ---------------------------------------------------------------------------
// The job on the scheduler, with the messages on the real broker and the
// queued change written by the flush.

TEST_F(OfflineTest, ScheduledCheckReachesBrokerAndStoreAndLogsAFailedRun) {
  const std::string p = Project("job");
  ASSERT_NO_FATAL_FAILURE(PutAsset(p, {{"_id", "lost"}, {"model", yj_}, {"status", kRunning}}));
  ASSERT_NO_FATAL_FAILURE(PutAsset(p, {{"_id", "alive"}, {"model", yj_}, {"status", kRunning}}));

  auto observer = mq::NewMQ({}, mqtt_, {});
  ASSERT_TRUE(observer.has_value());
  auto [obs, obs_cleanup] = std::move(*observer);
  Inbox data, node;
  ASSERT_TRUE(obs->Consume(Ctx(), {"data", p, "#"}, 3, data.Handler()));
  ASSERT_TRUE(obs->Consume(Ctx(), {"node", p, "#"}, 3, node.Handler()));

  // Three minutes forty past a five-minute mark: the first run is due 80 s
  // later. The check reads the same clock.
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  const std::int64_t dueSeconds = now - now % 300 + 300;
  const std::int64_t dueMs = dueSeconds * 1000;
  auto clock = std::make_shared<cron::ManualClock>(SysTime{std::chrono::seconds(dueSeconds - 80)});
  cron::Options opts;
  opts.clock = clock;
  task_ = NewTask(yj_, service_.host(), std::make_shared<cron::Scheduler>(opts), [clock] { return clock->Now(); });
  ASSERT_NO_FATAL_FAILURE(PutLatest(p, "lost", LatestAt(dueMs - 361'000)));
  ASSERT_NO_FATAL_FAILURE(PutLatest(p, "alive", LatestAt(dueMs - 360'000)));
  service_.Reply(200, R"([{"id":")" + p + R"("}])");

  ASSERT_TRUE(task_->CheckOfflineTask("0 0/5 * * * ?"));
  task_->C->Start();
  ASSERT_TRUE(clock->WaitForSleeper());
  auto waitRun = [&] {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         task_->C->ActiveRuns() > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
  };

  clock->Advance(79s);
  ASSERT_TRUE(clock->WaitForSleeper());
  waitRun();
  EXPECT_EQ(recorder_->Count(), 0u) << "ran before the mark";
  clock->Advance(1s);
  ASSERT_TRUE(clock->WaitForSleeper());
  auto got = data.Wait(2);
  waitRun();
  std::map<std::string, std::string> byTopic(got.begin(), got.end());
  EXPECT_EQ(byTopic.size(), 2u);
  EXPECT_EQ(byTopic["data/" + p + "/lost"], DataMessage(yj_, "lost", true));
  EXPECT_EQ(byTopic["data/" + p + "/alive"], DataMessage(yj_, "alive", false));
  EXPECT_EQ(QueuedOf(p), (std::map<std::string, std::vector<std::string>>{{"lost", {kCommLost}}}));

  // The queued change goes the way of every status change.
  TaskPeer::Tick(*task_);
  auto announced = node.Wait(1);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], std::make_pair("node/" + p + "/lost", std::string(R"({"status":"通讯中断"})")));
  auto lost = mongodb::FindByID<mongodb::Document>(Ctx(), Nodes(p), "lost");
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)["status"], mongodb::Value(kCommLost));
  auto alive = mongodb::FindByID<mongodb::Document>(Ctx(), Nodes(p), "alive");
  ASSERT_TRUE(alive);
  EXPECT_EQ((*alive)["status"], mongodb::Value(kRunning));

  // A run whose project list fails is logged by the job.
  service_.Reply(403, "forbidden");
  sink_->Clear();
  clock->Advance(5min);
  ASSERT_TRUE(clock->WaitForSleeper());
  for (auto until = std::chrono::steady_clock::now() + 10s;
       sink_->Lines().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  waitRun();
  EXPECT_EQ(sink_->Lines(), (std::vector<LogLine>{{"error", "定时判断资产在线状态失败:forbidden"}}));
  task_->C->Stop();
  obs_cleanup();
}

}  // namespace
}  // namespace app::bll
