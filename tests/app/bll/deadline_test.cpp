// Silent assets found at their deadline, against the real broker, Redis and
// document store of the local stack. The threshold is a few seconds here
// instead of 360 so that a deadline passes within a test.
#include "app/bll/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/bll/task.h"
#include "app/bll/task_peer.h"
#include "app/model/task.h"
#include "fixture.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/collection.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/logger/logger.h"
#include "testing/env.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;
namespace cron = service::init::cron;
namespace json = service::util::json;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;
namespace mq = service::init::mq;
using service::context::Context;
using Parts = std::vector<std::string>;
using SysTime = std::chrono::system_clock::time_point;
using Read = DeadlineTracker::Read;
using Verdict = DeadlineTracker::Verdict;

constexpr const char* kCommLost = "通讯中断";

std::int64_t MillisOf(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t NowMillis() { return MillisOf(std::chrono::system_clock::now()); }

std::string UniqueProject(const std::string& tag) {
  static const unsigned seed = std::random_device{}();
  static std::atomic<int> n{0};
  return "dl" + std::to_string(seed % 1000000) + "_" + std::to_string(n++) + "_" + tag;
}

// The messages' times reach the deadlines with the pending updates: when
// they are taken out, or handed over when no tick takes them; once each.
TEST(DeadlineHandOver, TimesReachTheDeadlinesWhenTakenAndOnlyOnce) {
  std::atomic<std::int64_t> now_ms{1'000'000'000};
  auto q = std::make_shared<PendingQueue>(2);
  DeadlineWatch w({.Threshold = 360, .Now = [&] { return SysTime(std::chrono::milliseconds(now_ms.load())); }},
                  {.Pending = q});
  q->OnHandOver([&](std::span<const PendingTime> times) { w.Absorb(times); });
  DeadlineTracker& t = TaskPeer::Tracker(w);
  const std::int64_t t1 = now_ms - 5000, t2 = now_ms - 2000;

  q->EnqueueStatus("p", "a", "运行", q->NextSeq(), t1);
  q->EnqueueStatus("p", "a", "停止", q->NextSeq(), t2);
  q->EnqueueStatus("p", "a", "停止", q->NextSeq(), t1);  // arrived late: t2 stays the latest
  q->EnqueueStatus("p", "other-model", "运行", q->NextSeq());
  EXPECT_EQ(q->SeenOf("p", "a"), t2);
  EXPECT_EQ(t.DeadlineOf("p", "a"), std::nullopt) << "before the hand-over";

  auto batch = q->Take();
  EXPECT_EQ(t.DeadlineOf("p", "a"), t2 / 1000 + 361);
  EXPECT_EQ(t.DeadlineOf("p", "other-model"), std::nullopt);
  ASSERT_EQ(batch.Entries.size(), 2u);
  EXPECT_EQ(*batch.Entries[0].Slot->ID, "a");
  EXPECT_EQ(batch.Entries[0].Item(), (json::Value{{"status", "停止"}}));
  EXPECT_EQ(q->SeenOf("p", "a"), -1) << "handed over, so cleared";

  // Reported at its deadline; the tick's write failed and the updates are
  // put back: their time must not count as a message that brings it back.
  now_ms = (t2 / 1000 + 361) * 1000;
  auto due = t.TakeDue(now_ms / 1000);
  ASSERT_EQ(due.size(), 1u);
  ASSERT_EQ(t.Settle(due[0], {Read::Kind::kValue, t2}, now_ms / 1000), Verdict::kReport);
  EXPECT_TRUE(t.MaybeReported("p", "a"));
  EXPECT_FALSE(t.MaybeReported("p", "b") && t.MaybeReported("p", "c"));
  q->PutBack(std::move(batch.Entries));
  (void)q->Take();
  EXPECT_TRUE(t.MaybeReported("p", "a"));
  EXPECT_TRUE(t.Seen("p", "a", now_ms, now_ms / 1000)) << "the first message after the report is the return";
  EXPECT_FALSE(t.AnyReported());

  // With no tick the pending times are handed over where they lie; an
  // update the bound refuses takes its time with it.
  // (Two assets are kept at most: "a" and "other-model" fill the bound.)
  q->EnqueueStatus("p", "a", "运行", q->NextSeq(), now_ms + 1000);
  q->EnqueueStatus("p", "other-model", "运行", q->NextSeq());
  q->EnqueueStatus("p", "c", "运行", q->NextSeq(), now_ms + 1000);  // refused
  q->HandOver();
  EXPECT_EQ(t.DeadlineOf("p", "a"), (now_ms + 1000) / 1000 + 361);
  EXPECT_EQ(t.DeadlineOf("p", "c"), std::nullopt);
  EXPECT_EQ(q->SeenOf("p", "a"), -1);
  EXPECT_EQ(q->Count(), 2u) << "the updates themselves stay pending";
}

// ---------------------------------------------------------------------------
// The engine with its deadlines on the real stack.

// The bus as the engine gets it, with the moment of every publication. Its
// subscription to every project's data is narrowed to the test's project,
// as other tests publish on the same broker.
class TimedMQ : public bll_test::RecordingMQ {
 public:
  TimedMQ(std::shared_ptr<mq::MQ> inner, std::string project)
      : RecordingMQ(std::move(inner)), project_(std::move(project)) {
    OnPublish([this] {
      std::lock_guard lk(mu_);
      at_.push_back(std::chrono::system_clock::now());
    });
  }
  service::errors::Status ConsumeInline(const Context& ctx, const Parts& topic, int splitN,
                                        mq::InlineHandler h) override {
    Parts ours = topic;
    if (ours.size() == 2 && ours[0] == "data" && ours[1] == "#") ours = {"data", project_, "#"};
    return RecordingMQ::ConsumeInline(ctx, ours, splitN, std::move(h));
  }
  // Publications on data/<project>/<asset> with their moments.
  std::vector<std::pair<SysTime, std::string>> DataOf(const std::string& asset) {
    auto sent = Sent();
    std::lock_guard lk(mu_);
    std::vector<std::pair<SysTime, std::string>> out;
    for (std::size_t i = 0; i < sent.size() && i < at_.size(); ++i)
      if (sent[i].topic == Parts{"data", project_, asset}) out.emplace_back(at_[i], sent[i].payload);
    return out;
  }
  // Waits until `n` data messages of `asset` went out.
  bool WaitData(const std::string& asset, std::size_t n, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (DataOf(asset).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return DataOf(asset).size() >= n;
  }

 private:
  std::string project_;
  std::mutex mu_;
  std::vector<SysTime> at_;
};

class DeadlineTest : public bll_test::StackTest {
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
    project_ = UniqueProject("p");
    yj_ = "yj_" + project_;
  }
  void TearDown() override {
    for (auto& c : cleanups_) c();
    cleanups_.clear();
    if (redis_) (void)redis_->Del(Ctx(), {project_ + "/data", project_ + "/node", project_ + "/node/lock"});
    if (db_) (void)db_->DropDatabase(Ctx(), project_);
    logger::SetOutput(nullptr);
    logger::SetFormatter("text");
  }
  static Context Ctx() { return Context::Background().WithTimeout(10s); }

  // An engine of model yj_ on a bus of its own; with `threshold`, its
  // deadlines are on.
  std::shared_ptr<Task> NewTask(std::optional<std::int64_t> threshold, bool group = false,
                                std::function<SysTime()> now = nullptr) {
    auto built = mq::NewMQ({}, mqtt_, {});
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    if (!built) return nullptr;
    cleanups_.insert(cleanups_.begin(), built->second);
    auto bus = std::make_shared<TimedMQ>(built->first, project_);
    buses_.push_back(bus);
    auto [scheduler, stop] = *cron::InitCron();
    cleanups_.insert(cleanups_.begin(), stop);
    auto t = std::make_shared<Task>(
        Task::Deps{.TaskModel = std::make_shared<model::Task>(db_, redis_), .C = scheduler, .Mq = bus},
        Task::Identity{.YJID = yj_});
    if (threshold) {
      DeadlineWatch::Options opts{.Threshold = *threshold, .Group = group};
      if (now) opts.Now = std::move(now);
      t->WatchDeadlines(std::move(opts));
    }
    return t;
  }
  TimedMQ& Bus(std::size_t i = 0) { return *buses_.at(i); }

  // A data message as a device sends it, on the real broker.
  void Send(const std::string& asset, std::int64_t time) {
    std::string body = R"({"modelId":")" + yj_ + R"(","fields":{"DCSTATUS":8192},"time":)" + std::to_string(time) + "}";
    ASSERT_TRUE(bus_->Publish(Ctx(), {"data", project_, asset}, body));
  }
  // The latest value as the platform's writer keeps it.
  void PutLatest(const std::string& asset, std::int64_t time) {
    ASSERT_TRUE(redis_->HSet(Ctx(), project_ + "/data",
                             {{asset + "|DCSTATUS", R"({"time":)" + std::to_string(time) + R"(,"value":8192})"}}));
  }
  std::vector<std::string> Queued(Task& t, const std::string& asset) {
    std::vector<std::string> out;
    for (auto& [project, assets] : TaskPeer::Pending(t))
      if (project == project_)
        for (auto& [id, a] : assets)
          if (id == asset) out.push_back(a.Item().value("status", ""));
    return out;
  }
  // Waits until the engine's deadlines know the asset (its time is handed
  // over by the next one-second run, as no tick runs here).
  static bool WaitArmed(Task& t, const std::string& asset, const std::string& project,
                        std::chrono::milliseconds limit = 5s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (TaskPeer::Tracker(*TaskPeer::Deadlines(t)).DeadlineOf(project, asset)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<bll_test::LogSink> sink_;
  std::string project_, yj_;
  std::vector<std::shared_ptr<TimedMQ>> buses_;
  std::vector<std::function<void()>> cleanups_;
};

TEST_F(DeadlineTest, SilentAssetIsReportedWithinTwoSecondsOfItsDeadlineAndNotBefore) {
  const std::int64_t threshold = 3;
  auto task = NewTask(threshold);
  ASSERT_TRUE(task->ReceiveData());
  ASSERT_TRUE(task->CheckDeadlineTask("0/1 * * * * ?"));
  // Two assets, messages at different moments within the second.
  const std::vector<std::string> assets{"a1", "a2"};
  std::map<std::string, std::int64_t> sent;
  for (const auto& a : assets) {
    sent[a] = NowMillis();
    PutLatest(a, sent[a]);
    Send(a, sent[a]);
    ASSERT_TRUE(WaitArmed(*task, a, project_));
    std::this_thread::sleep_for(370ms);
  }
  for (const auto& a : assets) {
    SCOPED_TRACE(a);
    ASSERT_TRUE(Bus().WaitData(a, 1, std::chrono::seconds(threshold + 5)));
    auto data = Bus().DataOf(a);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].second, OnlineDataMessage(yj_, a, true));
    const std::int64_t deadline = sent[a] + threshold * 1000;
    const std::int64_t at = MillisOf(data[0].first);
    EXPECT_GE(at, deadline) << "reported before its deadline";
    EXPECT_LE(at - deadline, 2000) << "reported " << at - deadline << " ms after its deadline";
    // The run queues the status right after it publishes the data message.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (Queued(*task, a).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Queued(*task, a), std::vector<std::string>{kCommLost});
  }
}

TEST_F(DeadlineTest, RefreshedByAnotherWriterIsLeftAloneAndGetsANewDeadline) {
  // The clock of the deadlines is the test's: the read happens at a chosen
  // second, against the real Redis.
  std::atomic<std::int64_t> now_ms{NowMillis()};
  auto task = NewTask(360, false, [&] { return SysTime(std::chrono::milliseconds(now_ms.load())); });
  const std::int64_t t0 = now_ms.load() - 359'000;
  TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).Seen(project_, "a1", t0, t0 / 1000);
  // Another service wrote a later value; no message of it reached us.
  const std::int64_t t1 = now_ms.load();
  PutLatest("a1", t1);
  now_ms = (t0 / 1000 + 361) * 1000;
  EXPECT_EQ(TaskPeer::Deadlines(*task)->Run(), 0u);
  EXPECT_TRUE(Bus().DataOf("a1").empty());
  EXPECT_TRUE(Queued(*task, "a1").empty());
  EXPECT_EQ(TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).DeadlineOf(project_, "a1"), t1 / 1000 + 361);
  // At that deadline, still silent: reported.
  now_ms = (t1 / 1000 + 361) * 1000;
  EXPECT_EQ(TaskPeer::Deadlines(*task)->Run(), 1u);
  ASSERT_EQ(Bus().DataOf("a1").size(), 1u);
  EXPECT_EQ(Queued(*task, "a1"), std::vector<std::string>{kCommLost});
}

TEST_F(DeadlineTest, AMessagePendingWhenTheValueIsReadKeepsTheAssetFromBeingReported) {
  std::atomic<std::int64_t> now_ms{NowMillis()};
  auto task = NewTask(360, false, [&] { return SysTime(std::chrono::milliseconds(now_ms.load())); });
  const std::int64_t t0 = now_ms.load() - 359'000;
  TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).Seen(project_, "a1", t0, t0 / 1000);
  PutLatest("a1", t0);  // the platform's writer has not caught up with the message below
  now_ms = (t0 / 1000 + 361) * 1000;
  // The tick has just taken the updates; then the device sends. Its time
  // is still pending when the run reads the stale value.
  (void)TaskPeer::TakePending(*task);
  const std::int64_t t1 = now_ms.load() - 200;
  TaskPeer::Deliver(*task, {"data", project_, "a1"},
                    R"({"modelId":")" + yj_ + R"(","fields":{"DCSTATUS":8192},"time":)" + std::to_string(t1) + "}");
  EXPECT_EQ(TaskPeer::Deadlines(*task)->Run(), 0u);
  EXPECT_TRUE(Bus().DataOf("a1").empty());
  EXPECT_EQ(Queued(*task, "a1"), std::vector<std::string>{"运行"});
  EXPECT_EQ(TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).DeadlineOf(project_, "a1"), t1 / 1000 + 361);
}

TEST_F(DeadlineTest, TheReturnIsSaidWithoutWaitingForTheNextRun) {
  std::atomic<std::int64_t> now_ms{NowMillis()};
  auto task = NewTask(360, false, [&] { return SysTime(std::chrono::milliseconds(now_ms.load())); });
  const std::int64_t t0 = now_ms.load() - 359'000;
  // Other assets of the model are about, one of them also reported.
  for (const char* a : {"a1", "a2"}) {
    TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).Seen(project_, a, t0, t0 / 1000);
    PutLatest(a, t0);
  }
  TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).Seen(project_, "a3", now_ms.load(), now_ms.load() / 1000);
  now_ms = (t0 / 1000 + 361) * 1000;
  ASSERT_EQ(TaskPeer::Deadlines(*task)->Run(), 2u);
  const auto message = [&](const std::string& asset) {
    TaskPeer::Deliver(
        *task, {"data", project_, asset},
        R"({"modelId":")" + yj_ + R"(","fields":{"DCSTATUS":8192},"time":)" + std::to_string(now_ms.load()) + "}");
  };
  message("a3");
  message("a1");
  // No run comes: the message alone says it.
  ASSERT_TRUE(Bus().WaitData("a1", 2, 3s));
  EXPECT_EQ(Bus().DataOf("a1")[1].second, OnlineDataMessage(yj_, "a1", false));
  message("a1");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Bus().DataOf("a1").size(), 2u);
  EXPECT_TRUE(Bus().DataOf("a3").empty());
  EXPECT_EQ(Bus().DataOf("a2").size(), 1u) << "still silent, still reported";
}

TEST_F(DeadlineTest, FirstMessageAfterTheReportPublishesTheOnlineMessageOnce) {
  const std::int64_t threshold = 2;
  auto task = NewTask(threshold);
  ASSERT_TRUE(task->ReceiveData());
  ASSERT_TRUE(task->CheckDeadlineTask("0/1 * * * * ?"));
  std::int64_t t = NowMillis();
  PutLatest("a1", t);
  Send("a1", t);
  ASSERT_TRUE(Bus().WaitData("a1", 1, std::chrono::seconds(threshold + 5)));
  // The device is back.
  t = NowMillis();
  PutLatest("a1", t);
  const auto sent = std::chrono::system_clock::now();
  Send("a1", t);
  ASSERT_TRUE(Bus().WaitData("a1", 2, 3s));
  auto data = Bus().DataOf("a1");
  EXPECT_EQ(data[0].second, OnlineDataMessage(yj_, "a1", true));
  EXPECT_EQ(data[1].second, OnlineDataMessage(yj_, "a1", false));
  EXPECT_LT(data[1].first - sent, 1s);
  // Later messages say nothing more; their times reach the deadlines with
  // the next run.
  Send("a1", t + 100);
  const std::int64_t due = (t + 100) / 1000 + threshold + 1;
  for (auto until = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < until &&
       TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).DeadlineOf(project_, "a1") != due;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).DeadlineOf(project_, "a1"), due);
  EXPECT_EQ(Bus().DataOf("a1").size(), 2u);
}

TEST_F(DeadlineTest, AssetsOfOtherModelsAndMessagesWithoutStatusHaveNoDeadline) {
  auto task = NewTask(360);
  ASSERT_TRUE(task->ReceiveData());
  ASSERT_TRUE(task->CheckDeadlineTask("0/1 * * * * ?"));
  const std::int64_t t = NowMillis();
  ASSERT_TRUE(bus_->Publish(Ctx(), {"data", project_, "other"},
                            R"({"modelId":"m-other","fields":{"DCSTATUS":8192},"time":)" + std::to_string(t) + "}"));
  ASSERT_TRUE(bus_->Publish(Ctx(), {"data", project_, "nostatus"},
                            R"({"modelId":")" + yj_ + R"(","fields":{"IA":1},"time":)" + std::to_string(t) + "}"));
  // An asset without "modelId" in its message is looked up in the store.
  mongodb::Document doc{{"_id", std::string("looked-up")}, {"model", yj_}};
  ASSERT_TRUE(mongodb::SaveOne(Ctx(), db_->Database(project_).Collection("node"), mongodb::Value(std::move(doc))));
  ASSERT_TRUE(bus_->Publish(Ctx(), {"data", project_, "looked-up"},
                            R"({"fields":{"DCSTATUS":1},"time":)" + std::to_string(t) + "}"));
  ASSERT_TRUE(WaitArmed(*task, "looked-up", project_));
  EXPECT_EQ(TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).DeadlineOf(project_, "looked-up"), t / 1000 + 361);
  EXPECT_EQ(TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).DeadlineOf(project_, "other"), std::nullopt);
  EXPECT_EQ(TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).DeadlineOf(project_, "nostatus"), std::nullopt);
  EXPECT_EQ(TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).Size(), 1u);
}

TEST_F(DeadlineTest, WithSeveralInstancesTheOneThatHandledTheLatestDataActs) {
  std::atomic<std::int64_t> now_ms{NowMillis()};
  auto clock = [&] { return SysTime(std::chrono::milliseconds(now_ms.load())); };
  auto a = NewTask(360, true, clock);
  auto b = NewTask(360, true, clock);
  const std::int64_t t0 = now_ms.load() - 300'000;
  // The group's shared subscription gave the first message to a, the next to b.
  TaskPeer::Deliver(*a, {"data", project_, "a1"},
                    R"({"modelId":")" + yj_ + R"(","fields":{"DCSTATUS":8192},"time":)" + std::to_string(t0) + "}");
  TaskPeer::Deliver(
      *b, {"data", project_, "a1"},
      R"({"modelId":")" + yj_ + R"(","fields":{"DCSTATUS":8192},"time":)" + std::to_string(t0 + 5000) + "}");
  PutLatest("a1", t0 + 5000);
  now_ms = (t0 / 1000 + 361) * 1000;
  EXPECT_EQ(TaskPeer::Deadlines(*a)->Run(), 0u);  // a learns b's value: not stale yet
  EXPECT_EQ(TaskPeer::Deadlines(*b)->Run(), 0u);
  now_ms = ((t0 + 5000) / 1000 + 361) * 1000;
  EXPECT_EQ(TaskPeer::Deadlines(*a)->Run(), 0u);
  EXPECT_EQ(TaskPeer::Deadlines(*b)->Run(), 1u);
  EXPECT_TRUE(Bus(0).DataOf("a1").empty());
  EXPECT_EQ(Bus(1).DataOf("a1").size(), 1u);
  EXPECT_EQ(Queued(*a, "a1"), std::vector<std::string>{"运行"});  // its message's own status only
  EXPECT_EQ(Queued(*b, "a1"), std::vector<std::string>{kCommLost});
}

TEST_F(DeadlineTest, TheFiveMinuteRunArmsTheFreshAssetsItRead) {
  auto task = NewTask(360);
  for (const char* id : {"fresh", "stale"}) {
    mongodb::Document doc{{"_id", std::string(id)}, {"model", yj_}};
    ASSERT_TRUE(mongodb::SaveOne(Ctx(), db_->Database(project_).Collection("node"), mongodb::Value(std::move(doc))));
  }
  const std::int64_t now = NowMillis();
  PutLatest("fresh", now - 10'000);
  PutLatest("stale", now - 400'000);
  TaskPeer::CheckProject(*task, project_);
  // The run itself as before: online for the one, offline for the other.
  ASSERT_EQ(Bus().DataOf("fresh").size(), 1u);
  EXPECT_EQ(Bus().DataOf("fresh")[0].second, OnlineDataMessage(yj_, "fresh", false));
  ASSERT_EQ(Bus().DataOf("stale").size(), 1u);
  EXPECT_EQ(Bus().DataOf("stale")[0].second, OnlineDataMessage(yj_, "stale", true));
  // Never seen in a message, the fresh one now has its deadline.
  EXPECT_EQ(TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).DeadlineOf(project_, "fresh"), (now - 10'000) / 1000 + 361);
  EXPECT_EQ(TaskPeer::Tracker(*TaskPeer::Deadlines(*task)).DeadlineOf(project_, "stale"), std::nullopt);
}

TEST_F(DeadlineTest, WithoutTheModeTheIntakeKeepsNoDeadlines) {
  auto task = NewTask(std::nullopt);
  ASSERT_TRUE(task->ReceiveData());
  ASSERT_TRUE(task->CheckDeadlineTask("0/1 * * * * ?"));
  Send("a1", NowMillis() - 400'000);  // stale on arrival
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(TaskPeer::Deadlines(*task), nullptr);
  EXPECT_TRUE(Bus().DataOf("a1").empty());
  EXPECT_EQ(Queued(*task, "a1"), std::vector<std::string>{"运行"});
}

}  // namespace
}  // namespace app::bll
