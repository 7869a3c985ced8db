// The status engine's pending updates and their flush against the real
// document store and bus: large ticks, a store that goes away and comes back,
// the bound on what is kept, the order of one asset's updates, and the last
// flush at a stop or a lost broker connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/bll/task.h"
#include "app/bll/task_peer.h"
#include "app/model/task.h"
#include "fixture.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/collection.h"
#include "service/init/mongodb/driver.h"  // the plain driver calls that seed and read the store
#include "service/init/mq/mq.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"
#include "testing/env.h"
#include "testing/store_process.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;
namespace json = service::util::json;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;
namespace mq = service::init::mq;
using bll_test::LogSink;
using bll_test::RecordingMQ;
using service::context::Context;

constexpr const char* kRunning = "运行";
constexpr const char* kStopped = "停止";
// The most operations one project's tick may hold for the local store until
// bulk writes are split into commands the store can take.
constexpr int kPerProject = 60;

const char* Word(int i) { return i % 2 ? kRunning : kStopped; }

std::string AssetID(int i) { return "n" + std::to_string(i); }

// The announcement of a status alone.
std::string StatusBody(std::string_view status) {
  std::string body = R"({"status":")";
  body.append(status).append(R"("})");
  return body;
}

class FlushTest : public bll_test::StackTest {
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
    recorder_ = std::make_shared<RecordingMQ>(bus_);
  }
  void TearDown() override {
    if (db_) {
      auto ctx = Context::Background().WithTimeout(10s);
      for (const auto& p : made_) (void)db_->DropDatabase(ctx, p);
    }
    logger::SetOutput(nullptr);
    logger::SetLevel(4);
    logger::SetFormatter("text");
  }

  std::string Project(const std::string& tag) {
    static const unsigned seed = std::random_device{}();
    static int n = 0;
    std::string p = "fl" + std::to_string(seed % 1000000) + "_" + std::to_string(n++) + "_" + tag;
    made_.push_back(p);
    return p;
  }

  // An engine on `db` that publishes through `bus` (the recorder when none).
  std::shared_ptr<Task> NewTask(std::shared_ptr<mongodb::Client> db, std::shared_ptr<mq::MQ> bus = nullptr,
                                std::chrono::milliseconds refresh = bll::kDefaultRefresh) {
    return std::make_shared<Task>(Task::Deps{.TaskModel = std::make_shared<model::Task>(std::move(db), redis_),
                                             .Mq = bus ? bus : recorder_,
                                             .Refresh = refresh},
                                  Task::Identity{});
  }

  static std::shared_ptr<mongodb::Client> Connect(const std::string& uri) {
    service::config::Mongo cfg;
    cfg.Addr = uri;
    auto c = mongodb::Client::Open(cfg);
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  // Documents n0..n<count-1> with the status "停止", written in small
  // commands with a plain driver call.
  static void PutAssets(mongodb::Client& db, const std::string& project, int count) {
    auto lease = db.Driver().Acquire(Context::Background().WithTimeout(30s));
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    mongoc_collection_t* col = mongoc_client_get_collection(lease->get(), project.c_str(), "node");
    for (int first = 0; first < count; first += 50) {
      bson_t* docs[50];
      std::size_t n_docs = 0;
      for (int i = first; i < std::min(count, first + 50); ++i)
        docs[n_docs++] =
            BCON_NEW("_id", BCON_UTF8(AssetID(i).c_str()), "model", BCON_UTF8("m1"), "status", BCON_UTF8(kStopped));
      bson_error_t err{};
      bool ok = mongoc_collection_insert_many(col, const_cast<const bson_t**>(docs), n_docs, nullptr, nullptr, &err);
      for (std::size_t d = 0; d < n_docs; ++d) bson_destroy(docs[d]);
      ASSERT_TRUE(ok) << err.message;
    }
    mongoc_collection_destroy(col);
  }

  // Every asset's "status" in the project, by id.
  static std::map<std::string, std::string> Statuses(mongodb::Client& db, const std::string& project) {
    std::map<std::string, std::string> out;
    auto lease = db.Driver().Acquire(Context::Background().WithTimeout(30s));
    EXPECT_TRUE(lease.has_value());
    if (!lease) return out;
    mongoc_collection_t* col = mongoc_client_get_collection(lease->get(), project.c_str(), "node");
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(col, &filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cur, &doc)) {
      bson_iter_t id, st;
      if (bson_iter_init_find(&id, doc, "_id") && BSON_ITER_HOLDS_UTF8(&id) &&
          bson_iter_init_find(&st, doc, "status") && BSON_ITER_HOLDS_UTF8(&st))
        out[bson_iter_utf8(&id, nullptr)] = bson_iter_utf8(&st, nullptr);
    }
    bson_error_t err{};
    EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(col);
    return out;
  }

  static entity::BatchUpdateCache Update(const std::string& p, const std::string& id, const char* status) {
    return {p, id, json::Value{{"status", status}}};
  }

  // Ticks until nothing is pending (at most `rounds`).
  static void FlushAll(Task& t, int rounds = 20) {
    for (int i = 0; i < rounds && TaskPeer::PendingCount(t) > 0; ++i) {
      TaskPeer::Tick(t);
      if (TaskPeer::PendingCount(t) > 0) std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(TaskPeer::PendingCount(t), 0u);
  }

  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<RecordingMQ> recorder_;
  std::vector<std::string> made_;
};

// A bus that keeps the connection watchers it is given, so that a test can
// play a lost connection.
class WatchedMQ : public RecordingMQ {
 public:
  using RecordingMQ::RecordingMQ;
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(mu_);
    watchers_.push_back(std::move(cb));
  }
  void Lose() {
    std::vector<std::shared_ptr<mq::Callback>> w;
    {
      std::lock_guard lk(mu_);
      w = watchers_;
    }
    for (auto& cb : w) ASSERT_TRUE(cb->Lost(*this, service::errors::Error("connection lost")));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<mq::Callback>> watchers_;
};

// ---------------------------------------------------------------------------

TEST_F(FlushTest, LargeTickOfOneProjectLands) {
  constexpr int kAssets = 500;
  const std::string p = Project("large");
  ASSERT_NO_FATAL_FAILURE(PutAssets(*db_, p, kAssets));
  auto t = NewTask(db_);
  for (int i = 0; i < kAssets; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), Word(i + 1)));
  TaskPeer::Tick(*t);
  EXPECT_EQ(TaskPeer::PendingCount(*t), 0u);
  auto got = Statuses(*db_, p);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kAssets));
  for (int i = 0; i < kAssets; ++i) EXPECT_EQ(got[AssetID(i)], Word(i + 1)) << AssetID(i);
  EXPECT_EQ(recorder_->Count(), static_cast<std::size_t>(kAssets));
  EXPECT_EQ(sink_->With("批量更新的项目资产(" + p + ")在线状态成功 更新条数 " + std::to_string(kAssets)).size(), 1u);
  EXPECT_TRUE(sink_->With("批量更新资产在线状态失败").empty());
}

// A tick of thousands of assets of one project with mixed statuses goes out
// as one update-many command per status and id-list bound (counted as the
// driver starts them), and every document holds its asset's value.
TEST_F(FlushTest, ThousandsOfAssetsLandInAFewGroupedCommands) {
  constexpr int kAssets = 5000;
  const char* statuses[] = {kRunning, kStopped, "通讯中断"};
  const std::string p = Project("grouped");
  ASSERT_NO_FATAL_FAILURE(PutAssets(*db_, p, kAssets));
  auto t = NewTask(db_);
  std::map<std::string, int> per_status;
  for (int i = 0; i < kAssets; ++i) {
    // Every asset twice: the second, later value is the one that counts.
    TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), kRunning));
    const char* last = statuses[(i * 7) % 3];
    TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), last));
    ++per_status[last];
  }
  std::size_t want_commands = 0;
  for (auto& [status, n] : per_status) want_commands += (n + db_->MaxIDsPerUpdate() - 1) / db_->MaxIDsPerUpdate();
  ASSERT_LE(want_commands, 6u) << "the default bound writes a project of 5000 in a few commands";

  const auto before = db_->CommandsStarted("update");
  TaskPeer::Tick(*t);
  EXPECT_EQ(db_->CommandsStarted("update") - before, want_commands);
  EXPECT_EQ(TaskPeer::PendingCount(*t), 0u);
  auto got = Statuses(*db_, p);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kAssets));
  int wrong = 0;
  for (int i = 0; i < kAssets; ++i) wrong += got[AssetID(i)] != statuses[(i * 7) % 3];
  EXPECT_EQ(wrong, 0);
  // One announcement per asset, with its own value.
  std::map<std::string, std::string> announced;
  for (auto& s : recorder_->Sent()) announced[s.topic[2]] = s.payload;
  EXPECT_EQ(recorder_->Count(), static_cast<std::size_t>(kAssets));
  for (int i = 0; i < kAssets; i += 97)
    EXPECT_EQ(announced[AssetID(i)], std::string(R"({"status":")") + statuses[(i * 7) % 3] + R"("})") << i;
  EXPECT_EQ(sink_->With("批量更新的项目资产(" + p + ")在线状态成功 更新条数 " + std::to_string(kAssets)).size(), 1u);
  EXPECT_TRUE(sink_->With("批量更新资产在线状态失败").empty());
}

// Most ticks of a working plant repeat what the documents hold. A repeated
// value still lands wherever the document differs, also when another writer
// changed the document or removed the field since the engine's last write.
// Only what changed is written: a changed status lands in the next tick,
// an unchanged one is announced but not sent to the store until its
// refresh, and the refreshes, spread over the period, set right what
// another writer changed (a foreign text, or no status at all).
TEST_F(FlushTest, OnlyWhatChangedIsWrittenAndTheRestAtItsRefresh) {
  constexpr int kAssets = 2000;
  constexpr auto kRefresh = 3s;
  const std::string p = Project("changed");
  ASSERT_NO_FATAL_FAILURE(PutAssets(*db_, p, kAssets));
  auto t = NewTask(db_, nullptr, kRefresh);
  std::vector<const char*> want(kAssets);
  for (int i = 0; i < kAssets; ++i) want[i] = Word(i / 3);
  auto tick = [&] {
    for (int i = 0; i < kAssets; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), want[i]));
    TaskPeer::Tick(*t);
    EXPECT_EQ(TaskPeer::PendingCount(*t), 0u);
  };
  ASSERT_NO_FATAL_FAILURE(tick());  // never written: every asset goes out
  const auto first_written = std::chrono::steady_clock::now();

  // Another writer: a foreign text on some documents, no status on others.
  auto ctx = Context::Background().WithTimeout(30s);
  auto col = db_->Database(p).Collection("node");
  std::vector<mongodb::Value> foreign, bare;
  std::set<std::string> touched;
  for (int i = 0; i < kAssets; i += 13) foreign.emplace_back(AssetID(i)), touched.insert(AssetID(i));
  for (int i = 5; i < kAssets; i += 41) bare.emplace_back(AssetID(i)), touched.insert(AssetID(i));
  ASSERT_TRUE(mongodb::UpdateManyWithOptions(
      ctx, col, mongodb::Value(mongodb::Document{{"_id", mongodb::Document{{"$in", foreign}}}}),
      mongodb::Value(mongodb::Document{{"$set", mongodb::Document{{"status", "维修"}}}})));
  ASSERT_TRUE(mongodb::UpdateManyWithOptions(
      ctx, col, mongodb::Value(mongodb::Document{{"_id", mongodb::Document{{"$in", bare}}}}),
      mongodb::Value(mongodb::Document{{"$unset", mongodb::Document{{"status", ""}}}})));

  // Some assets change (none of those the other writer touched).
  std::set<std::string> changed;
  for (int i = 1; i < kAssets; i += 97)
    if (!touched.contains(AssetID(i))) want[i] = want[i] == kRunning ? kStopped : kRunning, changed.insert(AssetID(i));
  const std::size_t announced = recorder_->Count();
  const auto before = db_->CommandsStarted("update");
  ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(db_->CommandsStarted("update") - before, 2u) << "one command per status, for the changed assets only";
  EXPECT_EQ(recorder_->Count() - announced, static_cast<std::size_t>(kAssets))
      << "every asset is announced all the same";
  auto got = Statuses(*db_, p);
  int wrong_changed = 0, left_alone = 0;
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = AssetID(i);
    if (changed.contains(id)) wrong_changed += got[id] != want[i];
    if (touched.contains(id)) left_alone += got.contains(id) ? got[id] != want[i] : 1;
  }
  EXPECT_EQ(wrong_changed, 0) << "a changed status lands in the next tick";
  // Within half a period of the first write no refresh is due yet (each
  // comes between half the period and the whole of it).
  if (std::chrono::steady_clock::now() - first_written < kRefresh / 2) {
    EXPECT_EQ(left_alone, static_cast<int>(touched.size())) << "unchanged statuses are not sent again";
  }

  // Ticks go on with the same statuses: the refreshes come spread over the
  // period, so some tick sees part of the other writer's documents set
  // right, and all are right once the period has passed.
  bool partly = false;
  int wrong = kAssets;
  while (std::chrono::steady_clock::now() - first_written < kRefresh + 1500ms) {
    std::this_thread::sleep_for(200ms);
    ASSERT_NO_FATAL_FAILURE(tick());
    got = Statuses(*db_, p);
    int fixed = 0;
    for (const auto& id : touched) fixed += got.contains(id) && got[id] == want[std::stoi(id.substr(1))];
    partly = partly || (fixed > 0 && fixed < static_cast<int>(touched.size()));
    wrong = 0;
    for (int i = 0; i < kAssets; ++i) wrong += got[AssetID(i)] != want[i];
  }
  EXPECT_TRUE(partly) << "the refreshes were not spread over the period";
  EXPECT_EQ(wrong, 0) << "within the refresh period every document holds its asset's status";
}

// After a restart nothing is remembered: the first tick writes every asset
// once, and from then on only what changed.
TEST_F(FlushTest, ARestartWritesEverythingOnce) {
  constexpr int kAssets = 300;
  const std::string p = Project("restart");
  ASSERT_NO_FATAL_FAILURE(PutAssets(*db_, p, kAssets));
  auto run = [&](Task& t) {
    for (int i = 0; i < kAssets; ++i) TaskPeer::Queue(t).Enqueue(Update(p, AssetID(i), kRunning));
    TaskPeer::Tick(t);
  };
  auto spoil = [&] {
    auto col = db_->Database(p).Collection("node");
    ASSERT_TRUE(mongodb::UpdateManyWithOptions(
        Context::Background().WithTimeout(30s), col, mongodb::Value(mongodb::Document{}),
        mongodb::Value(mongodb::Document{{"$set", mongodb::Document{{"status", "维修"}}}})));
  };
  auto wrong = [&] {
    int n = 0;
    for (auto& [id, st] : Statuses(*db_, p)) n += st != kRunning;
    return n;
  };
  {
    auto t = NewTask(db_);
    ASSERT_NO_FATAL_FAILURE(run(*t));
    EXPECT_EQ(wrong(), 0);
    ASSERT_NO_FATAL_FAILURE(spoil());
    ASSERT_NO_FATAL_FAILURE(run(*t));
    EXPECT_EQ(wrong(), kAssets) << "remembered as written: not sent again before its refresh";
  }
  auto restarted = NewTask(db_);
  const auto before = db_->CommandsStarted("update");
  ASSERT_NO_FATAL_FAILURE(run(*restarted));
  EXPECT_EQ(wrong(), 0) << "after a restart every asset is written once";
  EXPECT_EQ(db_->CommandsStarted("update") - before, 1u);
  ASSERT_NO_FATAL_FAILURE(run(*restarted));
  EXPECT_EQ(db_->CommandsStarted("update") - before, 1u) << "and then only what changed";
}

// A tick whose time runs out part-way (here: cancelled once a few commands
// have started) keeps only what it did not write, and the next tick writes
// the rest.
TEST_F(FlushTest, ATickCutShortKeepsOnlyWhatItDidNotWrite) {
  constexpr int kAssets = 3000;
  constexpr uint32_t kBound = 50;
  service::config::Mongo cfg;
  cfg.Addr = testing_env::Get("STATUS_TEST_MONGO_URI");
  cfg.MaxIDsPerUpdate = kBound;
  auto built = mongodb::NewMongoDB(cfg);
  ASSERT_TRUE(built) << built.error().Text();
  auto [db, cleanup] = std::move(*built);
  const std::string p = Project("cut");
  ASSERT_NO_FATAL_FAILURE(PutAssets(*db, p, kAssets));
  auto t = NewTask(db);
  PendingQueue& q = TaskPeer::Queue(*t);
  for (int i = 0; i < kAssets; ++i) q.EnqueueStatus(p, AssetID(i), kRunning, q.NextSeq());

  auto [ctx, cancel] = Context::Background().WithTimeout(60s).WithCancel();
  const auto before = db->CommandsStarted("update");
  std::atomic<bool> done{false};
  std::thread limit([&, cancel = cancel] {
    while (!done && db->CommandsStarted("update") - before < 4) std::this_thread::sleep_for(1ms);
    cancel();
  });
  TaskPeer::WriteTick(*t, ctx);
  done = true;
  limit.join();

  auto got = Statuses(*db, p);
  int unwritten = 0;
  for (int i = 0; i < kAssets; ++i) unwritten += got[AssetID(i)] != kRunning;
  const std::size_t kept = TaskPeer::PendingCount(*t);
  EXPECT_GT(kept, 0u) << "the cut came after the last command";
  EXPECT_LE(kept, kAssets - 3 * kBound) << "commands that completed are not kept";
  // What is kept is what was not written, and at most the one command in
  // flight at the cut, whose fate is unknown.
  EXPECT_GE(kept, static_cast<std::size_t>(unwritten));
  EXPECT_LE(kept, static_cast<std::size_t>(unwritten) + kBound);
  auto failed = sink_->With("批量更新资产在线状态失败:");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].msg.ends_with(" 保留条数 " + std::to_string(kept))) << failed[0].msg;

  ASSERT_NO_FATAL_FAILURE(FlushAll(*t));
  got = Statuses(*db, p);
  unwritten = 0;
  for (int i = 0; i < kAssets; ++i) unwritten += got[AssetID(i)] != kRunning;
  EXPECT_EQ(unwritten, 0);
  cleanup();
}

// A command the store refuses for one of its documents is written again
// asset by asset: the refused assets are dropped and named, the others of
// the command land in the same tick, the group's other commands and the
// project's other groups still go grouped.
TEST_F(FlushTest, ARefusedGroupFallsBackToPerAssetWrites) {
  constexpr int kAssets = 40;
  constexpr uint32_t kBound = 10;
  service::config::Mongo cfg;
  cfg.Addr = testing_env::Get("STATUS_TEST_MONGO_URI");
  cfg.MaxIDsPerUpdate = kBound;
  auto built = mongodb::NewMongoDB(cfg);
  ASSERT_TRUE(built) << built.error().Text();
  auto [db, cleanup] = std::move(*built);
  const std::string p = Project("fallback");
  ASSERT_NO_FATAL_FAILURE(PutAssets(*db, p, kAssets));
  // n5 and n25 hold "info" as a text: "$set" of "info.x" is refused for
  // them alone.
  {
    auto lease = db->Driver().Acquire(Context::Background().WithTimeout(10s));
    ASSERT_TRUE(lease.has_value());
    mongoc_collection_t* col = mongoc_client_get_collection(lease->get(), p.c_str(), "node");
    for (const char* id : {"n5", "n25"}) {
      bson_t* sel = BCON_NEW("_id", BCON_UTF8(id));
      bson_t* upd = BCON_NEW("$set", "{", "info", BCON_UTF8("text"), "}");
      bson_error_t err{};
      EXPECT_TRUE(mongoc_collection_update_one(col, sel, upd, nullptr, nullptr, &err)) << err.message;
      bson_destroy(sel);
      bson_destroy(upd);
    }
    mongoc_collection_destroy(col);
  }
  auto t = NewTask(db);
  // n0..n29 get the same fields (one group of three commands), n30..n39
  // another status.
  for (int i = 0; i < 30; ++i)
    TaskPeer::Queue(*t).Enqueue({p, AssetID(i), json::Value{{"status", kRunning}, {"info.x", 1}}});
  for (int i = 30; i < kAssets; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), kRunning));

  const auto before = db->CommandsStarted("update");
  TaskPeer::Tick(*t);
  const auto commands = db->CommandsStarted("update") - before;
  // Grouped: 3 + 1; the one or two refused commands again asset by asset.
  EXPECT_GE(commands, 4u + kBound);
  EXPECT_LE(commands, 4u + 2 * kBound) << "only the refused commands go asset by asset";
  EXPECT_EQ(TaskPeer::PendingCount(*t), 0u);
  auto failed = sink_->With("批量更新资产在线状态失败:");
  ASSERT_EQ(failed.size(), 1u);
  const std::string& msg = failed[0].msg;
  EXPECT_TRUE(msg.ends_with(" 保留条数 0 放弃资产(n25,n5)") || msg.ends_with(" 保留条数 0 放弃资产(n5,n25)")) << msg;

  auto got = Statuses(*db, p);
  for (int i = 0; i < kAssets; ++i) EXPECT_EQ(got[AssetID(i)], i == 5 || i == 25 ? kStopped : kRunning) << AssetID(i);
  // The others of the group hold the whole update.
  auto found = mongodb::FindByID<mongodb::Document>(Context::Background().WithTimeout(10s),
                                                    db->Database(p).Collection("node"), "n7");
  ASSERT_TRUE(found);
  mongodb::Document doc = std::move(*found);
  const auto* info = doc["info"].Get<mongodb::Document>();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->contains("x"));
  EXPECT_EQ(recorder_->Count(), static_cast<std::size_t>(kAssets));
  cleanup();
}

// The store stopped (process ended) or paused (connections open, no answer)
// while updates come in: every tick's write fails and keeps its updates,
// newer values replace kept ones, and once the store is back on the same
// port and data every asset holds its last value.
TEST_F(FlushTest, StoreOutageLosesNothing) {
  struct Case {
    const char* name;
    void (*down)(testing_store::StoreProcess&);
    void (*up)(testing_store::StoreProcess&);
  };
  const Case cases[] = {
      {"stopped and started again", [](auto& s) { s.Stop(); }, [](auto& s) { ASSERT_TRUE(s.Start()) << s.Error(); }},
      {"paused and resumed", [](auto& s) { s.Pause(); }, [](auto& s) { s.Resume(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_store::StoreProcess store;
    ASSERT_TRUE(store.Start()) << store.Error();
    struct ShowLog {
      testing_store::StoreProcess& s;
      ~ShowLog() {
        if (::testing::Test::HasFailure()) std::cerr << "--- the store's log:\n" << s.Log() << "---\n";
      }
    } show{store};
    auto db = Connect(store.Uri());
    ASSERT_TRUE(db);
    const std::vector<std::string> projects = {Project("o1"), Project("o2"), Project("o3")};
    for (auto& p : projects) ASSERT_NO_FATAL_FAILURE(PutAssets(*db, p, kPerProject));
    recorder_ = std::make_shared<RecordingMQ>(bus_);
    auto t = NewTask(db);

    // Round 1 lands.
    for (auto& p : projects)
      for (int i = 0; i < kPerProject; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), kRunning));
    ASSERT_NO_FATAL_FAILURE(FlushAll(*t));

    ASSERT_NO_FATAL_FAILURE(c.down(store));
    sink_->Clear();
    // Round 2 fails, announced in its tick: the half that changed (the
    // even assets, now stopped) is kept, the unchanged half was not sent.
    for (auto& p : projects)
      for (int i = 0; i < kPerProject; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), Word(i)));
    TaskPeer::Tick(*t);
    EXPECT_EQ(TaskPeer::PendingCount(*t), projects.size() * kPerProject / 2);
    auto failed = sink_->With("批量更新资产在线状态失败:");
    ASSERT_EQ(failed.size(), projects.size());
    for (auto& l : failed) EXPECT_TRUE(l.msg.ends_with(" 保留条数 " + std::to_string(kPerProject / 2))) << l.msg;
    // Round 3 changes the first half of the assets while the store is away:
    // pending are the kept even ones and the odd ones of the first half.
    for (auto& p : projects)
      for (int i = 0; i < kPerProject / 2; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), Word(i + 1)));
    constexpr int kPending = kPerProject / 2 + kPerProject / 4;
    EXPECT_EQ(TaskPeer::PendingCount(*t), projects.size() * kPending);

    ASSERT_NO_FATAL_FAILURE(c.up(store));
    ASSERT_NO_FATAL_FAILURE(FlushAll(*t));
    // A command that failed on its way may still be applied by a store that
    // was stalled, after the later write: the assets it named are written
    // once more a few seconds later, while they go on reporting.
    auto report = [&] {
      for (auto& p : projects)
        for (int i = 0; i < kPerProject; ++i)
          TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), Word(i < kPerProject / 2 ? i + 1 : i)));
      TaskPeer::Tick(*t);
    };
    for (auto until = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(250ms);
      ASSERT_NO_FATAL_FAILURE(report());
    }
    for (auto& p : projects) {
      SCOPED_TRACE(p);
      auto got = Statuses(*db, p);
      ASSERT_EQ(got.size(), static_cast<std::size_t>(kPerProject));
      for (int i = 0; i < kPerProject; ++i) EXPECT_EQ(got[AssetID(i)], Word(i < kPerProject / 2 ? i + 1 : i)) << i;
      EXPECT_GE(sink_->With("批量更新的项目资产(" + p + ")在线状态成功 更新条数 " + std::to_string(kPending)).size(),
                1u);
    }
    // What landed is remembered: the same statuses again send nothing.
    const auto before = db->CommandsStarted("update");
    ASSERT_NO_FATAL_FAILURE(report());
    EXPECT_EQ(db->CommandsStarted("update") - before, 0u);
    // Every tick that tried to write an asset announced it (with its value
    // of that tick).
    std::map<std::string, std::string> last;
    for (auto& s : recorder_->Sent()) last[s.topic[1] + "/" + s.topic[2]] = s.payload;
    for (auto& p : projects)
      for (int i = 0; i < kPerProject; ++i)
        EXPECT_EQ(last[p + "/" + AssetID(i)], StatusBody(Word(i < kPerProject / 2 ? i + 1 : i)));
    (void)db->Disconnect();
  }
}

TEST_F(FlushTest, BoundOnKeptAssetsHolds) {
  testing_store::StoreProcess store;
  ASSERT_TRUE(store.Start()) << store.Error();
  auto db = Connect(store.Uri());
  ASSERT_TRUE(db);
  store.Stop();  // every write fails quickly
  auto t = std::make_shared<Task>(
      Task::Deps{.TaskModel = std::make_shared<model::Task>(db, redis_), .Mq = recorder_, .MaxAssets = 50},
      Task::Identity{});
  const std::string p = Project("bound"), q = Project("late");

  for (int i = 0; i < 80; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), kRunning));
  EXPECT_EQ(TaskPeer::PendingCount(*t), 50u);
  // A kept asset still takes newer values; a new one is refused.
  TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(0), kStopped));
  TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(99), kStopped));
  auto pending = TaskPeer::Pending(*t);
  EXPECT_EQ(pending[p][AssetID(0)].Item(), json::Value({{"status", kStopped}}));
  EXPECT_FALSE(pending[p].contains(AssetID(99)));

  // While the tick's write fails, ten new assets are refused: the fifty
  // failed ones keep their room and all go back.
  std::atomic<bool> once{false};
  recorder_->OnPublish([&] {
    if (once.exchange(true)) return;
    for (int i = 0; i < 10; ++i) TaskPeer::Queue(*t).Enqueue(Update(q, AssetID(i), kRunning));
  });
  // Run as the flush job runs it: a tick with a project it could not write
  // is a failed run; the refused updates and the store's error are counted.
  auto& job = service::metrics::ForJob("flush_bound_test");
  const uint64_t refused0 = service::metrics::Default().refused.Value();
  const uint64_t store0 = service::metrics::ServerErrors(service::metrics::Upstream::kStore);
  job.Run(std::chrono::system_clock::now(), [&] { TaskPeer::Tick(*t); });
  recorder_->OnPublish(nullptr);
  EXPECT_EQ(job.failed.Value(), 1u);
  EXPECT_EQ(job.ok.Value(), 0u);
  EXPECT_EQ(service::metrics::Default().refused.Value() - refused0, 31u);
  EXPECT_EQ(service::metrics::ServerErrors(service::metrics::Upstream::kStore) - store0, 1u);
  EXPECT_EQ(TaskPeer::PendingCount(*t), 50u);
  auto bound = sink_->With("待写入的资产状态已达上限(50个资产)，丢弃更新 31 条");
  ASSERT_EQ(bound.size(), 1u) << "refused: 30 at the first enqueue, 1 later";
  EXPECT_EQ(bound[0].level, "error");
  auto failed = sink_->With("批量更新资产在线状态失败:");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].msg.ends_with(" 保留条数 50")) << failed[0].msg;
  pending = TaskPeer::Pending(*t);
  EXPECT_FALSE(pending.contains(q));
  EXPECT_EQ(pending[p].size(), 50u);

  // The ten refused during the tick are counted by the next one.
  sink_->Clear();
  TaskPeer::Tick(*t);
  EXPECT_EQ(sink_->With("待写入的资产状态已达上限(50个资产)，丢弃更新 10 条").size(), 1u);
  EXPECT_EQ(service::metrics::Default().refused.Value() - refused0, 41u);
  EXPECT_EQ(TaskPeer::PendingCount(*t), 50u);
  (void)db->Disconnect();
}

// The assets kept are bounded; an asset no update touched for an hour of
// takes is let go, which makes room for a new one, while an asset that
// keeps reporting stays, with what it remembers.
TEST(PendingSlots, IdleAssetsAreLetGoAndMakeRoom) {
  PendingQueue q(2);
  q.EnqueueStatus("p", "busy", "运行", q.NextSeq());
  q.EnqueueStatus("p", "idle", "运行", q.NextSeq());
  q.EnqueueStatus("p", "new", "运行", q.NextSeq());
  EXPECT_EQ(q.Take().Refused, 1u) << "two assets at most";
  auto batch = q.Take();  // nothing pending: no new generation
  EXPECT_EQ(batch.Assets(), 0u);
  AssetSlot* busy = nullptr;
  for (int take = 0; take < 3700 && PendingPeer::Slots(q) == 2; ++take) {
    q.EnqueueStatus("p", "busy", take % 2 ? "运行" : "停止", q.NextSeq());
    batch = q.Take();
    ASSERT_EQ(batch.Assets(), 1u);
    busy = batch.Entries[0].Slot;
    busy->Written = batch.Entries[0].Status;  // as the flush remembers it
  }
  EXPECT_EQ(PendingPeer::Slots(q), 1u) << "the idle asset is let go";
  q.EnqueueStatus("p", "new", "停止", q.NextSeq());
  batch = q.Take();
  EXPECT_EQ(batch.Refused, 0u) << "its room is taken by a new asset";
  ASSERT_EQ(batch.Assets(), 1u);
  EXPECT_EQ(*batch.Entries[0].Slot->ID, "new");
  EXPECT_EQ(batch.Entries[0].Slot->Written, StatusCode::kNone) << "a new asset was never written";
  q.EnqueueStatus("p", "busy", "运行", q.NextSeq());
  batch = q.Take();
  ASSERT_EQ(batch.Assets(), 1u);
  EXPECT_EQ(batch.Entries[0].Slot, busy) << "the reporting asset kept its slot";
  EXPECT_NE(busy->Written, StatusCode::kNone);
}

// An update that waited (for a look-up, say) and is enqueued after a later
// update of the same asset never overwrites it: not in the same tick, not
// after the later one was written, and per key.
TEST_F(FlushTest, LaterMessageWinsOverAnEarlierOneEnqueuedLate) {
  const std::string p = Project("order");
  ASSERT_NO_FATAL_FAILURE(PutAssets(*db_, p, 3));
  auto t = NewTask(db_);

  // Same tick.
  auto s1 = TaskPeer::Queue(*t).NextSeq(), s2 = TaskPeer::Queue(*t).NextSeq();
  ASSERT_LT(s1, s2);
  PendingPeer::Enqueue(TaskPeer::Queue(*t), Update(p, "n0", kStopped), s2);
  PendingPeer::Enqueue(TaskPeer::Queue(*t), Update(p, "n0", kRunning), s1);
  EXPECT_EQ(TaskPeer::Pending(*t)[p]["n0"].Item(), json::Value({{"status", kStopped}}));

  // Per key: the late update's other keys are taken.
  PendingPeer::Enqueue(TaskPeer::Queue(*t), {p, "n0", json::Value{{"status", kRunning}, {"note", "x"}}}, s1);
  EXPECT_EQ(TaskPeer::Pending(*t)[p]["n0"].Item(), json::Value({{"note", "x"}, {"status", kStopped}}));
  ASSERT_NO_FATAL_FAILURE(FlushAll(*t));
  EXPECT_EQ(Statuses(*db_, p)["n0"], kStopped);

  // The later update already written: the late one is not taken at all.
  s1 = TaskPeer::Queue(*t).NextSeq();
  s2 = TaskPeer::Queue(*t).NextSeq();
  PendingPeer::Enqueue(TaskPeer::Queue(*t), Update(p, "n1", kRunning), s2);
  ASSERT_NO_FATAL_FAILURE(FlushAll(*t));
  PendingPeer::Enqueue(TaskPeer::Queue(*t), Update(p, "n1", kStopped), s1);
  EXPECT_EQ(TaskPeer::PendingCount(*t), 0u);
  // A later number still is.
  TaskPeer::Queue(*t).Enqueue(Update(p, "n1", kStopped));
  ASSERT_NO_FATAL_FAILURE(FlushAll(*t));
  EXPECT_EQ(Statuses(*db_, p)["n1"], kStopped);
}

// Hundreds of assets, each with an earlier and a later update numbered in
// arrival order, enqueued from several threads in random order while ticks
// run: every asset ends with its later value.
TEST_F(FlushTest, LaterMessagesWinUnderConcurrentEnqueueAndTicks) {
  constexpr int kProjects = 5;
  std::vector<std::string> projects;
  for (int i = 0; i < kProjects; ++i) {
    projects.push_back(Project("conc"));
    ASSERT_NO_FATAL_FAILURE(PutAssets(*db_, projects.back(), kPerProject));
  }
  auto t = NewTask(db_);
  struct Item {
    std::string project, id;
    const char* status;
    std::uint64_t seq;
  };
  std::vector<Item> items;
  for (int round = 0; round < 5; ++round) {
    for (auto& p : projects)
      for (int i = 0; i < kPerProject; ++i) {
        // The pair of messages of one asset: running, then stopped.
        items.push_back({p, AssetID(i), kRunning, TaskPeer::Queue(*t).NextSeq()});
        items.push_back({p, AssetID(i), kStopped, TaskPeer::Queue(*t).NextSeq()});
      }
    std::shuffle(items.begin(), items.end(), std::mt19937(round));
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done) {
        TaskPeer::Tick(*t);
        std::this_thread::sleep_for(5ms);
      }
    });
    std::vector<std::thread> senders;
    for (int w = 0; w < 4; ++w)
      senders.emplace_back([&, w] {
        for (std::size_t i = w; i < items.size(); i += 4) {
          PendingPeer::Enqueue(TaskPeer::Queue(*t), Update(items[i].project, items[i].id, items[i].status),
                               items[i].seq);
          if (i % 64 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    for (auto& s : senders) s.join();
    done = true;
    ticker.join();
    ASSERT_NO_FATAL_FAILURE(FlushAll(*t));
    for (auto& p : projects) {
      auto got = Statuses(*db_, p);
      int wrong = 0;
      for (int i = 0; i < kPerProject; ++i) wrong += got[AssetID(i)] != kStopped;
      EXPECT_EQ(wrong, 0) << p << " round " << round;
    }
    // The next round starts from "运行" stored everywhere.
    for (auto& p : projects)
      for (int i = 0; i < kPerProject; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), kRunning));
    ASSERT_NO_FATAL_FAILURE(FlushAll(*t));
    items.clear();
  }
}

// An operation the store refuses is dropped (it would be refused again and
// hold up the project's later updates); the project's others are written
// one by one in the same tick, whatever index the store reported.
TEST_F(FlushTest, RefusedOperationIsDroppedAndTheOthersKept) {
  const std::string p = Project("refused");
  ASSERT_NO_FATAL_FAILURE(PutAssets(*db_, p, 6));
  auto t = NewTask(db_);
  for (int i = 0; i < 6; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), kRunning));
  TaskPeer::Queue(*t).Enqueue({p, "n3", json::Value{{"$bad", 1}}});  // a field name the store refuses
  TaskPeer::Tick(*t);
  auto failed = sink_->With("批量更新资产在线状态失败:");
  ASSERT_EQ(failed.size(), 1u);
  // The others are written one by one in the same tick; only n3 is dropped.
  EXPECT_TRUE(failed[0].msg.ends_with(" 保留条数 0 放弃资产(n3)")) << failed[0].msg;
  EXPECT_EQ(TaskPeer::PendingCount(*t), 0u);
  ASSERT_NO_FATAL_FAILURE(FlushAll(*t));
  auto got = Statuses(*db_, p);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[AssetID(i)], i == 3 ? kStopped : kRunning) << i;
}

// The stop: what is pending is written and announced, later ticks do
// nothing; with the store away the stop ends at its limit and says how much
// was left.
TEST_F(FlushTest, StopWritesWhatIsPendingWithinItsLimit) {
  const std::vector<std::string> projects = {Project("s1"), Project("s2"), Project("s3")};
  for (auto& p : projects) ASSERT_NO_FATAL_FAILURE(PutAssets(*db_, p, kPerProject));
  auto t = NewTask(db_);
  for (auto& p : projects)
    for (int i = 0; i < kPerProject; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), Word(i + 1)));
  EXPECT_TRUE(t->Stop(10s));
  for (auto& p : projects) {
    auto got = Statuses(*db_, p);
    for (int i = 0; i < kPerProject; ++i) EXPECT_EQ(got[AssetID(i)], Word(i + 1)) << p << " " << i;
  }
  EXPECT_EQ(recorder_->Count(), projects.size() * kPerProject);
  EXPECT_TRUE(sink_->With("退出前写入资产状态超过时限").empty());
  // No tick after the stop.
  TaskPeer::Queue(*t).Enqueue(Update(projects[0], AssetID(0), kStopped));
  TaskPeer::Tick(*t);
  EXPECT_EQ(TaskPeer::PendingCount(*t), 1u);

  testing_store::StoreProcess store;
  ASSERT_TRUE(store.Start()) << store.Error();
  auto db = Connect(store.Uri());
  ASSERT_TRUE(db);
  store.Stop();
  auto down = NewTask(db);
  for (int i = 0; i < 7; ++i) TaskPeer::Queue(*down).Enqueue(Update(projects[0], AssetID(i), kStopped));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(down->Stop(2s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2s + 2s + 2s) << "unsubscribe, limit and margin";
  auto over = sink_->With("退出前写入资产状态超过时限(2000ms)，未写入资产 7 个");
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].level, "error");
  (void)db->Disconnect();
}

// A last flush held past its limit by a call that does not keep to its time
// limit (here an announcement): the stop still ends at its limit and says
// so, and the engine, when it goes, waits for that flush to end instead of
// leaving it running on its own.
TEST_F(FlushTest, ALastFlushHeldPastItsLimitIsAwaitedWhenTheEngineGoes) {
  const std::string p = Project("held");
  ASSERT_NO_FATAL_FAILURE(PutAssets(*db_, p, 3));
  auto t = NewTask(db_);
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  recorder_->OnPublish([&] {
    if (calls++ > 0) return;
    std::this_thread::sleep_for(3s);
    released = true;
  });
  for (int i = 0; i < 3; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), kRunning));
  EXPECT_FALSE(t->Stop(500ms));
  EXPECT_FALSE(released) << "the stop waited for the held call";
  EXPECT_EQ(sink_->With("退出前写入资产状态超过时限(500ms)").size(), 1u);
  t.reset();
  EXPECT_TRUE(released) << "the engine ended while its last flush was still running";
  recorder_->OnPublish(nullptr);
}

// A lost broker connection writes what is pending without announcing it.
TEST_F(FlushTest, LostBrokerWritesPendingWithoutAnnouncing) {
  const std::string p = Project("lost");
  ASSERT_NO_FATAL_FAILURE(PutAssets(*db_, p, kPerProject));
  auto watched = std::make_shared<WatchedMQ>(bus_);
  auto t = NewTask(db_, watched);
  t->WatchBusLoss();
  for (int i = 0; i < kPerProject; ++i) TaskPeer::Queue(*t).Enqueue(Update(p, AssetID(i), kRunning));
  ASSERT_NO_FATAL_FAILURE(watched->Lose());
  EXPECT_EQ(TaskPeer::PendingCount(*t), 0u);
  auto got = Statuses(*db_, p);
  for (int i = 0; i < kPerProject; ++i) EXPECT_EQ(got[AssetID(i)], kRunning) << i;
  EXPECT_EQ(watched->Count(), 0u);
  EXPECT_EQ(sink_->With("批量更新的项目资产(" + p + ")在线状态成功 更新条数 " + std::to_string(kPerProject)).size(),
            1u);
}

}  // namespace
}  // namespace app::bll
