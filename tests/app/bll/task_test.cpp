// The status engine against the real bus, Redis and document store of the
// local stack: intake of data messages into the update queue, and the
// one-second flush that merges, announces and bulk-writes them.
#include "app/bll/task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/bll/task_peer.h"
#include "app/entity/data_message.h"
#include "app/model/task.h"
#include "fixture.h"
#include "service/init/cache/node/node.h"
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

namespace app::bll {
namespace {

using namespace std::chrono_literals;
namespace cron = service::init::cron;
namespace json = service::util::json;
namespace logger = service::logger;
namespace mongodb = service::init::mongodb;
namespace mq = service::init::mq;
namespace redisdb = service::init::redisdb;
using service::context::Context;
using Parts = std::vector<std::string>;

// The words an update carries in its "status" field. The tests compare them literally in the
// queue, in the published payloads and in the stored documents.
constexpr const char* kRunning = "运行";
constexpr const char* kStopped = "停止";

using bll_test::Inbox;
using bll_test::LogLine;
using bll_test::LogSink;
using bll_test::Published;
using bll_test::RecordingMQ;

// ---------------------------------------------------------------------------

// Project ids handed out by the running test (their databases are dropped
// when it ends).
std::mutex projects_mu;
// Guarded by projects_mu. UniqueProject appends to it and TearDown swaps it empty, so each name is
// dropped by the test that asked for it.
std::vector<std::string> projects;

// A project id (= database name) no other run uses.
std::string UniqueProject(const std::string& tag) {
  // Drawn once per process, while the counter grows with each call. A seed of 4294967295 with the
  // counter at 0 and the tag "word" gives "bll967295_0_word". Keep tags short, since a database
  // name longer than 63 bytes is refused.
  static const unsigned seed = std::random_device{}();
  static std::atomic<int> n{0};
  std::string p = "bll" + std::to_string(seed % 1000000) + "_" + std::to_string(n++) + "_" + tag;
  std::lock_guard lk(projects_mu);
  // Recorded before any database exists. Dropping a database that was never created does no harm,
  // so a test may ask for a name and write nothing under it.
  projects.push_back(p);
  return p;
}

using testing_env::ClosedPort;

// A document-store client whose server is not there: every operation fails
// after a short server selection.
std::shared_ptr<mongodb::Client> UnreachableStore() {
  service::config::Mongo cfg;
  // The port is a closed one on loopback, and both limits in the address are 300 ms, so an
  // operation fails soon instead of waiting out the driver's much longer default.
  cfg.Addr =
      "mongodb://127.0.0.1:" + std::to_string(ClosedPort()) + "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
  auto c = mongodb::Client::Open(cfg);
  // Opening must succeed with no server there; only later operations fail. This is an EXPECT
  // because the ASSERT macros cannot be used in a function that returns a value, hence also the
  // null result below.
  EXPECT_TRUE(c.has_value());
  return c ? *c : nullptr;
}

// Builds a message body. `fields` is pasted in as raw JSON, so callers can pass a list, null or
// broken text, and nothing is escaped. An empty model or node leaves its key out altogether:
// Message("{}", "", "n") gives {"nodeId":"n","fields":{}}.
std::string Message(const std::string& fields, const std::string& model = "m1", const std::string& node = "") {
  std::string s = "{";
  if (!model.empty()) s += R"("modelId":")" + model + R"(",)";
  if (!node.empty()) s += R"("nodeId":")" + node + R"(",)";
  s += R"("fields":)" + fields + "}";
  return s;
}

// Runs each test on a fresh Task wired to the real stores, with a recording bus and a log sink in
// between. Tests feed messages in through TaskPeer, then look at the pending updates, the recorded
// publications, the log lines and the stored documents.
class TaskTest : public bll_test::StackTest {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(r, "STATUS_TEST_REDIS_ADDR");
    REQUIRE_SERVER(m, "STATUS_TEST_MONGO_URI");
    REQUIRE_SERVER(q, "STATUS_TEST_MQTT_ADDR");
    // A failure here skips the test body but not TearDown, which is why TearDown checks db_ before
    // it uses it.
    ASSERT_TRUE(redis_ && db_ && bus_) << "cannot connect to the stack";
    sink_ = std::make_shared<LogSink>();
    logger::SetFormatter("json");
    // Level 5 lets the debug line of the status decision reach the sink. TearDown goes back to 4,
    // because the logger's settings are shared by the whole process.
    logger::SetLevel(5);
    logger::SetOutput(sink_);
    // The recorder wraps the real bus, so a publication is both kept for the test and passed on to
    // the broker.
    recorder_ = std::make_shared<RecordingMQ>(bus_);
    task_ = NewTask(db_, recorder_);
  }
  void TearDown() override {
    std::vector<std::string> made;
    {
      // The names are moved out under the lock, and the slow drops then run without holding it.
      std::lock_guard lk(projects_mu);
      made.swap(projects);
    }
    if (db_) {
      auto ctx = Context::Background().WithTimeout(10s);
      for (const auto& p : made) (void)db_->DropDatabase(ctx, p);
    }
    logger::SetOutput(nullptr);
    logger::SetLevel(4);
    logger::SetFormatter("text");
  }

  // Builds a task around the given store client and bus, always with the fixture's Redis client.
  // Without a scheduler the jobs cannot be registered, so such tests call the ticks themselves
  // through TaskPeer.
  static std::shared_ptr<Task> NewTask(std::shared_ptr<mongodb::Client> db, std::shared_ptr<mq::MQ> bus,
                                       std::shared_ptr<cron::Scheduler> scheduler = nullptr) {
    return std::make_shared<Task>(Task::Deps{.TaskModel = std::make_shared<model::Task>(std::move(db), redis_),
                                             .C = std::move(scheduler),
                                             .Mq = std::move(bus)},
                                  Task::Identity{});
  }

  // The pending updates, one entry per asset, by project and asset.
  static std::vector<entity::BatchUpdateCache> Queue(Task& t) {
    // Works on a copy, so looking does not take anything out of the queue. The fields' sequence
    // numbers and the deadline times are left behind; only the values are compared.
    std::vector<entity::BatchUpdateCache> out;
    for (auto& [project, assets] : TaskPeer::Pending(t))
      for (auto& [id, asset] : assets) out.push_back({project, id, asset.Item()});
    // The copy comes from hash maps with no fixed order. Sorting by project and then asset lets
    // the tests index the result as q[0], q[1].
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.ProjectID, a.NodeID) < std::tie(b.ProjectID, b.NodeID);
    });
    return out;
  }
  std::vector<entity::BatchUpdateCache> Queue() { return Queue(*task_); }

  mongodb::Collection Nodes(const std::string& project) { return db_->Database(project).Collection("node"); }

  void PutAsset(const std::string& project, mongodb::Document doc) {
    auto res = mongodb::SaveOne(Context::Background().WithTimeout(10s), Nodes(project), mongodb::Value(std::move(doc)));
    // A failed ASSERT only leaves this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(res.has_value()) << res.error().Text();
  }
  // The asset's "status", "<none>" without one, "<missing>" without document.
  std::string StatusOf(const std::string& project, const std::string& id) {
    auto st = mongodb::FindByID<mongodb::Document>(Context::Background().WithTimeout(10s), Nodes(project), id);
    // Every failed look-up ends here, a connection error as well as an absent document.
    if (!st) return "<missing>";
    const mongodb::Document& doc = *st;
    auto it = doc.find("status");
    if (it == doc.end()) return "<none>";
    // Get yields a null pointer when the field holds another type, so a status that is not text is
    // told apart from one that is absent.
    auto* s = it->second.Get<std::string>();
    return s ? *s : "<not text>";
  }

  static entity::BatchUpdateCache Update(const std::string& p, const std::string& id, json::Value item) {
    return entity::BatchUpdateCache{p, id, std::move(item)};
  }
  static json::Value Status(const char* s) { return json::Value{{"status", s}}; }

  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<RecordingMQ> recorder_;
  std::shared_ptr<Task> task_;
};

// ---------------------------------------------------------------------------
// Intake

TEST_F(TaskTest, StatusWordDecidesRunningOrStopped) {
  struct Case {
    std::string dcstatus;  // as written in the message
    const char* want;      // nullptr: no update
    std::string shown;     // the value in the debug line
  };
  // The expected words fit a test of the bit worth 8192 in the value cut to a whole number. 8191.9
  // becomes 8191 and lacks it, 24576 is 16384 + 8192 and has it, 16384 alone does not, and -1 has
  // every bit set in two's complement. 1e300 is beyond any integer type and counts as stopped.
  // Values that are not JSON numbers give no update, even the text "8192".
  const std::vector<Case> cases = {
      {"8192", kRunning, "8192"},     {"8191.9", kStopped, "8191.9"}, {"16384", kStopped, "16384"},
      {"24576", kRunning, "24576"},   {"-1", kRunning, "-1"},         {"1e300", kStopped, "1e+300"},
      {"8192.5", kRunning, "8192.5"}, {"-8192", kRunning, "-8192"},   {"0", kStopped, "0"},
      {R"("8192")", nullptr, ""},     {"true", nullptr, ""},          {"null", nullptr, ""},
      {"[8192]", nullptr, ""},        {R"({"v":8192})", nullptr, ""},
  };
  const std::string p = UniqueProject("word");
  for (const auto& c : cases) {
    SCOPED_TRACE("DCSTATUS " + c.dcstatus);
    (void)TaskPeer::TakePending(*task_);
    // All cases use the same asset, so an update or log line left from the case before would be
    // taken for this one's.
    sink_->Clear();
    TaskPeer::Deliver(*task_, {"data", p, "a1"}, Message(R"({"IA":1.5,"DCSTATUS":)" + c.dcstatus + "}"));
    auto q = Queue();
    auto lines = sink_->Lines();
    // A status word of the wrong type is passed over silently: no update and no log line either.
    if (!c.want) {
      EXPECT_TRUE(q.empty());
      EXPECT_TRUE(lines.empty()) << lines.front().msg;
      continue;
    }
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].ProjectID, p);
    EXPECT_EQ(q[0].NodeID, "a1");
    // The item holds the status alone; the IA value sent in the same message is not queued.
    EXPECT_EQ(q[0].Item, Status(c.want));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "debug");
    EXPECT_EQ(lines[0].msg, "判断电参状态资产运行状态,资产编号:a1,值:" + c.shown);
  }
}

TEST_F(TaskTest, BadTopicsBodiesAndFieldsAreDroppedWithTheirLine) {
  struct Case {
    const char* name;
    Parts parts;
    std::string body;
    const char* level;
    std::string line;  // the whole message, or its start when it ends with ':'
  };
  const std::string p = UniqueProject("bad");
  const std::vector<Case> cases = {
      {"two parts", {"data", p}, Message(R"({"DCSTATUS":8192})"), "warning", "解析topic失败，topic长度小于3"},
      {"one part", {"data"}, Message(R"({"DCSTATUS":8192})"), "warning", "解析topic失败，topic长度小于3"},
      {"not JSON", {"data", p, "a1"}, "DCSTATUS=8192", "error", "接收的数据解序列化失败:"},
      // The body is decoded before the topic is looked at.
      {"not JSON, short topic", {"data"}, "{", "error", "接收的数据解序列化失败:"},
      {"not an object", {"data", p, "a1"}, "[1,2]", "error", "接收的数据解序列化失败:"},
      {"fields a list", {"data", p, "a1"}, Message("[8192]"), "error", "接收的数据解序列化失败:"},
      {"modelId a number",
       {"data", p, "a1"},
       R"({"modelId":5,"fields":{"DCSTATUS":8192}})",
       "error",
       "接收的数据解序列化失败:"},
      {"fields missing", {"data", p, "a1"}, R"({"modelId":"m1"})", "warning", "接收的数据中fields字段不存在"},
      {"fields null", {"data", p, "a1"}, Message("null"), "warning", "接收的数据中fields字段不存在"},
      {"fields empty", {"data", p, "a1"}, Message("{}"), "warning", "接收的数据中fields字段不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    TaskPeer::Deliver(*task_, c.parts, c.body);
    // The queue needs no emptying between cases, because no case may put anything into it.
    EXPECT_TRUE(Queue().empty());
    auto lines = sink_->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    // A line ending in ':' is followed by the decoder's own text, which the test does not pin
    // down. It checks the start and that something comes after it.
    if (c.line.ends_with(":")) {
      EXPECT_TRUE(lines[0].msg.starts_with(c.line)) << lines[0].msg;
      EXPECT_GT(lines[0].msg.size(), c.line.size()) << "the decoder's error text is missing";
    } else {
      EXPECT_EQ(lines[0].msg, c.line);
    }
  }
}

TEST_F(TaskTest, TopicNamesTheAssetWhateverTheMessageSays) {
  const std::string p = UniqueProject("topic");
  // The body names the asset "other" while the topic says a1, and the update must go to a1.
  TaskPeer::Deliver(*task_, {"data", p, "a1"}, Message(R"({"DCSTATUS":8192})", "m1", "other"));
  // A slash inside the third topic part belongs to the asset id, so this is a separate asset and
  // not a second update of a1.
  TaskPeer::Deliver(*task_, {"data", p, "a1/extra"}, Message(R"({"DCSTATUS":0})"));
  auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], Update(p, "a1", Status(kRunning)));
  EXPECT_EQ(q[1], Update(p, "a1/extra", Status(kStopped)));
}

TEST_F(TaskTest, HugeAndDeeplyNestedPayloads) {
  const std::string p = UniqueProject("huge");
  const Parts parts{"data", p, "a1"};

  // Nested far deeper than the decoder allows: refused, no crash.
  std::string deep = R"({"modelId":"m1","fields":{"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
  // The brackets are balanced, so the body is well-formed JSON and only its depth can get it
  // refused.
  TaskPeer::Deliver(*task_, parts, deep);
  // A megabyte of opened lists that never close.
  TaskPeer::Deliver(*task_, parts, R"({"modelId":"m1","fields":{"x":)" + std::string(1 << 20, '['));
  EXPECT_TRUE(Queue().empty());
  auto errors = sink_->With("接收的数据解序列化失败:");
  EXPECT_EQ(errors.size(), 2u);

  // Eight megabytes of other fields without a status word: nothing queued,
  // nothing logged.
  sink_->Clear();
  // The text is left open at two levels, the fields object and the message. Each use below adds
  // its own ending, and the comma after the last field is removed first so that "}}" makes valid
  // JSON.
  std::string many = R"({"modelId":"m1","fields":{)";
  for (int i = 0; i < 200000; ++i)
    many += R"("IA)" + std::to_string(i) + R"(":12.5,"T)" + std::to_string(i) + R"(":"abcdefghijklmnop",)";
  many.pop_back();
  TaskPeer::Deliver(*task_, parts, many + "}}");
  EXPECT_TRUE(Queue().empty());
  EXPECT_TRUE(sink_->Lines().empty());
  // The same cut short: the decoder's error.
  TaskPeer::Deliver(*task_, parts, many.substr(0, many.size() / 2));
  // The sink was still empty after the full message, so the one line found here belongs to the
  // shortened body.
  EXPECT_EQ(sink_->With("接收的数据解序列化失败:").size(), 1u);
  // With a status word among them the message is a valid one and counts.
  sink_->Clear();
  // The status word comes after 200000 other fields, so it must be found wherever it stands in the
  // object.
  TaskPeer::Deliver(*task_, parts, many + R"(,"DCSTATUS":8192}})");
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(Queue()[0], Update(p, "a1", Status(kRunning)));
}

TEST_F(TaskTest, ModelLookUpOnlyForMessagesWithoutModel) {
  const std::string p = UniqueProject("model");
  ASSERT_NO_FATAL_FAILURE(PutAsset(p, {{"_id", "with"}, {"model", "m1"}, {"status", kStopped}}));
  ASSERT_NO_FATAL_FAILURE(PutAsset(p, {{"_id", "without"}, {"status", kStopped}}));
  ASSERT_NO_FATAL_FAILURE(PutAsset(p, {{"_id", "blank"}, {"model", ""}}));

  // The asset's model comes from the store through the cache.
  TaskPeer::Deliver(*task_, {"data", p, "with"}, Message(R"({"DCSTATUS":8192})", ""));
  ASSERT_EQ(Queue().size(), 1u);
  EXPECT_EQ(Queue()[0], Update(p, "with", Status(kRunning)));
  // The look-up leaves the asset in the process-wide cache. The project id is new to this run, so
  // the entry cannot stem from an earlier test.
  EXPECT_NE(service::init::cache::node::Cache().Find(p, "with"), nullptr);

  // Assets without a model (none, empty, no document at all): the error
  // line names the asset and the project, nothing queued.
  for (const char* id : {"without", "blank", "nowhere"}) {
    SCOPED_TRACE(id);
    (void)TaskPeer::TakePending(*task_);
    sink_->Clear();
    // The three ids reach the same error by different ways: a document without the key, one with
    // an empty model, and no document at all.
    TaskPeer::Deliver(*task_, {"data", p, id}, Message(R"({"DCSTATUS":8192})", ""));
    EXPECT_TRUE(Queue().empty());
    auto lines = sink_->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].msg, std::string("资产(") + id + ")的model为空字符串:project " + p);
  }

  // A message with its model is taken as it is, even for an asset that
  // exists nowhere and with a store that cannot be reached: no look-up.
  auto offline = NewTask(UnreachableStore(), recorder_);
  // A look-up would have to fail against this store and log a line. The queued update, the empty
  // cache and the absent "查询资产" line together show that none was made.
  TaskPeer::Deliver(*offline, {"data", p, "ghost"}, Message(R"({"DCSTATUS":8192})", "m9"));
  auto q = Queue(*offline);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], Update(p, "ghost", Status(kRunning)));
  EXPECT_EQ(service::init::cache::node::Cache().Find(p, "ghost"), nullptr);
  EXPECT_TRUE(sink_->With("查询资产").empty());

  // Without its model and the store unreachable: the look-up error.
  sink_->Clear();
  TaskPeer::Deliver(*offline, {"data", p, "ghost2"}, Message(R"({"DCSTATUS":8192})", ""));
  // The one entry is still "ghost" from the message before; "ghost2" added nothing.
  EXPECT_EQ(Queue(*offline).size(), 1u);
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_TRUE(lines[0].msg.starts_with("查询资产(ghost2)缓存失败:")) << lines[0].msg;
  EXPECT_GT(lines[0].msg.size(), std::string("查询资产(ghost2)缓存失败:").size());
}

TEST_F(TaskTest, MessagesOnTheBusReachTheQueue) {
  // A subscriber of its own, so that the subscription ends with the test.
  auto built = mq::NewMQ({}, mqtt_, {});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto [bus, cleanup] = std::move(*built);
  auto task = NewTask(db_, bus);
  // Subscribes before anything is published, so the messages below cannot slip past.
  ASSERT_TRUE(task->ReceiveData());

  auto publisher = mq::NewMQ({}, mqtt_, {});
  ASSERT_TRUE(publisher.has_value());
  auto [pub, pub_cleanup] = std::move(*publisher);
  const std::string p = UniqueProject("bus");
  auto ctx = Context::Background().WithTimeout(10s);
  ASSERT_TRUE(pub->Publish(ctx, {"data", p, "a1"}, Message(R"({"DCSTATUS":8192})")));
  // Four topic levels: those after the project are joined again to the asset id "a1/extra". The
  // value 1 lacks the 8192 bit, so that asset is stopped.
  ASSERT_TRUE(pub->Publish(ctx, {"data", p, "a1", "extra"}, Message(R"({"DCSTATUS":1})")));
  // Without a status word this message must leave no entry, so three messages make two updates.
  ASSERT_TRUE(pub->Publish(ctx, {"data", p, "a2"}, Message(R"({"IA":3})")));

  // Other runs may publish on data/# too: only this project's entries count.
  std::vector<entity::BatchUpdateCache> mine;
  // Delivery is asynchronous, so this polls until both updates are there or ten seconds have
  // passed. Stopping at two says nothing about a third, which the later pause and second count
  // look for.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    mine.clear();
    for (auto& e : Queue(*task))
      if (e.ProjectID == p) mine.push_back(e);
    if (mine.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);  // anything more would show up now
  mine.clear();
  for (auto& e : Queue(*task))
    if (e.ProjectID == p) mine.push_back(e);
  ASSERT_EQ(mine.size(), 2u);
  std::map<std::string, json::Value> by_asset;
  for (auto& e : mine) by_asset[e.NodeID] = e.Item;
  EXPECT_EQ(by_asset["a1"], Status(kRunning));
  EXPECT_EQ(by_asset["a1/extra"], Status(kStopped));
  pub_cleanup();
  cleanup();
}

// ---------------------------------------------------------------------------
// Flush

TEST_F(TaskTest, TickOnTheScheduleWritesAndAnnounces) {
  const std::string p = UniqueProject("tick");
  ASSERT_NO_FATAL_FAILURE(PutAsset(p, {{"_id", "a1"}, {"model", "m1"}, {"status", kStopped}}));

  auto observer = mq::NewMQ({}, mqtt_, {});
  ASSERT_TRUE(observer.has_value());
  auto [obs, obs_cleanup] = std::move(*observer);
  Inbox inbox;
  // The observer is a client of its own, subscribed to the project's topics before the tick, and
  // so proves that the announcement really went through the broker.
  ASSERT_TRUE(obs->Consume(Context::Background().WithTimeout(10s), {"node", p, "#"}, 3, inbox.Handler()));

  // Time moves only when the test advances this clock, so exactly one second passes for the
  // scheduler however slow the machine is.
  auto clock = std::make_shared<cron::ManualClock>(std::chrono::system_clock::now());
  cron::Options opts;
  opts.clock = clock;
  task_ = NewTask(db_, recorder_, std::make_shared<cron::Scheduler>(opts));
  ASSERT_TRUE(task_->CheckFreshUpdateTask("0/1 * * * * ?"));
  ASSERT_EQ(task_->C->Entries().size(), 1u);
  task_->C->Start();
  // The scheduler must be asleep on the clock before time is moved, so that the step forward is
  // what wakes it.
  ASSERT_TRUE(clock->WaitForSleeper());

  TaskPeer::Deliver(*task_, {"data", p, "a1"}, Message(R"({"DCSTATUS":8192})"));
  clock->Advance(1s);
  ASSERT_TRUE(clock->WaitForSleeper());

  auto got = inbox.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "node/" + p + "/a1");
  EXPECT_EQ(got[0].second, R"({"status":"运行"})");
  // The announcement goes out before the store is written, so having received it does not mean the
  // document has changed yet.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       StatusOf(p, "a1") != kRunning && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(StatusOf(p, "a1"), kRunning);
  // The success line follows the write. Waiting until no run is active keeps the checks below from
  // racing the end of the tick.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       task_->C->ActiveRuns() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(sink_->With("批量更新的项目资产(" + p + ")在线状态成功 更新条数 1").size(), 1u);
  task_->C->Stop();
  obs_cleanup();
}

TEST_F(TaskTest, ARefusedScheduleIsReportedWithTheSchedulersError) {
  task_ = NewTask(db_, recorder_, std::make_shared<cron::Scheduler>());
  const std::string bad = "every second";
  // The scheduler is asked directly first, which gives the test the error text to expect without
  // spelling it out.
  auto refused = task_->C->AddFunc(bad, [] {});
  ASSERT_FALSE(refused.has_value());
  task_->WatchDeadlines({});
  const std::vector<std::pair<const char*, std::function<service::errors::Status(Task&)>>> cases{
      {"flush", [&](Task& t) { return t.CheckFreshUpdateTask(bad); }},
      {"online check", [&](Task& t) { return t.CheckOfflineTask(bad); }},
      {"deadline", [&](Task& t) { return t.CheckDeadlineTask(bad); }},
  };
  for (const auto& [name, registration] : cases) {
    SCOPED_TRACE(name);
    auto st = registration(*task_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), refused.error().Text());
    // A refused registration must not leave an entry behind. The scheduler is shared by the cases,
    // so a leftover would show up in the later ones too.
    EXPECT_TRUE(task_->C->Entries().empty());
  }
}

TEST_F(TaskTest, MergeKeepsTheLastValueOfEachAsset) {
  const std::string p = UniqueProject("merge");
  for (const char* id : {"a1", "a2", "a3"}) ASSERT_NO_FATAL_FAILURE(PutAsset(p, {{"_id", id}, {"status", kStopped}}));
  // Seven updates for three assets, deliberately interleaved. a1 goes running, stopped, running
  // and ends running; a2 ends stopped; a3 gets its status replaced while the note of its first
  // update stays.
  TaskPeer::Queue(*task_).Enqueue(Update(p, "a1", Status(kRunning)));
  TaskPeer::Queue(*task_).Enqueue(Update(p, "a2", Status(kRunning)));
  TaskPeer::Queue(*task_).Enqueue(Update(p, "a1", Status(kStopped)));
  TaskPeer::Queue(*task_).Enqueue(Update(p, "a3", json::Value{{"status", kRunning}, {"note", "x"}}));
  TaskPeer::Queue(*task_).Enqueue(Update(p, "a2", Status(kStopped)));
  TaskPeer::Queue(*task_).Enqueue(Update(p, "a1", Status(kRunning)));
  TaskPeer::Queue(*task_).Enqueue(Update(p, "a3", Status(kStopped)));

  TaskPeer::Tick(*task_);
  EXPECT_TRUE(Queue().empty());

  std::map<std::string, std::vector<std::string>> sent;
  for (auto& s : recorder_->Sent()) {
    ASSERT_EQ(s.topic.size(), 3u);
    EXPECT_EQ(s.topic[0], "node");
    EXPECT_EQ(s.topic[1], p);
    sent[s.topic[2]].push_back(s.payload);
  }
  // Exactly one payload per asset: the stopped state a1 passed through is never announced.
  EXPECT_EQ(sent["a1"], std::vector<std::string>{R"({"status":"运行"})"});
  EXPECT_EQ(sent["a2"], std::vector<std::string>{R"({"status":"停止"})"});
  // Merging goes field by field, so "note" survives the later update that only carried a status.
  EXPECT_EQ(sent["a3"], std::vector<std::string>{R"({"note":"x","status":"停止"})"});
  // Three keys in the map mean that no further asset was announced.
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(StatusOf(p, "a1"), kRunning);
  EXPECT_EQ(StatusOf(p, "a2"), kStopped);
  EXPECT_EQ(StatusOf(p, "a3"), kStopped);
  // The figure counts the merged assets, 3, and not the 7 updates that were queued.
  EXPECT_EQ(sink_->With("批量更新的项目资产(" + p + ")在线状态成功 更新条数 3").size(), 1u);
}

TEST_F(TaskTest, EachProjectGetsItsOwnBulkWriteAndAFailureStaysInItsProject) {
  std::vector<std::string> good = {UniqueProject("g1"), UniqueProject("g2"), UniqueProject("g3")};
  for (auto& p : good)
    for (const char* id : {"a1", "a2"}) ASSERT_NO_FATAL_FAILURE(PutAsset(p, {{"_id", id}, {"status", kStopped}}));
  // A project id the store refuses as a database name (a topic level may
  // hold characters a database name may not).
  const std::string bad = "bad.name$" + UniqueProject("x");

  // The projects' updates are mixed on purpose, so that the single success line per project below
  // shows they were grouped before writing.
  TaskPeer::Queue(*task_).Enqueue(Update(good[0], "a1", Status(kRunning)));
  TaskPeer::Queue(*task_).Enqueue(Update(bad, "a1", Status(kRunning)));
  TaskPeer::Queue(*task_).Enqueue(Update(good[1], "a1", Status(kRunning)));
  TaskPeer::Queue(*task_).Enqueue(Update(good[2], "a2", Status(kRunning)));
  TaskPeer::Queue(*task_).Enqueue(Update(good[0], "a2", Status(kRunning)));
  TaskPeer::Queue(*task_).Enqueue(Update(good[1], "a2", Status(kRunning)));
  TaskPeer::Queue(*task_).Enqueue(Update(good[2], "a1", Status(kRunning)));
  TaskPeer::Queue(*task_).Enqueue(Update(good[0], "missing", Status(kRunning)));  // matches nothing, creates nothing
  TaskPeer::Tick(*task_);

  for (auto& p : good) {
    SCOPED_TRACE(p);
    EXPECT_EQ(StatusOf(p, "a1"), kRunning);
    EXPECT_EQ(StatusOf(p, "a2"), kRunning);
    // The first project's three are a1, a2 and "missing". The figure in the line counts the
    // updates sent, not the documents they matched.
    std::size_t n = p == good[0] ? 3 : 2;
    EXPECT_EQ(sink_->With("批量更新的项目资产(" + p + ")在线状态成功 更新条数 " + std::to_string(n)).size(), 1u);
  }
  EXPECT_EQ(StatusOf(good[0], "missing"), "<missing>");
  auto failed = sink_->With("批量更新资产在线状态失败:");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_GT(failed[0].msg.size(), std::string("批量更新资产在线状态失败:").size());
  RecordProperty("refused_write", failed[0].msg);
  EXPECT_TRUE(sink_->With("批量更新的项目资产(" + bad + ")").empty());
  // The failed project's announcement went out before its write.
  int bad_sent = 0;
  for (auto& s : recorder_->Sent()) bad_sent += s.topic[1] == bad;
  EXPECT_EQ(bad_sent, 1);
  // 3 for the first project, 2 each for the other two and 1 for the refused one. The asset without
  // a document is announced as well.
  EXPECT_EQ(recorder_->Sent().size(), 8u);

  // Nothing is retried.
  sink_->Clear();
  // A second tick finds nothing to do: updates for a name the store refuses are dropped, unlike
  // those of an outage, which stay pending.
  TaskPeer::Tick(*task_);
  EXPECT_EQ(recorder_->Sent().size(), 8u);
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(TaskTest, EmptyQueueMakesNoCall) {
  // Any store call would fail and be logged, any bus call recorded.
  auto t = NewTask(UnreachableStore(), recorder_);
  auto start = std::chrono::steady_clock::now();
  TaskPeer::Tick(*t);
  // A store call would run into the 300 ms server selection, so finishing within 200 ms also shows
  // that none was tried.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(recorder_->Sent().empty());
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(TaskTest, EntryAppendedDuringATickGoesIntoTheNext) {
  const std::string p = UniqueProject("during");
  for (const char* id : {"a1", "a2"}) ASSERT_NO_FATAL_FAILURE(PutAsset(p, {{"_id", id}, {"status", kStopped}}));
  TaskPeer::Queue(*task_).Enqueue(Update(p, "a1", Status(kRunning)));

  // While the tick announces a1, another thread appends a2 (the lock is not
  // held across bus calls, so the append finishes while the tick waits).
  std::atomic<bool> appended{false};
  recorder_->OnPublish([&] {
    // exchange returns the earlier value, so only the first publication starts an append and any
    // later one returns at once.
    if (appended.exchange(true)) return;
    // Detached: should the append block on a lock the tick holds, the test
    // fails instead of hanging, and the append finishes after the tick.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The thread may outlive this callback and even the test, so it holds its own references to
    // the task and the promise and its own copy of the project id.
    std::thread([t = task_, p, done] {
      TaskPeer::Deliver(*t, {"data", p, "a2"}, Message(R"({"DCSTATUS":8192})"));
      done->set_value();
    }).detach();
    EXPECT_EQ(finished.wait_for(5s), std::future_status::ready) << "the append waited for the tick";
  });
  TaskPeer::Tick(*task_);
  // Taken off before the second tick, which publishes again.
  recorder_->OnPublish(nullptr);
  ASSERT_TRUE(appended);
  EXPECT_EQ(StatusOf(p, "a1"), kRunning);
  // The tick took its updates before announcing, so a2's arrival belongs to the queue for the next
  // tick and its document is still untouched.
  EXPECT_EQ(StatusOf(p, "a2"), kStopped);
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], Update(p, "a2", Status(kRunning)));

  TaskPeer::Tick(*task_);
  EXPECT_EQ(StatusOf(p, "a2"), kRunning);
  EXPECT_TRUE(Queue().empty());
  // One publication for a1 in the first tick and one for a2 in the second; a1 is not announced
  // again.
  EXPECT_EQ(recorder_->Sent().size(), 2u);
}

TEST_F(TaskTest, StoreOutageDuringATickKeepsTheUpdatesAndIntakeGoesOn) {
  auto t = NewTask(UnreachableStore(), recorder_);
  const std::string p = UniqueProject("outage");
  TaskPeer::Deliver(*t, {"data", p, "a1"}, Message(R"({"DCSTATUS":8192})"));
  TaskPeer::Tick(*t);
  auto failed = sink_->With("批量更新资产在线状态失败:");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  // The line ends with the number of updates kept, here the single one of a1.
  EXPECT_TRUE(failed[0].msg.ends_with(" 保留条数 1")) << failed[0].msg;
  EXPECT_EQ(recorder_->Sent().size(), 1u);                               // announced before the write failed
  EXPECT_EQ(Queue(*t), std::vector{Update(p, "a1", Status(kRunning))});  // kept for the next tick

  // Later messages replace the kept value or join it.
  TaskPeer::Deliver(*t, {"data", p, "a1"}, Message(R"({"DCSTATUS":0})"));
  TaskPeer::Deliver(*t, {"data", p, "a2"}, Message(R"({"DCSTATUS":8192})"));
  // The status 0 is newer than the kept running state and wins, while a2 is simply added. Putting
  // updates back must not undo what arrives later.
  auto q = Queue(*t);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], Update(p, "a1", Status(kStopped)));
  EXPECT_EQ(q[1], Update(p, "a2", Status(kRunning)));
}

}  // namespace
}  // namespace app::bll
