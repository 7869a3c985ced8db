// Announcements that the bus refuses are logged, at most one line per kind
// and minute, with the number left out since the last line. The local
// broker cannot be made to refuse a publication without ending the service
// (a lost connection is fatal), so the recording bus answers with the
// transport's error instead of passing the publication on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bll/announce.h"
#include "app/bll/task.h"
#include "app/bll/task_peer.h"
#include "app/model/task.h"
#include "fixture.h"
#include "service/init/mongodb/collection.h"
#include "service/logger/limited.h"
#include "service/logger/limited_peer.h"
#include "service/logger/logger.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;
using bll_test::LogLine;
using bll_test::LogSink;
using bll_test::RecordingMQ;
using service::context::Context;
using Parts = std::vector<std::string>;

constexpr const char* kBusDown = "MQTT error [4]: The client is not currently connected.";

// The real bus for subscriptions; every publication fails as on a lost connection.
class DownBus : public service::init::mq::MQ {
 public:
  explicit DownBus(std::shared_ptr<service::init::mq::MQ> inner) : inner_(std::move(inner)) {}
  void Callback(std::shared_ptr<service::init::mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  service::errors::Status Consume(const Context& ctx, const Parts& topic, int splitN,
                                  service::init::mq::Handler h) override {
    return inner_->Consume(ctx, topic, splitN, std::move(h));
  }
  service::errors::Status Publish(const Context&, const Parts&, const std::string&) override {
    return service::errors::Fail(kBusDown);
  }
  service::errors::Status UnSubscription(const Context& ctx, const Parts& topic) override {
    return inner_->UnSubscription(ctx, topic);
  }

 private:
  std::shared_ptr<service::init::mq::MQ> inner_;
};

// A bus whose publications wait until their context ends, as on a
// connection the broker dropped while the client keeps them for a
// reconnection; Lose() tells the watchers, as the transport does.
class StuckBus : public service::init::mq::MQ {
 public:
  void Callback(std::shared_ptr<service::init::mq::Callback> cb) override {
    std::lock_guard lk(mu_);
    watchers_.push_back(std::move(cb));
  }
  service::errors::Status Consume(const Context&, const Parts&, int, service::init::mq::Handler) override {
    return service::errors::Ok();
  }
  service::errors::Status Publish(const Context& ctx, const Parts&, const std::string&) override {
    started.fetch_add(1);
    while (!ctx.Err()) std::this_thread::sleep_for(2ms);
    return service::errors::Fail(*ctx.Err());
  }
  service::errors::Status UnSubscription(const Context&, const Parts&) override { return service::errors::Ok(); }
  void Lose() {
    std::vector<std::shared_ptr<service::init::mq::Callback>> w;
    {
      std::lock_guard lk(mu_);
      w = watchers_;
    }
    for (auto& cb : w) (void)cb->Lost(*this, service::errors::Error("connection lost"));
  }
  std::atomic<int> started{0};

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<service::init::mq::Callback>> watchers_;
};

const unsigned kRun = std::random_device{}() % 1000000;
constexpr std::int64_t kT = 1'800'000'000;

class PublishFailureTest : public bll_test::StackTest {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(r, "STATUS_TEST_REDIS_ADDR");
    REQUIRE_SERVER(m, "STATUS_TEST_MONGO_URI");
    REQUIRE_SERVER(q, "STATUS_TEST_MQTT_ADDR");
    ASSERT_TRUE(redis_ && db_ && bus_) << "cannot connect to the stack";
    sink_ = std::make_shared<LogSink>();
    logger::SetFormatter("json");
    logger::SetLevel(4);
    logger::SetOutput(sink_);

    // Every kind starts a fresh period with nothing left out.
    logger::LimitedPeer::SetClock(&Now);
    Advance(2h);
    for (auto* l : {&onlinePublishFailed, &offlinePublishFailed}) (void)l->Take();
    Advance(2h);

    project_ = "pubfail" + std::to_string(kRun) + "_" + std::to_string(n_++);
    recorder_ = std::make_shared<RecordingMQ>(std::make_shared<DownBus>(bus_));
    task_ = std::make_shared<Task>(
        Task::Deps{.TaskModel = std::make_shared<model::Task>(db_, redis_),
                   .Mq = recorder_,
                   .Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kT)); }},
        Task::Identity{.YJID = "yj"});
  }

  void TearDown() override {
    logger::LimitedPeer::SetClock(nullptr);
    logger::SetOutput(nullptr);
    logger::SetFormatter("text");
    if (redis_) (void)redis_->Del(Ctx(), {project_ + "/data"});
    if (db_) {
      (void)db_->DropDatabase(Context::Background().WithTimeout(10s), project_);
    }
  }

  static Context Ctx() { return Context::Background().WithTimeout(10s); }
  static void Advance(std::chrono::seconds d) { offset_s_ += d.count(); }
  static logger::Limited::Clock::time_point Now() {
    return logger::Limited::Clock::time_point(std::chrono::seconds(offset_s_.load()));
  }

  void Queue(int n, const char* status) {
    for (int i = 0; i < n; ++i) {
      service::util::json::Value item = service::util::json::Value::object();
      item["status"] = status;
      TaskPeer::Queue(*task_).Enqueue(entity::BatchUpdateCache{project_, "a" + std::to_string(i), std::move(item)});
    }
  }
  std::vector<LogLine> Failures() { return sink_->With("失败:"); }

  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<RecordingMQ> recorder_;
  std::shared_ptr<Task> task_;
  std::string project_;
  static inline int n_ = 0;
  static inline std::atomic<std::int64_t> offset_s_{1'000'000};
};

TEST_F(PublishFailureTest, StatusAnnouncementsOfTheFlush) {
  ASSERT_TRUE(mongodb::SaveOne(Ctx(), db_->Database(project_).Collection("node"),
                               mongodb::Value(mongodb::Document{{"_id", "a0"}, {"status", "停止"}})));
  const std::string line = std::string("发送资产在线状态失败:") + kBusDown;

  // 300 assets in one flush, then 300 more a second later: one line.
  Queue(300, "运行");
  TaskPeer::Tick(*task_);
  EXPECT_EQ(recorder_->Count(), 300u);
  EXPECT_EQ(Failures(), (std::vector<LogLine>{{"error", line}}));
  Advance(1s);
  Queue(300, "运行");
  TaskPeer::Tick(*task_);
  EXPECT_EQ(recorder_->Count(), 600u);
  EXPECT_EQ(Failures().size(), 1u);

  // The store is written all the same.
  auto doc = mongodb::FindByID<mongodb::Document>(Ctx(), db_->Database(project_).Collection("node"), "a0");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["status"], mongodb::Value("运行"));

  // A minute after the line: the next failure writes one, with the count.
  Advance(kPublishFailureLogEvery - 1s);
  sink_->Clear();
  Queue(5, "停止");
  TaskPeer::Tick(*task_);
  EXPECT_EQ(Failures(), (std::vector<LogLine>{{"error", line + "(另有599条同类日志未输出)"}}));
  // The other four of those are counted for the line after that.
  Advance(kPublishFailureLogEvery);
  sink_->Clear();
  Queue(1, "运行");
  TaskPeer::Tick(*task_);
  EXPECT_EQ(Failures(), (std::vector<LogLine>{{"error", line + "(另有4条同类日志未输出)"}}));
}

TEST_F(PublishFailureTest, OnlineAndOfflineMessagesOfTheCheckEachByKind) {
  // Twenty assets of model YJID: ten silent for an hour, ten fresh.
  auto nodes = db_->Database(project_).Collection("node");
  std::vector<std::pair<std::string, std::string>> latest;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "a" + std::to_string(i);
    ASSERT_TRUE(mongodb::SaveOne(Ctx(), nodes, mongodb::Value(mongodb::Document{{"_id", id}, {"model", "yj"}})));
    const std::int64_t age = i < 10 ? 3600 : 10;
    latest.emplace_back(id + "|DCSTATUS", R"({"time":)" + std::to_string((kT - age) * 1000) + "}");
  }
  ASSERT_TRUE(redis_->HSet(Ctx(), project_ + "/data", latest));
  const std::vector<LogLine> both = {{"error", std::string("发送资产离线数据失败:") + kBusDown},
                                     {"error", std::string("发送资产在线数据失败:") + kBusDown}};
  auto lines = [&] {
    auto got = Failures();
    std::sort(got.begin(), got.end(), [](const LogLine& a, const LogLine& b) { return a.msg > b.msg; });
    return got;
  };

  TaskPeer::CheckProject(*task_, project_);
  EXPECT_EQ(recorder_->Count(), 20u);
  EXPECT_EQ(lines(), both);
  // The lost communication is queued whatever the bus said.
  std::size_t queued = 0;
  for (const auto& [project, assets] : TaskPeer::Pending(*task_))
    for (const auto& [id, asset] : assets) {
      auto f = asset.Fields.find("status");
      queued += f != asset.Fields.end() && f->second.Value == "通讯中断";
    }
  EXPECT_EQ(queued, 10u);

  // The next run within the minute: nothing more; a minute later one line
  // per kind with what was left out.
  Advance(5s);
  TaskPeer::CheckProject(*task_, project_);
  EXPECT_EQ(lines(), both);
  Advance(kPublishFailureLogEvery);
  sink_->Clear();
  TaskPeer::CheckProject(*task_, project_);
  EXPECT_EQ(lines(), (std::vector<LogLine>{{"error", both[0].msg + "(另有19条同类日志未输出)"},
                                           {"error", both[1].msg + "(另有19条同类日志未输出)"}}));
}

TEST_F(PublishFailureTest, ABusLostWhileATickAnnouncesLosesNoUpdate) {
  constexpr int kAssets = 200;
  auto nodes = db_->Database(project_).Collection("node");
  std::vector<mongodb::UpdateOneModel> ops;
  for (int i = 0; i < kAssets; ++i) {
    mongodb::UpdateOneModel op;
    op.Filter = mongodb::Value(mongodb::OrderedDocument{{"_id", mongodb::Value("a" + std::to_string(i))}});
    op.Update = mongodb::Value(mongodb::OrderedDocument{
        {"$set", mongodb::Value(mongodb::OrderedDocument{{"status", mongodb::Value(std::string("通讯中断"))}})}});
    op.Upsert = true;
    ops.push_back(std::move(op));
  }
  ASSERT_TRUE(mongodb::BulkWrite(Context::Background().WithTimeout(30s), nodes, ops));
  auto bus = std::make_shared<StuckBus>();
  task_ = std::make_shared<Task>(Task::Deps{.TaskModel = std::make_shared<model::Task>(db_, redis_), .Mq = bus},
                                 Task::Identity{.YJID = "yj"});
  task_->WatchBusLoss();

  // A tick takes 200 updates and hangs in its announcements; 100 newer
  // updates arrive meanwhile; then the bus is lost.
  Queue(kAssets, "运行");
  std::thread tick([&] { TaskPeer::Tick(*task_); });
  for (auto end = std::chrono::steady_clock::now() + 10s; bus->started == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(2ms);
  ASSERT_GT(bus->started.load(), 0);
  Queue(kAssets / 2, "停止");
  const auto lost_at = std::chrono::steady_clock::now();
  bus->Lose();
  const auto last_flush = std::chrono::steady_clock::now() - lost_at;
  tick.join();

  // The last flush did not wait out the tick's limit, and every update is
  // stored: the tick's own and the newer ones.
  EXPECT_LT(last_flush, 8s);
  EXPECT_TRUE(sink_->With("退出前写入资产状态超过时限").empty())
      << sink_->With("退出前写入资产状态超过时限").front().msg;
  EXPECT_EQ(TaskPeer::PendingCount(*task_), 0u);
  int wrong = 0;
  for (int i = 0; i < kAssets; ++i) {
    auto doc = mongodb::FindByID<mongodb::Document>(Ctx(), nodes, "a" + std::to_string(i));
    ASSERT_TRUE(doc);
    wrong += (*doc)["status"] != mongodb::Value(i < kAssets / 2 ? "停止" : "运行");
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(bus->started.load(), kAssets) << "announcements went on after the bus was lost";
}

}  // namespace
}  // namespace app::bll
