// The intake at the broker's pace, against the real broker, Redis and
// document store: messages are decided where they arrive, only asset
// look-ups become tasks of their own; the later message of an asset always
// wins; look-ups waiting on a slow Redis hold up neither later messages nor
// the scheduled flush, and the hand-off to the executor stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/bll/task.h"
#include "app/bll/task_peer.h"
#include "app/model/task.h"
#include "fixture.h"
#include "service/executor/executor.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/collection.h"
#include "service/init/mq/amqp_peer.h"
#include "service/init/mq/broker.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/logger/logger.h"
#include "slow_redis.h"
#include "testing/env.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;
namespace cron = service::init::cron;
namespace executor = service::executor;
namespace json = service::util::json;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;
namespace mq = service::init::mq;
using service::context::Context;
using Parts = std::vector<std::string>;

constexpr const char* kRunning = "运行";
constexpr const char* kStopped = "停止";

std::string UniqueProject(const std::string& tag) {
  static const unsigned seed = std::random_device{}();
  static std::atomic<int> n{0};
  return "intake" + std::to_string(seed % 1000000) + "_" + std::to_string(n++) + "_" + tag;
}

std::string Message(int dcstatus, bool withModel) {
  return std::string("{") + (withModel ? R"("modelId":"m1",)" : "") + R"("fields":{"IA":2.5,"DCSTATUS":)" +
         std::to_string(dcstatus) + "}}";
}

// The bus as the engine gets it, counting every message once its handling
// is over: when the inline handler returns, or, for one that handed work
// on, when that work has run. The engine's subscription to every project's
// data is narrowed to the test's project: other tests publish on the same
// broker at the same time, and their messages would be counted, and
// flushed and announced, here.
class CountingMQ : public bll_test::RecordingMQ {
 public:
  CountingMQ(std::shared_ptr<mq::MQ> inner, std::string project)
      : RecordingMQ(std::move(inner)), project_(std::move(project)) {}
  service::errors::Status ConsumeInline(const Context& ctx, const Parts& topic, int splitN,
                                        mq::InlineHandler h) override {
    Parts ours = topic;
    if (ours.size() == 2 && ours[0] == "data" && ours[1] == "#") ours = {"data", project_, "#"};
    return RecordingMQ::ConsumeInline(ctx, ours, splitN,
                                      [this, h = std::move(h)](const std::string& t, const Parts& parts,
                                                               const std::string& body, const mq::Continue& next) {
                                        bool handed_on = false;
                                        mq::Continue counting = [&](mq::Work work) {
                                          handed_on = true;
                                          // A look-up may still run after the test and this bus are gone:
                                          // it holds the counter itself.
                                          next([done = done_, work = std::move(work)]() mutable {
                                            work();
                                            ++*done;
                                          });
                                        };
                                        h(t, parts, body, counting);
                                        if (!handed_on) ++*done_;
                                      });
  }
  long done() const { return done_->load(); }
  bool WaitDone(long n, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done_->load() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done_->load() >= n;
  }

 private:
  std::string project_;
  std::shared_ptr<std::atomic<long>> done_ = std::make_shared<std::atomic<long>>(0);
};

class IntakeTest : public bll_test::StackTest {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(r, "STATUS_TEST_REDIS_ADDR");
    REQUIRE_SERVER(m, "STATUS_TEST_MONGO_URI");
    REQUIRE_SERVER(q, "STATUS_TEST_MQTT_ADDR");
    ASSERT_TRUE(redis_ && db_ && bus_) << "cannot connect to the stack";
    sink_ = std::make_shared<bll_test::LogSink>();
    logger::SetFormatter("json");
    logger::SetLevel(4);
    logger::SetOutput(sink_);
  }
  void TearDown() override {
    for (auto& c : cleanups_) c();
    cleanups_.clear();
    if (db_) {
      auto ctx = Context::Background().WithTimeout(10s);
      for (const auto& p : made_) (void)db_->DropDatabase(ctx, p);
    }
    logger::SetOutput(nullptr);
    logger::SetFormatter("text");
  }

  std::string Project(const std::string& tag) {
    made_.push_back(UniqueProject(tag));
    return made_.back();
  }
  // A bus of the test's own (its subscription ends with the test).
  std::shared_ptr<mq::MQ> OwnBus() {
    auto built = mq::NewMQ({}, mqtt_, {});
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    if (!built) return nullptr;
    cleanups_.insert(cleanups_.begin(), built->second);
    return built->first;
  }
  std::shared_ptr<Task> NewTask(std::shared_ptr<service::init::redisdb::Client> redis, std::shared_ptr<mq::MQ> bus,
                                Context busCtx = Context::Background(),
                                std::shared_ptr<cron::Scheduler> scheduler = nullptr) {
    return std::make_shared<Task>(Task::Deps{.TaskModel = std::make_shared<model::Task>(db_, std::move(redis)),
                                             .C = std::move(scheduler),
                                             .Mq = std::move(bus),
                                             .BusCtx = std::move(busCtx)},
                                  Task::Identity{});
  }
  // A Redis client on the slow server.
  std::shared_ptr<service::init::redisdb::Client> SlowClient(bll_test::SlowRedis& slow) {
    service::config::Redis rc;
    rc.Addrs = {slow.addr()};
    rc.PoolSize = 64;
    auto r = service::init::redisdb::NewRedisDB(rc);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!r) return nullptr;
    cleanups_.push_back(r->second);
    return r->first;
  }
  // Assets with model "m1" and the status "通讯中断".
  void PutAssets(const std::string& project, int n) {
    std::vector<mongodb::UpdateOneModel> ops;
    for (int i = 0; i < n; ++i) {
      mongodb::UpdateOneModel op;
      op.Filter = mongodb::Value(mongodb::OrderedDocument{{"_id", mongodb::Value("a" + std::to_string(i))}});
      op.Update = mongodb::Value(mongodb::OrderedDocument{
          {"$set", mongodb::Value(mongodb::OrderedDocument{{"model", mongodb::Value(std::string("m1"))},
                                                           {"status", mongodb::Value(std::string("通讯中断"))}})}});
      op.Upsert = true;
      ops.push_back(std::move(op));
    }
    auto res =
        mongodb::BulkWrite(Context::Background().WithTimeout(30s), db_->Database(project).Collection("node"), ops);
    ASSERT_TRUE(res) << res.error().Err.Text();
  }
  std::string StatusOf(const std::string& project, const std::string& id) {
    auto st = mongodb::FindByID<mongodb::Document>(Context::Background().WithTimeout(10s),
                                                   db_->Database(project).Collection("node"), id);
    if (!st) return "<missing>";
    mongodb::Document doc = std::move(*st);
    auto it = doc.find("status");
    if (it == doc.end()) return "<none>";
    auto* s = it->second.Get<std::string>();
    return s ? *s : "<not text>";
  }

  std::shared_ptr<bll_test::LogSink> sink_;
  std::vector<std::string> made_;
  std::vector<std::function<void()>> cleanups_;
};

// The same over each bus: MQTT, and AMQP (RabbitMQ).
class IntakeOrderTest : public IntakeTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void TearDown() override {
    IntakeTest::TearDown();
    if (!exchange_.empty()) (void)peer_.DeleteExchange(exchange_);
  }
  // The subscribing and the publishing bus, and the context of their calls.
  struct Buses {
    std::shared_ptr<mq::MQ> sub, pub;
    Context ctx = Context::Background();
  };
  Buses Open(const std::string& project) {
    Buses b;
    if (GetParam() == "mqtt") {
      b.sub = OwnBus();
      b.pub = OwnBus();
      return b;
    }
    std::string addr = testing_env::RequireServer("STATUS_TEST_AMQP_ADDR");
    if (addr.empty()) return b;
    service::config::RabbitMQ rc;
    rc.Host = addr.substr(0, addr.rfind(':'));
    rc.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
    rc.Username = rc.Password = "guest";
    if (!peer_.Connect(rc.Host, rc.Port).empty()) return b;
    service::config::MQ m;
    m.MQType = "rabbit";
    for (auto* bus : {&b.sub, &b.pub}) {
      auto built = mq::NewMQ(m, {}, rc);
      EXPECT_TRUE(built.has_value()) << built.error().Text();
      if (!built) return {};
      cleanups_.insert(cleanups_.begin(), built->second);
      *bus = built->first;
    }
    exchange_ = project + "-ex";
    b.ctx = Context::Background().WithValue("exchange", exchange_).WithValue("queue", project + "-qu");
    return b;
  }

  mqtest::AMQPPeer peer_;
  std::string exchange_;
};

INSTANTIATE_TEST_SUITE_P(Bus, IntakeOrderTest, ::testing::Values("mqtt", "amqp"));

TEST_P(IntakeOrderTest, TheLaterMessageOfAnAssetAlwaysWins) {
  // 300 assets, each sent "运行" (8192) and then "停止" (0) back to back,
  // five rounds: assets a0..a149 carry their model id, a150..a299 need the
  // asset look-up (real Redis and store), whose tasks run concurrently.
  constexpr int kAssets = 300, kRounds = 5;
  const std::string p = Project("order");
  ASSERT_NO_FATAL_FAILURE(PutAssets(p, kAssets));
  auto buses = Open(p);
  ASSERT_TRUE(buses.sub && buses.pub);
  auto counting = std::make_shared<CountingMQ>(buses.sub, p);
  auto task = NewTask(redis_, counting, buses.ctx);
  ASSERT_TRUE(task->ReceiveData());
  auto& pub = buses.pub;
  for (int r = 0; r < kRounds; ++r)
    for (int a = 0; a < kAssets; ++a)
      for (int word : {8192, 0})
        ASSERT_TRUE(pub->Publish(buses.ctx, {"data", p, "a" + std::to_string(a)}, Message(word, a < 150)));
  ASSERT_TRUE(counting->WaitDone(kAssets * kRounds * 2, 60s)) << counting->done() << " messages handled";
  EXPECT_TRUE(sink_->With("查询资产").empty()) << sink_->With("查询资产").front().msg;

  // What is pending for each asset, written and announced by one flush.
  TaskPeer::Tick(*task);
  std::map<std::string, std::string> announced;
  for (auto& s : counting->Sent())
    if (s.topic.size() == 3 && s.topic[0] == "node" && s.topic[1] == p) announced[s.topic[2]] = s.payload;
  ASSERT_EQ(announced.size(), static_cast<std::size_t>(kAssets));
  int wrong = 0;
  for (int a = 0; a < kAssets; ++a) {
    std::string id = "a" + std::to_string(a);
    if (announced[id] != R"({"status":"停止"})" || StatusOf(p, id) != kStopped) {
      ++wrong;
      ADD_FAILURE() << id << " announced " << announced[id] << ", stored " << StatusOf(p, id);
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(IntakeTest, ASlowLookUpDoesNotHoldUpMessagesThatCarryTheirModel) {
  bll_test::SlowRedis slow;
  auto redis = SlowClient(slow);
  ASSERT_TRUE(redis);
  const std::string p = Project("slow");
  auto counting = std::make_shared<CountingMQ>(OwnBus(), p);
  auto task = NewTask(redis, counting);
  ASSERT_TRUE(task->ReceiveData());
  auto pub = OwnBus();
  ASSERT_TRUE(pub);

  // 40 look-ups first (more than there are workers for messages), then 200
  // messages that carry their model id.
  constexpr int kLookUps = 40, kWithModel = 200;
  for (int i = 0; i < kLookUps; ++i)
    ASSERT_TRUE(pub->Publish(Context::Background(), {"data", p, "slow" + std::to_string(i)}, Message(8192, false)));
  for (int i = 0; i < kWithModel; ++i)
    ASSERT_TRUE(
        pub->Publish(Context::Background(), {"data", p, "a" + std::to_string(i)}, Message(i % 2 ? 8192 : 0, true)));

  // All 200 are handled while the slow server still holds every look-up,
  // and a flush then announces each of them.
  ASSERT_TRUE(counting->WaitDone(kWithModel, 20s)) << counting->done() << " handled";
  EXPECT_GT(slow.held(), 0) << "no look-up reached the slow server";
  EXPECT_TRUE(sink_->With("查询资产").empty()) << "a look-up finished before the server answered";
  TaskPeer::Tick(*task);
  std::map<std::string, std::string> announced;
  for (auto& s : counting->Sent())
    if (s.topic.size() == 3 && s.topic[0] == "node" && s.topic[1] == p) announced[s.topic[2]] = s.payload;
  ASSERT_EQ(announced.size(), static_cast<std::size_t>(kWithModel));
  for (int i = 0; i < kWithModel; ++i)
    EXPECT_EQ(announced["a" + std::to_string(i)], i % 2 ? R"({"status":"运行"})" : R"({"status":"停止"})") << i;
  EXPECT_EQ(counting->done(), kWithModel) << "a look-up ended before the server answered";

  // Once the server answers, each look-up ends with its error line and
  // queues nothing.
  slow.Release();
  ASSERT_TRUE(counting->WaitDone(kLookUps + kWithModel, 20s)) << counting->done();
  EXPECT_EQ(sink_->With("查询资产(slow").size(), static_cast<std::size_t>(kLookUps));
  const auto sent = counting->Count();
  TaskPeer::Tick(*task);
  EXPECT_EQ(counting->Count(), sent);
}

TEST_F(IntakeTest, LookUpsQueuedBehindASlowRedisNeitherDelayTheFlushJobNorGrowWithoutBound) {
  bll_test::SlowRedis slow;
  auto redis = SlowClient(slow);
  ASSERT_TRUE(redis);
  const std::string p = Project("jobs");
  ASSERT_NO_FATAL_FAILURE(PutAssets(p, 1));
  auto counting = std::make_shared<CountingMQ>(OwnBus(), p);
  // The real scheduler on the shared executor, running the flush every
  // second; each run notes when it started.
  auto task = NewTask(redis, counting, Context::Background(), std::make_shared<cron::Scheduler>());
  ASSERT_TRUE(task->ReceiveData());

  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> flushes;
  ASSERT_TRUE(task->C->AddFunc("0/1 * * * * ?", [&, t = task.get()] {
    {
      std::lock_guard lk(mu);
      flushes.push_back(std::chrono::steady_clock::now());
    }
    TaskPeer::Tick(*t);
  }));
  task->C->Start();

  // 30,000 messages for unknown assets, each needing a look-up.
  constexpr int kMessages = 30000;
  auto pub = OwnBus();
  ASSERT_TRUE(pub);
  std::atomic<int> published{0};
  std::thread publisher([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!pub->Publish(Context::Background(), {"data", p, "unknown" + std::to_string(i)}, Message(8192, false))) break;
      ++published;
    }
  });
  auto& ex = executor::Shared();
  // Wait until the look-ups have filled the message lane.
  std::size_t most = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       most < ex.message_queue() && std::chrono::steady_clock::now() < until;) {
    most = std::max(most, ex.pending_messages());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(most, ex.message_queue()) << "the look-ups never filled the lane";

  // Five seconds with the lane full. (Nothing is queued for the flush to
  // announce: every message waits for its look-up.)
  {
    std::lock_guard lk(mu);
    flushes.clear();
  }
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 5s) {
    most = std::max(most, ex.pending_messages());
    std::this_thread::sleep_for(20ms);
  }
  const auto end = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::time_point> fired;
  {
    std::lock_guard lk(mu);
    fired = flushes;
  }
  EXPECT_LE(most, ex.message_queue()) << "the hand-off grew past its bound";
  // Five seconds hold five firings; allow one lost to a loaded machine.
  EXPECT_GE(fired.size(), 4u) << "the flush job fired " << fired.size() << " times in 5 s";
  auto last = start;
  for (auto t : fired) {
    EXPECT_LT(t - last, 2500ms) << "the flush job missed its firings";
    last = t;
  }
  EXPECT_LT(end - last, 2500ms);
  EXPECT_EQ(slow.held() > 0, true);

  // Let the look-ups end and the rest of the messages through.
  slow.Release();
  publisher.join();
  EXPECT_EQ(published.load(), kMessages);
  EXPECT_TRUE(counting->WaitDone(published.load(), 60s)) << counting->done() << " of " << published.load();
  task->C->Stop();
  for (auto until = std::chrono::steady_clock::now() + 5s;
       task->C->ActiveRuns() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
}

// A fleet's burst into a broker at Debian's default limits, which keeps at
// most 1000 messages queued for a connection (QoS 0 included) and drops the
// rest: the intake takes it at the broker's pace and handles every message,
// and the last message of each asset wins.
TEST_F(IntakeTest, ABurstBeyondTheBrokersDefaultQueueIsHandledWhole) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer build reads too slowly to keep the broker's pace";
#endif
  mqtest::PrivateBroker own;  // Debian's defaults, like the stack's second broker
  service::config::MQTT cfg;
  cfg.Host = "127.0.0.1";
  std::string addr = testing_env::Get("STATUS_TEST_MQTT_DEFAULT_ADDR");
  if (addr.empty()) {
    ASSERT_EQ(own.Start(), "");
    cfg.Port = own.port();
  } else {
    cfg.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  constexpr int kAssets = 500, kRounds = 80, kBurst = kAssets * kRounds;
  const std::string p = Project("burst");
  auto built = mq::NewMQ({}, cfg, {});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  cleanups_.insert(cleanups_.begin(), built->second);
  auto counting = std::make_shared<CountingMQ>(built->first, p);
  auto task = NewTask(redis_, counting);
  ASSERT_TRUE(task->ReceiveData());

  // Round after round over every asset, "运行" and "停止" in turn; the last
  // round says "停止". Written at once by a bare client, so that the broker
  // sets the pace.
  std::string burst;
  for (int r = 0; r < kRounds; ++r)
    for (int a = 0; a < kAssets; ++a)
      burst += mqtest::EncodeBurst("data/" + p + "/a" + std::to_string(a), Message(r % 2 ? 0 : 8192, true), 1);
  mqtest::RawClient pub;
  ASSERT_TRUE(pub.Connect(cfg.Port));
  ASSERT_TRUE(pub.Send(burst));
  EXPECT_TRUE(counting->WaitDone(kBurst, 60s)) << counting->done() << " of " << kBurst << " handled";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counting->done(), kBurst);
  auto pending = TaskPeer::TakePending(*task);
  ASSERT_EQ(pending[p].size(), static_cast<std::size_t>(kAssets));
  int wrong = 0;
  for (auto& [id, asset] : pending[p])
    if (asset.Item() != json::Value{{"status", kStopped}}) ++wrong;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace app::bll
