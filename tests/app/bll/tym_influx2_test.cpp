// The running-time job on InfluxDB 2.x (the stack's real server, through
// its InfluxQL endpoint and the DBRP mapping the stack makes), against the
// same job on InfluxDB 1.x.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/bll/tym.h"
#include "app/bll/tym_peer.h"
#include "fixture.h"
#include "service/api/api.h"
#include "service/init/cron/cron.h"
#include "service/init/influxdb/point.h"
#include "service/init/influxdb/v2/client.h"
#include "service/init/tsdb/tsdb.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "testing/env.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;
namespace api = service::api;
namespace cron = service::init::cron;
namespace influxdb = service::init::influxdb;
namespace json = service::util::json;
namespace logger = service::logger;
namespace tsdb = service::init::tsdb;
using service::context::Context;

using bll_test::LogSink;
using bll_test::RecordingMQ;

SysTime At(std::int64_t unix) { return SysTime(std::chrono::seconds(unix)); }

const unsigned kRun = std::random_device{}() % 1000000;

// The window: from 2026-01-09T08:00Z (16:00 at UTC+8), split a day later,
// evaluated 27 hours in (162 buckets).
constexpr std::int64_t kStart = 1767916800 + 8 * 3600;
constexpr std::int64_t kNow = kStart + 27 * 3600;
constexpr int kBuckets = 162, kToday = 144;

Context Ctx() { return Context::Background().WithTimeout(30s); }

// Minutes of (today, yesterday) per asset.
using Minutes = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;

class TYMInflux2Test : public bll_test::StackTest {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(i1, "STATUS_TEST_INFLUX_URL");
    REQUIRE_SERVER(i2, "STATUS_TEST_INFLUX2_URL");
    REQUIRE_SERVER(r, "STATUS_TEST_REDIS_ADDR");
    REQUIRE_SERVER(m, "STATUS_TEST_MONGO_URI");
    REQUIRE_SERVER(q, "STATUS_TEST_MQTT_ADDR");
    ASSERT_TRUE(redis_ && db_ && bus_) << "cannot connect to the stack";
    url2_ = i2;
    token_ = testing_env::Get("STATUS_TEST_INFLUX2_TOKEN");
    org_ = testing_env::Get("STATUS_TEST_INFLUX2_ORG");
    bucket_ = testing_env::Get("STATUS_TEST_INFLUX2_BUCKET");
    db2_ = testing_env::Get("STATUS_TEST_INFLUX2_DB");

    service::config::TSDB c1;
    c1.Influx.Addr = i1;
    auto b1 = tsdb::NewTSDB(c1);
    ASSERT_TRUE(b1.has_value()) << b1.error().Text();
    std::tie(ts1_, cleanup1_) = std::move(*b1);
    db1_ = "tym2test" + std::to_string(kRun);
    ASSERT_TRUE(ts1_->Query(Ctx(), "", "CREATE DATABASE \"" + db1_ + "\"").has_value());
    ts2_ = Influx2(token_);

    project_ = "tym2" + std::to_string(kRun) + "_" + std::to_string(n_++);
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    ASSERT_TRUE(redis_->HSet(Ctx(), "authToken",
                             {{project_, R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(exp.count() + 3600) +
                                             R"(,"accessToken":"tok"})"}}));
    sink_ = std::make_shared<LogSink>();
    logger::SetFormatter("json");
    logger::SetLevel(4);
    logger::SetOutput(sink_);
    scheduler_ = std::make_shared<cron::Scheduler>();
  }

  void TearDown() override {
    logger::SetOutput(nullptr);
    logger::SetFormatter("text");
    if (ts1_) (void)ts1_->Query(Ctx(), "", "DROP DATABASE \"" + db1_ + "\"");
    if (cleanup1_) cleanup1_();
    for (auto& c : cleanups_) c();
    if (redis_) {
      (void)redis_->HDel(Ctx(), "authToken", {project_});
      (void)redis_->Del(Ctx(), {project_ + "/setting"});
    }
    if (db_) (void)db_->DropDatabase(Ctx(), project_);
  }

  // The 2.x back end as the service builds it for DBType "INFLUX2".
  std::shared_ptr<tsdb::TSDB> Influx2(const std::string& token) {
    service::config::TSDB cfg;
    cfg.DBType = "INFLUX2";
    cfg.Influx2.Addr = url2_;
    cfg.Influx2.Token = token;
    auto built = tsdb::NewTSDB(cfg);
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    if (!built) return nullptr;
    cleanups_.push_back(built->second);
    return built->first;
  }

  // One evaluation of the job of `model` on `ts` and database `dbname`: what
  // it published per asset.
  Minutes Run(const std::shared_ptr<tsdb::TSDB>& ts, const std::string& dbname, const std::string& model,
              std::shared_ptr<RecordingMQ>& recorder) {
    recorder = std::make_shared<RecordingMQ>(bus_);
    auto job = std::make_shared<TYM>(
        TYM::Deps{.C = scheduler_,
                  .Mq = recorder,
                  .APIClient = AdaptAPIClient(api::NewClient(redis_, api::Config{"http", service_.host(), 30})),
                  .TSDBClient = ts,
                  .DB = db_,
                  .RedisDB = redis_},
        TYM::Identity{.ProjectId = project_, .TYMModelID = model, .DBName = dbname});
    auto st = TYMPeer::Evaluate(*job, Context::Background().WithTimeout(120s), model, At(kNow), At(kStart));
    EXPECT_TRUE(st) << st.error().Text();
    Minutes out;
    for (const auto& [id, messages] : recorder->DataOf(project_)) {
      EXPECT_EQ(messages.size(), 1u) << id;
      auto v = json::Parse(messages.front());
      EXPECT_TRUE(v.has_value()) << messages.front();
      if (!v) continue;
      const auto& f = v->at("fields");
      out[id] = {f.at("todayYun").get<std::int64_t>(), f.at("yesterdayYun").get<std::int64_t>()};
    }
    return out;
  }

  void ListAssets(const std::vector<std::string>& ids) {
    std::string list = "[";
    for (const auto& id : ids) list += std::string(list.size() > 1 ? "," : "") + R"({"id":")" + id + R"(","name":"n"})";
    service_.Reply(200, list + "]");
  }

  bll_test::Gateway service_;
  std::string url2_, token_, org_, bucket_, db1_, db2_, project_;
  std::shared_ptr<tsdb::TSDB> ts1_, ts2_;
  std::function<void()> cleanup1_;
  std::vector<std::function<void()>> cleanups_;
  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<cron::Scheduler> scheduler_;
  static inline int n_ = 0;
};

// The same points in both stores, thousands of assets with values on both
// sides of every series' test, several points in one bucket (the maximum
// decides), record series that mark the whole window, and tags the store
// leaves out: both back ends give every asset the same minutes, and those
// are the minutes the buckets call for.
TEST_F(TYMInflux2Test, BothBackEndsPublishTheSameMinutesForEveryAsset) {
  constexpr int kAssets = 2000;
  const std::string model = "m";
  const std::string measurement = project_ + "_" + model;
  struct Value {
    const char* field;
    double v;
  };
  const std::vector<Value> values = {{"IA", 0.5},           {"IA", 1.0},           {"IA", 1.0001},
                                     {"IA", 5.0},           {"CC1", 0.0},          {"CC1", 0.5},
                                     {"CC1", 3.0},          {"DCSTATUS", 8191.0},  {"DCSTATUS", 8192.0},
                                     {"DCSTATUS", 12288.0}, {"DCSTATUS", 16384.0}, {"DCSTATUS", -8192.0}};
  auto passes = [](const std::string& field, double max) {
    if (field == "IA") return max > 1;
    if (field == "CC1") return max > 0;
    return (static_cast<std::int64_t>(max) & 0x2000) != 0;
  };

  std::mt19937 rng(kRun);
  std::vector<tsdb::Row> rows;
  std::vector<influxdb::Point> points;
  std::vector<std::string> ids;
  // (asset, record, field, bucket) -> the maximum written there.
  std::map<std::tuple<std::string, std::string, std::string, int>, double> max;
  std::set<std::string> whole_window;  // assets with a record "1" series
  for (int a = 0; a < kAssets; ++a) {
    const std::string id = "d" + std::to_string(a);
    ids.push_back(id);
    const int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) {
      const Value& val = values[rng() % values.size()];
      // Mostly record "0"; now and then "1", or empty (a tag the store
      // leaves out: the grouping gives it the empty value, which is
      // judged by the values like "0").
      const unsigned pick = rng() % 100;
      const std::string record = pick < 2 ? "1" : pick < 5 ? "" : "0";
      const int bucket = static_cast<int>(rng() % (kBuckets / 3));  // crowded: several points per bucket
      // Never two points of an asset at one time (the store would keep the
      // last, not the larger).
      const SysTime at = At(kStart + bucket * 3 * 600 + 60 + k * 70 + static_cast<int>(rng() % 60));
      const int b = bucket * 3;
      rows.push_back(tsdb::Row{.TableName = measurement,
                               .Ts = at,
                               .Tags = {{"id", id}, {"record", record}},
                               .Fields = {{val.field, json::Value(val.v)}}});
      auto p = influxdb::NewPoint(measurement, {{"id", id}, {"record", record}}, {{val.field, json::Value(val.v)}}, at);
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      points.push_back(std::move(*p));
      if (record == "1") whole_window.insert(id);
      auto key = std::make_tuple(id, record, std::string(val.field), b);
      auto it = max.find(key);
      if (it == max.end() || val.v > it->second) max[key] = val.v;
    }
  }
  ids.push_back("absent");  // listed, but in neither store

  // The minutes the buckets call for.
  std::map<std::string, std::set<int>> marked;
  for (const auto& [key, m] : max)
    if (passes(std::get<2>(key), m)) marked[std::get<0>(key)].insert(std::get<3>(key));
  Minutes want;
  for (const auto& id : ids) {
    std::int64_t today = 0, yesterday = 0;
    for (int b = 0; b < kBuckets; ++b) {
      if (!whole_window.contains(id) && !marked[id].contains(b)) continue;
      (b < kToday ? yesterday : today) += 10;
    }
    want[id] = {today, yesterday};
  }

  auto st = ts1_->Write(Ctx(), db1_, rows);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto v2 = influxdb::v2::NewClientWithOptions(url2_, token_, influxdb::v2::DefaultOptions().SetUseGZip(true));
  st = v2->WritePoint(Ctx(), org_, bucket_, points);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ListAssets(ids);

  std::shared_ptr<RecordingMQ> rec1, rec2;
  const Minutes from1 = Run(ts1_, db1_, model, rec1);
  const Minutes from2 = Run(ts2_, db2_, model, rec2);
  EXPECT_TRUE(sink_->With("查询错误").empty()) << sink_->With("查询错误").front().msg;
  ASSERT_EQ(from1.size(), ids.size());
  ASSERT_EQ(from2.size(), ids.size());
  std::size_t differ = 0, counted = 0;
  for (const auto& id : ids) {
    if (from1.at(id) != from2.at(id) && ++differ <= 5)
      ADD_FAILURE() << id << ": 1.x " << from1.at(id).first << "/" << from1.at(id).second << ", 2.x "
                    << from2.at(id).first << "/" << from2.at(id).second;
    counted += from2.at(id) != std::pair<std::int64_t, std::int64_t>{0, 0};
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_EQ(from2, want);
  EXPECT_EQ(from1, want);
  // The points leave most assets with some minutes, a few with a whole window.
  EXPECT_GT(counted, ids.size() / 2);
  EXPECT_GT(whole_window.size(), 10u);
}

// A database the server has no mapping for, or a token it refuses: each of
// the three queries fails with its error line and the run publishes nothing.
TEST_F(TYMInflux2Test, ARefusedQueryLogsItsLineAndTheRunPublishesNothing) {
  const std::string model = "m";
  auto v2 = influxdb::v2::NewClientWithOptions(url2_, token_, influxdb::v2::DefaultOptions());
  ASSERT_TRUE(v2->WriteRecord(Ctx(), org_, bucket_,
                              {project_ + "_m,id=a,record=0 IA=5 " + std::to_string(kStart + 60) + "000000000"}));
  ListAssets({"a"});
  const std::string unmapped = "tym2unmapped" + std::to_string(kRun);
  struct Case {
    const char* name;
    std::shared_ptr<tsdb::TSDB> ts;
    std::string dbname, error;
  };
  const std::vector<Case> cases = {
      {"no mapping", ts2_, unmapped, "database not found: " + unmapped},
      {"wrong token", Influx2("wrong-token"), db2_, "received status code 401 from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    std::shared_ptr<RecordingMQ> rec;
    EXPECT_TRUE(Run(c.ts, c.dbname, model, rec).empty());
    EXPECT_EQ(rec->Count(), 0u) << "figures went out that nothing measured";
    for (const char* line : {"今运时,电流查询错误,", "今运时,冲次查询错误,", "今运时,电参状态查询错误,"}) {
      auto lines = sink_->With(line);
      ASSERT_EQ(lines.size(), 1u) << line;
      EXPECT_EQ(lines[0].level, "error");
      EXPECT_EQ(lines[0].msg, line + c.error);
    }
  }
  // With the mapping and the token the same point counts.
  std::shared_ptr<RecordingMQ> rec;
  EXPECT_EQ(Run(ts2_, db2_, model, rec), (Minutes{{"a", {0, 10}}}));
}

}  // namespace
}  // namespace app::bll
