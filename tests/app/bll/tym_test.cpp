// The running-time job against the real time-series store, Redis, document
// store and bus of the local stack; the platform's asset service is played
// by an HTTP server inside the test.
#include "app/bll/tym.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/bll/tym_peer.h"
#include "fixture.h"
#include "service/api/api.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/collection.h"
#include "service/init/redisdb/client.h"
#include "service/init/tsdb/tsdb.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"
#include "service/util/timex/timex.h"
#include "slow_redis.h"
#include "testing/env.h"
#include "testing/http_server.h"
#include "testing/proxy.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;
namespace api = service::api;
namespace cron = service::init::cron;
namespace json = service::util::json;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;
namespace tsdb = service::init::tsdb;
using service::context::Context;

using bll_test::LogLine;
using bll_test::LogSink;
using bll_test::RecordingMQ;

SysTime At(std::int64_t unix) { return SysTime(std::chrono::seconds(unix)); }
std::int64_t Unix(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// ---------------------------------------------------------------------------
// The window start.

// 2026-01-10T00:00:00Z.
constexpr std::int64_t kJan10 = 1767916800 + 86400;
constexpr std::int64_t kH = 3600;

ZoneOffset Fixed(std::int64_t off) {
  return [off](SysTime) { return off; };
}
// A zone at `before` until the instant `change`, at `after` from then on.
ZoneOffset Changing(std::int64_t change, std::int64_t before, std::int64_t after) {
  return [=](SysTime t) { return Unix(t) < change ? before : after; };
}

TEST(WindowStartTest, StartsTwentyFourHoursBeforeTheLatestLocalFourPM) {
  // 2026-03-29 and 2026-10-25: the zone's clocks move at 01:00 UTC.
  constexpr std::int64_t kMar29 = 1774742400, kOct25 = 1792886400;
  struct Case {
    const char* name;
    std::int64_t now;
    ZoneOffset zone;
    std::int64_t start;
  };
  const std::vector<Case> cases = {
      // UTC+8: 16:00 local is 08:00 UTC. 15:50 local on Jan 10 (07:50Z).
      {"15:50 at UTC+8", kJan10 + 7 * kH + 50 * 60, Fixed(8 * kH), kJan10 - 2 * 86400 + 8 * kH},
      {"15:59:59 at UTC+8", kJan10 + 8 * kH - 1, Fixed(8 * kH), kJan10 - 2 * 86400 + 8 * kH},
      {"16:00:00 at UTC+8", kJan10 + 8 * kH, Fixed(8 * kH), kJan10 - 86400 + 8 * kH},
      {"23:59 at UTC+8", kJan10 + 15 * kH + 59 * 60, Fixed(8 * kH), kJan10 - 86400 + 8 * kH},
      // 00:30 local on Jan 11 is still before that day's 16:00.
      {"00:30 next day at UTC+8", kJan10 + 16 * kH + 30 * 60, Fixed(8 * kH), kJan10 - 86400 + 8 * kH},
      {"16:00 at UTC", kJan10 + 16 * kH, Fixed(0), kJan10 - 86400 + 16 * kH},
      {"09:00 at UTC-5", kJan10 + 14 * kH, Fixed(-5 * kH), kJan10 - 2 * 86400 + 21 * kH},
      // Clocks forward (+1 to +2): 16:00 on the day is 14:00Z; 24 hours
      // earlier the zone was at +1, so the window starts at 15:00 local.
      {"after clocks go forward", kMar29 + 15 * kH, Changing(kMar29 + kH, kH, 2 * kH), kMar29 - 86400 + 14 * kH},
      // Clocks back (+2 to +1): 16:00 on the day is 15:00Z, which was 17:00
      // local the day before.
      {"after clocks go back", kOct25 + 16 * kH, Changing(kOct25 + kH, 2 * kH, kH), kOct25 - 86400 + 15 * kH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unix(WindowStart(At(c.now), c.zone)), c.start);
  }
}

// Cells read into a row: times in the store's own form are read without the
// general layout parser, and must come out as that parser reads them, errors
// included; values are numbers or nothing.
TEST(SetInfluxResultTest, CellsAreReadAsTheLayoutParserAndNumberReaderReadThem) {
  for (const char* text :
       {"2026-01-09T08:00:00Z", "2026-01-09T08:10:00.25Z", "2024-02-29T23:59:59.123456789Z", "1970-01-01T00:00:00Z",
        "1969-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "2026-01-09T16:00:00+08:00", "2026-01-09T08:00:00.1234567891Z",
        "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-09T24:00:00Z", "2026-01-09T08:60:00Z",
        "2026-01-09T08:00:60Z", "2026-01-09 08:00:00Z", "2026-01-09T08:00:00", "2026-01-09T08:00:00.Z", "x"}) {
    SCOPED_TRACE(text);
    auto parsed = service::util::timex::FromJSON(json::Value(text), std::type_identity<service::util::timex::Time>{});
    const service::util::timex::Time want = parsed.value_or(service::util::timex::Time{});
    entity::TYM got;
    auto st = setInfluxResult(got, "time", tsdb::Cell(std::string(text)));
    ASSERT_EQ(st.has_value(), parsed.has_value());
    EXPECT_EQ(got.Time.Unix(), want.Unix());
    EXPECT_EQ(got.Time.UnixMilli(), want.UnixMilli());
  }
  struct Case {
    tsdb::Cell cell;
    bool ok;
    double val;
  };
  const std::vector<Case> cells = {
      {tsdb::Number{"1.0001"}, true, 1.0001},
      {tsdb::Number{"-8192"}, true, -8192},
      {tsdb::Number{"1e3"}, true, 1000},
      {tsdb::Number{"1e999"}, false, 0},
      {std::string("5"), false, 0},
      {nullptr, false, 0},
      {true, false, 0},
  };
  for (const auto& c : cells) {
    entity::TYM t;
    auto st = setInfluxResult(t, "val", c.cell);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(t.Val, c.val);
    if (!c.ok && std::holds_alternative<std::string>(c.cell)) {
      EXPECT_EQ(st.error().Text(), "IA非数值");
    }
  }
  entity::TYM other;
  EXPECT_TRUE(setInfluxResult(other, "other", tsdb::Cell(std::string("x"))).has_value());
}

// ---------------------------------------------------------------------------
// The asset service: answers every GET with the current reply.

using AssetService = bll_test::Gateway;

const unsigned kRun = std::random_device{}() % 1000000;

// The window of the evaluations: from 2026-01-09T08:00Z (16:00 at UTC+8),
// split a day later, evaluated 27 hours in.
const std::int64_t kStart = kJan10 - 86400 + 8 * kH;
const std::int64_t kSplit = kStart + 86400;
const std::int64_t kNow = kStart + 27 * kH;

// A point inside bucket k of the window (the bounds are strict, so not at
// the bucket's start).
SysTime InBucket(int k) { return At(kStart + k * 600 + 60); }

std::string Message(const std::string& model, const std::string& id, std::int64_t today, std::int64_t yesterday) {
  return R"({"modelId":")" + model + R"(","nodeId":")" + id + R"(","fields":{"todayYun":)" + std::to_string(today) +
         R"(,"yesterdayYun":)" + std::to_string(yesterday) +
         R"(},"uid":"","time":0,"inputMap":null,"custom":null,"mapping":null,"source":"","onlineType":"","fieldTypes":null})";
}

// What a test changes in the job it builds; the rest is the fixture's.
struct JobSetup {
  std::string model;                                      // TYMModelID
  std::shared_ptr<tsdb::TSDB> ts;                         // the fixture's store when empty
  std::string gateway;                                    // the fixture's asset service when empty
  int timeout = 5;                                        // the API client's time limit, seconds
  std::shared_ptr<service::init::redisdb::Client> redis;  // the settings' Redis; the fixture's when empty
};

class TYMTest : public bll_test::StackTest {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(i, "STATUS_TEST_INFLUX_URL");
    REQUIRE_SERVER(r, "STATUS_TEST_REDIS_ADDR");
    REQUIRE_SERVER(m, "STATUS_TEST_MONGO_URI");
    REQUIRE_SERVER(q, "STATUS_TEST_MQTT_ADDR");
    ASSERT_TRUE(redis_ && db_ && bus_) << "cannot connect to the stack";

    service::config::TSDB cfg;
    cfg.Influx.Addr = i;
    auto built = tsdb::NewTSDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    std::tie(ts_, ts_cleanup_) = std::move(*built);
    dbname_ = "tymtest" + std::to_string(kRun);
    ASSERT_TRUE(ts_->Query(Ctx(), "", "CREATE DATABASE \"" + dbname_ + "\"").has_value());

    UseProject("");
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    ASSERT_TRUE(redis_->HSet(Ctx(), "authToken",
                             {{project_, R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(exp.count() + 3600) +
                                             R"(,"accessToken":"tok"})"}}));

    sink_ = std::make_shared<LogSink>();
    logger::SetFormatter("json");
    logger::SetLevel(5);
    logger::SetOutput(sink_);

    recorder_ = std::make_shared<RecordingMQ>(bus_);
    scheduler_ = std::make_shared<cron::Scheduler>();
    tym_ = NewTYM();
  }

  // The job of the current project on the test's database, publishing
  // through the current recorder.
  std::shared_ptr<TYM> NewTYM(const JobSetup& setup = {}) {
    const std::string host = setup.gateway.empty() ? service_.host() : setup.gateway;
    return std::make_shared<TYM>(
        TYM::Deps{.C = scheduler_,
                  .Mq = recorder_,
                  .APIClient = AdaptAPIClient(api::NewClient(redis_, api::Config{"http", host, setup.timeout})),
                  .TSDBClient = setup.ts ? setup.ts : ts_,
                  .DB = db_,
                  .RedisDB = setup.redis ? setup.redis : redis_},
        TYM::Identity{.ProjectId = project_, .TYMModelID = setup.model, .DBName = dbname_});
  }

  void TearDown() override {
    logger::SetOutput(nullptr);
    logger::SetLevel(4);
    logger::SetFormatter("text");
    if (ts_) (void)ts_->Query(Ctx(), "", "DROP DATABASE \"" + dbname_ + "\"");
    if (ts_cleanup_) ts_cleanup_();
    for (const auto& p : projects_) {
      if (redis_) {
        (void)redis_->HDel(Ctx(), "authToken", {p});
        (void)redis_->Del(Ctx(), {p + "/setting"});
      }
      if (db_) {
        (void)db_->DropDatabase(Context::Background().WithTimeout(10s), p);
      }
    }
  }

  // A project (= database name) of this test alone; the jobs built from now
  // on evaluate it.
  void UseProject(const std::string& tag) {
    project_ = "tym" + std::to_string(kRun) + "_" + std::to_string(n_++) + tag;
    projects_.push_back(project_);
  }

  static Context Ctx() { return Context::Background().WithTimeout(10s); }
  // The context of an evaluation called directly: a bound far above what
  // the tests' evaluations take.
  static Context RunCtx() { return Context::Background().WithTimeout(60s); }

  void Write(const std::string& model, const std::string& id, const std::string& record, const std::string& field,
             json::Value value, SysTime at) {
    tsdb::Row row{.TableName = project_ + "_" + model,
                  .Ts = at,
                  .Tags = {{"id", id}, {"record", record}},
                  .Fields = {{field, std::move(value)}}};
    auto st = ts_->Write(Ctx(), dbname_, {row});
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  // The lines of the sink with the given level and message.
  std::size_t Count(const LogLine& line) {
    std::size_t n = 0;
    for (const auto& l : sink_->Lines()) n += l == line;
    return n;
  }

  AssetService service_;
  std::shared_ptr<tsdb::TSDB> ts_;
  std::function<void()> ts_cleanup_;
  std::string dbname_, project_;
  std::vector<std::string> projects_;
  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<RecordingMQ> recorder_;
  std::shared_ptr<cron::Scheduler> scheduler_;
  std::shared_ptr<TYM> tym_;
  static inline int n_ = 0;
};

TEST_F(TYMTest, RegistrationNeedsAModel) {
  auto st = tym_->TYMAnalysis();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "今运时模型id为空");
  EXPECT_TRUE(tym_->C->Entries().empty());

  tym_ = NewTYM({.model = "m"});
  ASSERT_TRUE(tym_->TYMAnalysis());
  EXPECT_EQ(tym_->C->Entries().size(), 1u);
}

// Every case writes its points into a measurement of its own model.
TEST_F(TYMTest, EvaluationsPublishEachListedAssetsMinutes) {
  struct Point {
    std::string id, record, field;
    json::Value value;
    int bucket;
  };
  struct Case {
    const char* name;
    std::vector<Point> points;
    std::vector<std::string> assets;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> want;  // asset -> (today, yesterday)
    std::vector<LogLine> lines;                                         // logged besides the usual ones
  };
  const int y = 0, t = 144;  // first bucket of yesterday, of today
  const std::vector<Case> cases = {
      {"three of one series, two of another, one shared",
       {{"a1", "0", "IA", 2.0, y + 1},
        {"a1", "0", "IA", 1.5, y + 2},
        {"a1", "0", "IA", 3.0, y + 3},
        {"a1", "0", "CC1", 1.0, y + 3},
        {"a1", "0", "CC1", 2.0, y + 10},
        {"a1", "0", "DCSTATUS", 8192.0, y + 11},
        {"a1", "0", "DCSTATUS", 8192.0, y + 1}},
       {"a1"},
       {{"a1", {0, 50}}},
       {}},
      {"seven buckets today, one yesterday, and an asset without series",
       {{"a2", "0", "DCSTATUS", 12288.0, t},
        {"a2", "0", "DCSTATUS", 8192.9, t + 1},
        {"a2", "0", "DCSTATUS", -8192.0, t + 2},
        {"a2", "0", "CC1", 0.5, t + 3},
        {"a2", "0", "IA", 1.0001, t + 4},
        {"a2", "0", "IA", 5.0, t + 17},
        {"a2", "0", "IA", 5.0, t + 5},
        {"a2", "0", "IA", 5.0, 143}},
       {"a2", "a3"},
       {{"a2", {70, 10}}, {"a3", {0, 0}}},
       {}},
      {"values that do not pass, and an asset not listed",
       {{"a4", "0", "IA", 1.0, y},
        {"a4", "0", "CC1", 0.0, y + 1},
        {"a4", "0", "DCSTATUS", 8191.0, y + 2},
        {"a4", "0", "DCSTATUS", 16384.0, y + 3},
        {"a4", "", "IA", 0.5, y + 4},
        {"ghost", "0", "IA", 9.0, t}},
       {"a4"},
       {{"a4", {0, 0}}},
       {}},
      // Every bucket of the window: 144 yesterday, 18 today (27 hours).
      {"a record series marks every bucket, a zero included",
       {{"a5", "1", "CC1", 0.0, t + 2}, {"a5", "0", "IA", 9.0, t + 3}},
       {"a5"},
       {{"a5", {180, 1440}}},
       {}},
      {"a failing series query",
       {{"a6", "0", "IA", 2.0, t}, {"a6", "0", "CC1", json::Value("text"), t + 1}, {"a6", "0", "DCSTATUS", 8192.0, y}},
       {"a6"},
       {{"a6", {10, 10}}},
       {{"error", "今运时,冲次查询错误,unsupported max iterator type: *query.stringInterruptIterator"}}},
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = "m" + std::to_string(n++);
    for (const auto& p : c.points) Write(model, p.id, p.record, p.field, p.value, InBucket(p.bucket));
    std::string list = "[";
    for (const auto& a : c.assets)
      list += std::string(list.size() > 1 ? "," : "") + R"({"id":")" + a + R"(","name":"n"})";
    service_.Reply(200, list + "]");
    sink_->Clear();
    recorder_ = std::make_shared<RecordingMQ>(bus_);
    tym_ = NewTYM();

    auto st = TYMPeer::Evaluate(*tym_, RunCtx(), model, At(kNow), At(kStart));
    ASSERT_TRUE(st) << st.error().Text();

    std::map<std::string, std::vector<std::string>> want;
    for (const auto& [id, minutes] : c.want) want[id] = {Message(model, id, minutes.first, minutes.second)};
    EXPECT_EQ(recorder_->DataOf(project_), want);
    EXPECT_EQ(recorder_->Count(), c.assets.size());
    EXPECT_EQ(Count({"debug", "今运数据发送成功"}), c.assets.size());
    for (const auto& l : c.lines) EXPECT_EQ(Count(l), 1u) << l.msg;
    std::size_t errors = 0;
    for (const auto& l : sink_->Lines()) errors += l.level == "error";
    EXPECT_EQ(errors, c.lines.size());
  }
  // The asset service was asked for the model's assets in the project.
  ASSERT_FALSE(service_.Queries().empty());
  EXPECT_EQ(json::Parse(service_.Queries().back()).value(), (json::Value{{"filter", {{"model", "m4"}}}}));
  EXPECT_EQ(service_.Projects().back(), project_);
}

// Thousands of assets of every kind at once, written in one batch: each
// gets its own minutes, whatever the other assets' series hold.
TEST_F(TYMTest, ARunOverThousandsOfAssetsGivesEachItsMinutes) {
  constexpr int kAssets = 3000;
  struct Point {
    const char *record, *field;
    double value;
    int bucket;
  };
  // Asset i's points: the ones that pass at buckets depending on i, and
  // ones that do not pass; every fifth asset also has a record series,
  // which marks all 162 buckets of the window.
  auto points = [](int i) {
    std::vector<Point> p = {{"0", "IA", 0.5, 0},        {"0", "IA", 1.0 + (i % 2), i % 144},  // passes for odd i
                            {"0", "CC1", 0.0, 5},       {"0", "CC1", 0.5, 144 + i % 18},      // passes
                            {"0", "DCSTATUS", 8191, 7}, {"0", "DCSTATUS", 8192.0 + i % 4, (i * 7) % 162}};  // passes
    if (i % 5 == 0) p.push_back({"1", "CC1", 0.0, 100});
    return p;
  };
  std::vector<tsdb::Row> rows;
  std::string list = "[";
  std::map<std::string, std::vector<std::string>> want;
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = "p" + std::to_string(i);
    std::set<int> marked;
    for (const auto& p : points(i)) {
      rows.push_back(tsdb::Row{.TableName = project_ + "_big",
                               .Ts = InBucket(p.bucket),
                               .Tags = {{"id", id}, {"record", p.record}},
                               .Fields = {{p.field, p.value}}});
      const std::string_view f = p.field;
      if (f == "IA" ? p.value > 1 : f == "CC1" ? p.value > 0 : (static_cast<long>(p.value) & 0x2000) != 0)
        marked.insert(p.bucket);
    }
    if (i % 5 == 0)
      for (int b = 0; b < 162; ++b) marked.insert(b);
    std::int64_t today = 0, yesterday = 0;
    for (int b : marked) (b < 144 ? yesterday : today) += 10;
    want[id] = {Message("big", id, today, yesterday)};
    list += std::string(i ? "," : "") + R"({"id":")" + id + R"(","name":"n"})";
  }
  auto st = ts_->Write(Ctx(), dbname_, rows);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  service_.Reply(200, list + "]");

  ASSERT_TRUE(TYMPeer::Evaluate(*tym_, RunCtx(), "big", At(kNow), At(kStart)));
  EXPECT_EQ(recorder_->Count(), static_cast<std::size_t>(kAssets));
  EXPECT_TRUE(recorder_->DataOf(project_) == want) << "the figures of some assets differ";
  EXPECT_TRUE(sink_->With("查询错误").empty());
}

// A time-series store played by an HTTP server of the test, for answers the
// real one does not give: each statement is answered by its field's entry
// (a whole body, or a body cut off where the connection then closes).
class ScriptedStore {
 public:
  struct Answer {
    std::string body;
    int status = 200;
    // Bytes sent before the connection closes; all when npos.
    std::size_t cut = std::string::npos;
    bool chunked = false;  // sent in chunks instead of with its length
  };

  ScriptedStore() {
    server_.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Post("/query", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string q = req.get_param_value("q");
      Answer a;
      {
        std::lock_guard lk(mu_);
        for (const auto& [field, answer] : answers_)
          if (q.find("max(\"" + field + "\")") != std::string::npos) a = answer;
      }
      res.status = a.status;
      if (a.cut == std::string::npos) return res.set_content(a.body, "application/json");
      auto body = std::make_shared<std::string>(a.body);
      const std::size_t cut = a.cut;
      // Half of what is left of the cut per write, so the answer goes out
      // in pieces; the provider gives up at the cut, which closes the
      // connection.
      auto provide = [body, cut](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= cut) return false;
        return sink.write(body->data() + offset, std::max<std::size_t>(1, (cut - offset) / 2));
      };
      if (a.chunked)
        res.set_chunked_content_provider("application/json", [provide](std::size_t offset, httplib::DataSink& sink) {
          return provide(offset, sink);
        });
      else
        res.set_content_provider(
            body->size(), "application/json",
            [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing_env::ServeAfterBind(server_);
  }
  ~ScriptedStore() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(std::map<std::string, Answer> answers) {
    std::lock_guard lk(mu_);
    answers_ = std::move(answers);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

// One series answer: "values" of (bucket, cell text) rows.
std::string SeriesJSON(const std::string& tags, const std::vector<std::pair<int, std::string>>& rows) {
  std::string values;
  for (const auto& [bucket, cell] : rows) {
    const std::int64_t t = kStart + bucket * 600;
    char when[32];
    std::tm tm{};
    const std::time_t tt = t;
    gmtime_r(&tt, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    values += std::string(values.empty() ? "" : ",") + "[\"" + when + "\"," + cell + "]";
  }
  return R"({"name":"m",)" + tags + R"("columns":["time","val"],"values":[)" + values + "]}";
}
std::string AnswerJSON(const std::vector<std::string>& series) {
  std::string joined;
  for (const auto& s : series) joined += (joined.empty() ? "" : ",") + s;
  return R"({"results":[{"statement_id":0,"series":[)" + joined + "]}]}";
}

// Answers that fail in part or in whole, as the store sends them or cut off
// on their way: a series without its tags and a cell that is no number
// count for nothing, a result's error fails its series query with that text,
// and an answer cut off mid-way fails its query with the transfer's error;
// the rows that arrived before the cut count for nothing.
TEST_F(TYMTest, AnswersFailingInPartOrCutOffCountForNothing) {
  ScriptedStore store;
  service::config::TSDB cfg;
  cfg.Influx.Addr = store.URL();
  auto built = tsdb::NewTSDB(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto [scripted, cleanup] = std::move(*built);

  // a: IA at bucket 3 (and a fill zero), in a good answer.
  const std::string iaGood = AnswerJSON({SeriesJSON(R"("tags":{"id":"a","record":"0"},)", {{2, "0"}, {3, "7"}})});
  // A long answer whose first series marks b's bucket 150, before the cut.
  std::vector<std::string> many = {SeriesJSON(R"("tags":{"id":"b","record":"0"},)", {{150, "2"}})};
  for (int i = 0; i < 200; ++i) {
    std::vector<std::pair<int, std::string>> zeros;
    for (int k = 0; k < 162; ++k) zeros.emplace_back(k, "0");
    many.push_back(SeriesJSON(R"("tags":{"id":"z)" + std::to_string(i) + R"(","record":"0"},)", zeros));
  }
  const std::string longAnswer = AnswerJSON(many);

  struct Case {
    const char* name;
    std::map<std::string, ScriptedStore::Answer> answers;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> want;  // asset -> (today, yesterday)
    std::vector<std::string> failures;                                  // error lines' starts
  };
  const std::vector<Case> cases = {
      {"series without their tags and cells that are no number",
       {{"IA", {iaGood}},
        {"CC1",
         {AnswerJSON({SeriesJSON("", {{10, "5"}}), SeriesJSON(R"("tags":{"id":"b"},)", {{11, "5"}}),
                      SeriesJSON(R"("tags":{"record":"0"},)", {{12, "5"}}),
                      SeriesJSON(R"("tags":{"id":"b","record":"0"},)",
                                 {{13, "\"5\""}, {14, "null"}, {15, "true"}, {16, "[5]"}, {145, "5"}}),
                      // A record series: every row counts, whatever its cell.
                      SeriesJSON(R"("tags":{"id":"c","record":"1"},)", {{20, "\"x\""}, {21, "null"}})})}},
        {"DCSTATUS", {AnswerJSON({})}}},
       {{"a", {0, 10}}, {"b", {10, 0}}, {"c", {0, 20}}},
       {}},
      {"an error inside the result",
       {{"IA", {iaGood}},
        {"CC1", {R"({"results":[{"statement_id":0,"error":"shard 7 is unavailable"}]})"}},
        {"DCSTATUS",
         {R"({"results":[{"statement_id":0,"series":[)" +
          SeriesJSON(R"("tags":{"id":"b","record":"0"},)", {{150, "8192"}}) +
          R"(]},{"statement_id":1,"error":"a later statement failed"}]})"}}},
       {{"a", {0, 10}}, {"b", {0, 0}}, {"c", {0, 0}}},
       {"今运时,冲次查询错误,shard 7 is unavailable", "今运时,电参状态查询错误,a later statement failed"}},
      {"an answer cut off after its length was announced",
       {{"IA", {iaGood}}, {"CC1", {longAnswer, 200, longAnswer.size() * 2 / 3}}, {"DCSTATUS", {AnswerJSON({})}}},
       {{"a", {0, 10}}, {"b", {0, 0}}, {"c", {0, 0}}},
       {"今运时,冲次查询错误,Post \"" + store.URL() + "/query\": "}},
      {"an answer cut off in the middle of its chunks",
       {{"IA", {longAnswer, 200, longAnswer.size() / 2, true}}, {"CC1", {iaGood}}, {"DCSTATUS", {AnswerJSON({})}}},
       {{"a", {0, 10}}, {"b", {0, 0}}, {"c", {0, 0}}},
       {"今运时,电流查询错误,Post \"" + store.URL() + "/query\": "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.Set(c.answers);
    service_.Reply(200, R"([{"id":"a","name":"n"},{"id":"b","name":"n"},{"id":"c","name":"n"}])");
    recorder_ = std::make_shared<RecordingMQ>(bus_);
    sink_->Clear();
    tym_ = NewTYM({.ts = scripted});
    ASSERT_TRUE(TYMPeer::Evaluate(*tym_, RunCtx(), "m", At(kNow), At(kStart)));

    std::map<std::string, std::vector<std::string>> want;
    for (const auto& [id, minutes] : c.want) want[id] = {Message("m", id, minutes.first, minutes.second)};
    EXPECT_EQ(recorder_->DataOf(project_), want);
    std::size_t errors = 0;
    for (const auto& l : sink_->Lines()) errors += l.level == "error";
    EXPECT_EQ(errors, c.failures.size());
    for (const auto& failure : c.failures) {
      auto lines = sink_->With(failure);
      ASSERT_EQ(lines.size(), 1u) << failure;
      EXPECT_EQ(lines[0].level, "error");
      EXPECT_TRUE(lines[0].msg.starts_with(failure)) << lines[0].msg;
    }
  }
  cleanup();
}

// The store gone for one run (connections reset, new ones refused): the
// three failed queries are logged and no zero figures go out; the next run,
// with the store back, publishes the real ones.
TEST_F(TYMTest, StoreDownForARunLogsItAndTheNextRunPublishes) {
  const std::string url = testing_env::Get("STATUS_TEST_INFLUX_URL");
  const auto colon = url.rfind(':');
  testing_env::TcpProxy proxy("127.0.0.1", std::stoi(url.substr(colon + 1)));
  service::config::TSDB cfg;
  cfg.Influx.Addr = "http://" + proxy.Addr();
  auto built = tsdb::NewTSDB(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto [viaProxy, cleanup] = std::move(*built);
  tym_ = NewTYM({.ts = viaProxy});

  constexpr int kAssets = 200;
  std::string list = "[";
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = "d" + std::to_string(i);
    list += std::string(i ? "," : "") + R"({"id":")" + id + R"(","name":"n"})";
    Write("m", id, "0", "IA", 5.0, InBucket(144 + i % 18));
  }
  service_.Reply(200, list + "]");
  // One run through the proxy first, so that the client holds connections
  // that the outage then cuts.
  ASSERT_TRUE(TYMPeer::Evaluate(*tym_, RunCtx(), "m", At(kNow), At(kStart)));
  ASSERT_EQ(recorder_->Count(), static_cast<std::size_t>(kAssets));

  proxy.Down();
  recorder_ = std::make_shared<RecordingMQ>(bus_);
  tym_ = NewTYM({.ts = viaProxy});
  sink_->Clear();
  const auto began = std::chrono::steady_clock::now();
  // Run as the job runs it: the run counts as failed, and each query the
  // store did not answer as its error.
  auto& job = service::metrics::ForJob("tym_store_down_test");
  const uint64_t influx0 = service::metrics::ServerErrors(service::metrics::Upstream::kInfluxDB);
  job.Run(std::chrono::system_clock::now(),
          [&] { EXPECT_TRUE(TYMPeer::Evaluate(*tym_, RunCtx(), "m", At(kNow), At(kStart))); });
  EXPECT_EQ(job.failed.Value(), 1u);
  EXPECT_GE(service::metrics::ServerErrors(service::metrics::Upstream::kInfluxDB) - influx0, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  for (const char* failure : {"今运时,电流查询错误,", "今运时,冲次查询错误,", "今运时,电参状态查询错误,"}) {
    auto lines = sink_->With(failure);
    ASSERT_EQ(lines.size(), 1u) << failure;
    EXPECT_EQ(lines[0].level, "error");
  }
  EXPECT_EQ(recorder_->Count(), 0u) << "figures went out without the store";

  ASSERT_TRUE(proxy.Up());
  sink_->Clear();
  job.Run(std::chrono::system_clock::now(),
          [&] { EXPECT_TRUE(TYMPeer::Evaluate(*tym_, RunCtx(), "m", At(kNow), At(kStart))); });
  EXPECT_EQ(job.ok.Value(), 1u);
  EXPECT_EQ(job.failed.Value(), 1u);
  EXPECT_TRUE(sink_->With("查询错误").empty()) << sink_->With("查询错误").front().msg;
  auto sent = recorder_->DataOf(project_);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kAssets));
  EXPECT_EQ(sent["d0"], std::vector<std::string>{Message("m", "d0", 10, 0)});
  EXPECT_EQ(sent["d17"], std::vector<std::string>{Message("m", "d17", 10, 0)});
  cleanup();
}

// The gateway answering garbage or not at all: the run ends within the
// client's time limit with the asset list's error, and publishes nothing.
TEST_F(TYMTest, GatewayGarbageOrSilenceEndsTheRunWithinItsLimit) {
  testing_env::SilentPort silent;
  struct Case {
    const char* name;
    int status;  // 0: the silent port
    std::string body;
    std::string error;  // the start of the run's error
  };
  const std::vector<Case> cases = {
      {"silent", 0, "", "查询资产,"},
      {"html page", 200, "<html><body>bad gateway</body></html>", "查询资产,"},
      {"cut short", 200, R"([{"id":"a","na)", "查询资产,"},
      {"not a list", 200, R"({"id":"a"})", "查询资产,"},
      {"bad status", 502, "upstream", "查询资产,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_ = std::make_shared<RecordingMQ>(bus_);
    service_.Reply(c.status ? c.status : 200, c.body);
    // A time limit of one second.
    tym_ = NewTYM({.gateway = c.status ? service_.host() : silent.Addr(), .timeout = 1});
    const auto began = std::chrono::steady_clock::now();
    auto st = TYMPeer::Evaluate(*tym_, RunCtx(), "m", At(kNow), At(kStart));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    EXPECT_LT(took, 3s);
    EXPECT_EQ(recorder_->Count(), 0u);
  }
}

// At UTC+5:45 the window starts at 10:15Z, off the store's ten-minute
// buckets (10:10Z, 10:20Z, ...): the walk goes by the buckets.
TEST_F(TYMTest, ZonesOffTheTenMinuteGridCountTheStoresBuckets) {
  const std::int64_t off = 5 * kH + 45 * 60;
  const std::int64_t now = kJan10 + 13 * kH + 15 * 60;  // 19:00 local
  const SysTime start = WindowStart(At(now), Fixed(off));
  ASSERT_EQ(Unix(start), kJan10 - 86400 + 10 * kH + 15 * 60);
  const std::int64_t day1 = kJan10 - 86400;
  // a: the bucket that holds the window start is before the first walked
  // start (10:20Z); 10:10Z on the second day starts before the split
  // (10:15Z) and counts for yesterday.
  for (std::int64_t at : {day1 + 10 * kH + 16 * 60, day1 + 10 * kH + 21 * 60, kJan10 + 10 * kH + 14 * 60,
                          kJan10 + 10 * kH + 25 * 60, kJan10 + 13 * kH + 11 * 60})
    Write("m", "a", "0", "IA", 5.0, At(at));
  // b: a record series marks every bucket: 144 for a whole day, and the
  // 18 from 10:20Z to 13:10Z today.
  Write("m", "b", "1", "CC1", 0.0, At(kJan10 + 12 * kH));
  service_.Reply(200, R"([{"id":"a","name":"n"},{"id":"b","name":"n"}])");

  ASSERT_TRUE(TYMPeer::Evaluate(*tym_, RunCtx(), "m", At(now), start));
  EXPECT_EQ(recorder_->DataOf(project_),
            (std::map<std::string, std::vector<std::string>>{{"a", {Message("m", "a", 20, 20)}},
                                                             {"b", {Message("m", "b", 180, 1440)}}}));
}

TEST_F(TYMTest, StatementsNameTheMeasurementAndTheStrictBounds) {
  service_.Reply(200, R"([{"id":"a"}])");
  ASSERT_TRUE(TYMPeer::Evaluate(*tym_, RunCtx(), "m\"x", At(kNow), At(kStart)));
  const std::string where = " WHERE time > " + std::to_string(kStart) + "000000000 and time < " + std::to_string(kNow) +
                            "000000000 GROUP BY time(10m),id,record FILL(0)";
  const std::string from = " FROM \"" + project_ + "_m\\\"x\"";
  EXPECT_EQ(Count({"debug", "今运时,IA查询:SELECT max(\"IA\") AS \"val\"" + from + where}), 1u);
  EXPECT_EQ(Count({"debug", "今运时,CC1查询:SELECT max(\"CC1\") AS \"val\"" + from + where}), 1u);
  EXPECT_EQ(Count({"debug", "今运时,DCSTATUS查询:SELECT max(\"DCSTATUS\") AS \"val\"" + from + where}), 1u);
  // The quoted id reaches the store as one name: no statement failed.
  EXPECT_EQ(sink_->With("查询错误").size(), 0u);
  EXPECT_EQ(recorder_->DataOf(project_)["a"], (std::vector<std::string>{Message(R"(m\"x)", "a", 0, 0)}));
}

TEST_F(TYMTest, AFailingAssetListPublishesNothing) {
  Write("m", "a", "0", "IA", 5.0, InBucket(1));
  service_.Reply(500, R"({"message":"boom"})");
  auto st = TYMPeer::Evaluate(*tym_, RunCtx(), "m", At(kNow), At(kStart));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("查询资产,", 0), 0u) << st.error().Text();
  EXPECT_EQ(recorder_->Count(), 0u);
  EXPECT_TRUE(sink_->With("今运时,IA查询").empty());
}

TEST_F(TYMTest, TheJobRunsOverTheWindowOfItsClockAfterTheSettingsGate) {
  tym_ = NewTYM({.model = "m"});
  ASSERT_TRUE(tym_->TYMAnalysis());
  service_.Reply(200, R"([{"id":"a","name":"n"}])");
  // Two buckets before the split, one after; the clock stands at the
  // window's evaluation time in the host's zone.
  const SysTime now = At(kNow);
  const std::int64_t start = Unix(WindowStart(now));
  for (std::int64_t at : {start + 60, start + 660, start + 86400 + 60}) Write("m", "a", "0", "IA", 5.0, At(at));
  TYMPeer::SetClock(*tym_, [now] { return now; });

  tym_->run();
  EXPECT_EQ(Count({"debug", "开始"}), 1u);
  EXPECT_EQ(recorder_->DataOf(project_)["a"], (std::vector<std::string>{Message("m", "a", 10, 20)}));

  // Settings that cannot be read end the run before anything is asked.
  recorder_ = std::make_shared<RecordingMQ>(bus_);
  sink_->Clear();
  UseProject("_bad");
  tym_ = NewTYM({.model = "m"});
  auto saved = mongodb::SaveOne(Ctx(), db_->Database(project_).Collection("setting"),
                                mongodb::Value(mongodb::Document{{"_id", "s"}, {"project", "not an object"}}));
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  tym_->run();
  auto lines = sink_->With("查询setting错误:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(recorder_->Count(), 0u);
  EXPECT_TRUE(sink_->With("今运时,IA查询").empty());
}

// A time-series store that answers its ping at once and holds every query
// until released (then fails it).
class SlowStore {
 public:
  SlowStore() {
    server_.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Post("/query", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return released_; });
      res.status = 500;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing_env::ServeAfterBind(server_);
  }
  ~SlowStore() {
    Release();
    server_.stop();
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A server that never answers, at each step of a run: the run's own
// deadline ends the call that waits, the run stops with the deadline's
// error well before any client's own limit (Redis 10 s, the asset service
// 30 s here, the store none), and nothing is published.
TEST_F(TYMTest, ARunWhoseDeadlinePassesStopsWithTheDeadlineError) {
  bll_test::SlowRedis slowRedis;
  SlowStore slowStore;
  testing_env::SilentPort silent;
  service::config::Redis rc;
  rc.Addrs = {slowRedis.addr()};
  auto slow = service::init::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(slow.has_value()) << slow.error().Text();
  service::config::TSDB tc;
  tc.Influx.Addr = "http://" + slowStore.Addr();
  auto silentStore = tsdb::NewTSDB(tc);
  ASSERT_TRUE(silentStore.has_value()) << silentStore.error().Text();

  struct Case {
    const char* name;
    JobSetup setup;
    std::vector<std::string> failures;  // the error lines' starts, each logged once
  };
  const std::vector<Case> cases = {
      // The settings document is read from the store and then written to
      // Redis, where the write waits.
      {"settings write to a Redis that holds it", {.model = "m", .redis = slow->first}, {"查询setting错误:"}},
      {"asset service that never answers", {.model = "m", .gateway = silent.Addr(), .timeout = 30}, {"查询资产,"}},
      {"store that never answers",
       {.model = "m", .ts = silentStore->first},
       {"今运时,电流查询错误,", "今运时,冲次查询错误,", "今运时,电参状态查询错误,"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All on the fixture's project, whose token the asset service needs;
    // the settings only ever reach the cache through a real Redis.
    if (c.setup.redis) {
      auto saved = mongodb::SaveOne(Ctx(), db_->Database(project_).Collection("setting"),
                                    mongodb::Value(mongodb::Document{{"_id", "s"}}));
      ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    }
    Write("m", "a", "0", "IA", 5.0, At(Unix(WindowStart(At(kNow))) + 60));
    service_.Reply(200, R"([{"id":"a","name":"n"}])");
    recorder_ = std::make_shared<RecordingMQ>(bus_);
    sink_->Clear();
    tym_ = NewTYM(c.setup);
    ASSERT_TRUE(tym_->TYMAnalysis());
    TYMPeer::SetClock(*tym_, [] { return At(kNow); });
    TYMPeer::SetRunLimit(*tym_, 1s);

    const auto began = std::chrono::steady_clock::now();
    tym_->run();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    for (const auto& failure : c.failures) {
      auto lines = sink_->With(failure);
      ASSERT_EQ(lines.size(), 1u) << failure;
      EXPECT_EQ(lines[0].level, "error");
      EXPECT_NE(lines[0].msg.find("context deadline exceeded"), std::string::npos) << lines[0].msg;
    }
    EXPECT_EQ(recorder_->Count(), 0u);
  }
  slowRedis.Release();
  slowStore.Release();
  slow->second();
  silentStore->second();
}

// The asset list's error keeps its cause's code, so that a caller can tell
// a deadline or a cancellation from a refusal.
TEST_F(TYMTest, TheAssetListsErrorKeepsItsCausesCode) {
  testing_env::SilentPort silent;
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel();
  struct Case {
    const char* name;
    Context ctx;
    service::errors::Code code;
  };
  const std::vector<Case> cases = {
      {"deadline", Context::Background().WithTimeout(300ms), service::errors::Code::kDeadlineExceeded},
      {"cancelled", cancelled, service::errors::Code::kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tym_ = NewTYM({.gateway = silent.Addr(), .timeout = 30});
    auto st = TYMPeer::Evaluate(*tym_, c.ctx, "m", At(kNow), At(kStart));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("查询资产,")) << st.error().Text();
    EXPECT_TRUE(st.error().Is(c.code)) << st.error().Text();
  }
}

}  // namespace
}  // namespace app::bll
