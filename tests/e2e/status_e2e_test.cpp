// Runs the real `status` binary against the local stack and watches what a
// user would see: the log, the documents in the store, the announcements on
// the bus and the exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/collection.h"
#include "service/init/mq/amqp_peer.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "testing/env.h"

namespace {

using namespace e2e;
using StatusE2E = e2e::StackTest;

// What a user sees: a data message turns into a stored and announced status.
TEST_F(StatusE2E, DataMessageBecomesStoredAndAnnouncedStatus) {
  // The asset exists (the flush updates, it never creates).
  mongodb::Value doc(mongodb::OrderedDocument{{"_id", mongodb::Value("a1")}, {"model", mongodb::Value("m")}});
  ASSERT_TRUE(mongodb::SaveOne(Context().WithTimeout(5s), db_->Database(project_).Collection("node"), doc));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> announced;
  ASSERT_TRUE(bus_->Consume(Context().WithTimeout(5s), {"node", project_, "a1"}, 0,
                            [&](const std::string&, const std::vector<std::string>&, const std::string& body) {
                              std::lock_guard lk(mu);
                              announced.push_back(body);
                              cv.notify_all();
                            }));

  StatusProcess status(Config(stack_));
  ASSERT_TRUE(status.WaitLog("服务启动", 20s)) << status.Log();
  // The subscription is made at the end of start-up; give it a moment.
  std::this_thread::sleep_for(1500ms);

  auto publish = [&](const std::string& word) {
    ASSERT_TRUE(bus_->Publish(Context().WithTimeout(5s), {"data", project_, "a1"},
                              R"({"modelId":"m","fields":{"DCSTATUS":)" + word + "}}"));
  };
  publish("8192");
  EXPECT_TRUE(WaitStatus("a1", "运行", 5s)) << StoredStatus("a1") << "\n" << status.Log();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return !announced.empty(); }));
    if (!announced.empty()) {
      EXPECT_EQ(announced.front(), R"({"status":"运行"})");
    }
  }

  publish("8191");
  EXPECT_TRUE(WaitStatus("a1", "停止", 5s)) << StoredStatus("a1") << "\n" << status.Log();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return announced.size() >= 2; }));
    if (announced.size() >= 2) {
      EXPECT_EQ(announced[1], R"({"status":"停止"})");
    }
  }
  EXPECT_NE(status.Log().find("判断电参状态资产运行状态,资产编号:a1,值:8192"), std::string::npos) << status.Log();

  // Hang-up is logged and ignored; interrupt stops with status 0.
  status.Signal(SIGHUP);
  ASSERT_TRUE(status.WaitLog("接收到信号[hangup]", 5s)) << status.Log();
  EXPECT_EQ(status.Wait(500ms), -1) << "hang-up must not stop the service";
  status.Signal(SIGINT);
  EXPECT_EQ(status.Wait(10s), 0) << status.Log();
  std::string log = status.Log();
  auto got = log.find("接收到信号[interrupt]");
  auto bye = log.find("服务退出");
  EXPECT_NE(got, std::string::npos) << log;
  EXPECT_NE(bye, std::string::npos) << log;
  EXPECT_LT(got, bye);
}

// GET on the loopback listener at `port`: the status and the body (0 when
// nothing answered).
std::pair<int, std::string> Get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(5, 0);
  auto res = c.Get(path.c_str());
  if (!res) return {0, ""};
  return {res->status, res->body};
}

// The value of one sample in a scrape ("name{labels}" exactly as written),
// -1 when it is not there.
double Sample(const std::string& scrape, const std::string& series) {
  std::size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  at += series.size() + 2;
  return std::stod(scrape.substr(at, scrape.find('\n', at) - at));
}

bool WaitHealthy(int port, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (Get(port, "/healthz").first == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The opt-in listener of the running service: health, and the intake and
// flush counted as they happen. The service listens on a broker of the
// test's own, so that only this test's messages are counted.
TEST_F(StatusE2E, MetricsListenerServesHealthAndCounts) {
  PrivateBroker broker;
  Stack s = stack_;
  s.mqtt_port = broker.Port();
  BrokerClient pub(s.mqtt_host, broker.Port());
  ASSERT_TRUE(pub) << pub.Error();
  const int port = ClosedPort();
  StatusProcess status(Config(s) + "[Metrics]\nAddr = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  ASSERT_TRUE(WaitHealthy(port, 20s)) << Get(port, "/healthz").second << "\n" << status.Log();
  EXPECT_EQ(Get(port, "/healthz").second, "ok\n");

  ASSERT_TRUE((*pub).Publish(Context().WithTimeout(5s), {"data", project_, "m1"},
                             R"({"modelId":"m","fields":{"DCSTATUS":8192}})"));
  ASSERT_TRUE((*pub).Publish(Context().WithTimeout(5s), {"data", project_, "m1"}, "not json"));
  std::string scrape;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    scrape = Get(port, "/metrics").second;
    if (Sample(scrape, "status_messages_total{result=\"queued\"}") == 1 &&
        Sample(scrape, "status_flush_duration_seconds_count") >= 1)
      break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Sample(scrape, "status_messages_total{result=\"queued\"}"), 1) << scrape;
  EXPECT_EQ(Sample(scrape, "status_messages_total{result=\"rejected\"}"), 1) << scrape;
  EXPECT_EQ(Sample(scrape, "status_flush_duration_seconds_count"), 1) << scrape;
  EXPECT_EQ(Sample(scrape, "status_pending_updates"), 0) << scrape;
  EXPECT_EQ(Sample(scrape, "status_bus_connected"), 1) << scrape;
  EXPECT_GE(Sample(scrape, "status_job_runs_total{task=\"flush\",result=\"ok\"}"), 1) << scrape;
  EXPECT_EQ(Sample(scrape, "status_job_runs_total{task=\"flush\",result=\"failed\"}"), 0) << scrape;
  EXPECT_GT(Sample(scrape, "status_job_last_run_timestamp_seconds{task=\"flush\"}"), 1.7e9) << scrape;
  // The other jobs are registered; the service just started, so they may not
  // have run yet.
  EXPECT_GE(Sample(scrape, "status_job_runs_total{task=\"online_check\",result=\"ok\"}"), 0) << scrape;
  EXPECT_GE(Sample(scrape, "status_job_runs_total{task=\"running_time\",result=\"ok\"}"), 0) << scrape;
  // Redis and the store answered (the periodic jobs, which ask the others,
  // may run meanwhile at a five-minute mark).
  for (const char* server : {"redis", "store"})
    EXPECT_EQ(Sample(scrape, std::string("status_server_errors_total{server=\"") + server + "\"}"), 0) << server << "\n"
                                                                                                       << scrape;
  // The build and the process, as every Prometheus client reports them: the
  // version the binary was built as, a start time of seconds ago.
  EXPECT_EQ(Sample(scrape, "status_build_info{version=\"" STATUS_VERSION "\"}"), 1) << scrape;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(Sample(scrape, "process_start_time_seconds"), now - 120) << scrape;
  EXPECT_LE(Sample(scrape, "process_start_time_seconds"), now + 2) << scrape;
  EXPECT_GT(Sample(scrape, "process_resident_memory_bytes"), 1 << 20) << scrape;
  EXPECT_GT(Sample(scrape, "process_open_fds"), 3) << scrape;

  status.Signal(SIGINT);
  EXPECT_EQ(status.Wait(10s), 0) << status.Log();
  EXPECT_EQ(Get(port, "/healthz").first, 0) << "the listener is closed at stop";
}

// Two instances of one group: each message is handled by exactly one of
// them, both take part, and every asset's status is stored.
TEST_F(StatusE2E, TwoInstancesOfAGroupShareTheMessages) {
  constexpr int kAssets = 200, kRounds = 10;
  std::vector<mongodb::UpdateOneModel> docs;
  for (int i = 0; i < kAssets; ++i) {
    mongodb::UpdateOneModel op;
    op.Filter = mongodb::Value(mongodb::OrderedDocument{{"_id", mongodb::Value("g" + std::to_string(i))}});
    op.Update = mongodb::Value(
        mongodb::OrderedDocument{{"$set", mongodb::Value(mongodb::OrderedDocument{{"model", mongodb::Value("m")}})}});
    op.Upsert = true;
    docs.push_back(std::move(op));
  }
  auto saved = mongodb::BulkWrite(Context().WithTimeout(30s), db_->Database(project_).Collection("node"), docs);
  ASSERT_TRUE(saved) << saved.error().Err.Text();

  // A broker of the test's own: the instances count every message on
  // data/#, other tests' included.
  PrivateBroker broker;
  Stack s = stack_;
  s.mqtt_port = broker.Port();
  BrokerClient pub(s.mqtt_host, broker.Port());
  ASSERT_TRUE(pub) << pub.Error();
  const std::string group = "[Cluster]\nGroup = \"e2e" + std::to_string(::getpid()) + "\"\n";
  const int port1 = ClosedPort(), port2 = ClosedPort();
  StatusProcess one(Config(s) + group + "[Metrics]\nAddr = \"127.0.0.1:" + std::to_string(port1) + "\"\n");
  StatusProcess two(Config(s) + group + "[Metrics]\nAddr = \"127.0.0.1:" + std::to_string(port2) + "\"\n");
  ASSERT_TRUE(WaitHealthy(port1, 20s)) << one.Log();
  ASSERT_TRUE(WaitHealthy(port2, 20s)) << two.Log();

  // Ten rounds over every asset; the last round says running.
  for (int round = 0; round < kRounds; ++round)
    for (int i = 0; i < kAssets; ++i)
      ASSERT_TRUE((*pub).Publish(
          Context().WithTimeout(5s), {"data", project_, "g" + std::to_string(i)},
          std::string(R"({"modelId":"m","fields":{"DCSTATUS":)") + (round == kRounds - 1 ? "8192" : "1") + "}}"));

  auto queued = [&](int port) {
    return Sample(Get(port, "/metrics").second, "status_messages_total{result=\"queued\"}");
  };
  double q1 = 0, q2 = 0;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    q1 = queued(port1);
    q2 = queued(port2);
    if (q1 + q2 >= kAssets * kRounds) break;
    std::this_thread::sleep_for(200ms);
  }
  // Nothing arrives twice, not even late.
  std::this_thread::sleep_for(1s);
  q1 = queued(port1);
  q2 = queued(port2);
  EXPECT_EQ(q1 + q2, kAssets * kRounds) << q1 << " + " << q2;
  EXPECT_GT(q1, 0) << "instance one handled nothing";
  EXPECT_GT(q2, 0) << "instance two handled nothing";

  // Messages of one asset may be handled by both instances, so the last one
  // is not guaranteed to win; each asset is stored with a status though.
  int stored = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s; stored < kAssets && std::chrono::steady_clock::now() < end;) {
    stored = 0;
    for (int i = 0; i < kAssets; ++i) {
      std::string s = StoredStatus("g" + std::to_string(i));
      if (s == "运行" || s == "停止") ++stored;
    }
  }
  EXPECT_EQ(stored, kAssets);

  one.Signal(SIGINT);
  two.Signal(SIGINT);
  EXPECT_EQ(one.Wait(10s), 0) << one.Log();
  EXPECT_EQ(two.Wait(10s), 0) << two.Log();
}

// [Online] Deadline through the real binary, with its real threshold of six
// minutes: a message whose latest value is already older than that is
// reported within a second or two (the deadline has passed), not at the next
// five-minute run; the asset's next message says it is back at once.
TEST_F(StatusE2E, DeadlineModeReportsASilentAssetAtItsDeadline) {
  mongodb::Value doc(mongodb::OrderedDocument{{"_id", mongodb::Value("d1")}, {"model", mongodb::Value("yj")}});
  ASSERT_TRUE(mongodb::SaveOne(Context().WithTimeout(5s), db_->Database(project_).Collection("node"), doc));
  config::Redis rc;
  rc.Addrs = {stack_.redis};
  auto redis_built = service::init::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(redis_built) << redis_built.error().Text();
  auto [redis, redis_cleanup] = std::move(*redis_built);
  auto latest = [&](std::int64_t ms) {
    ASSERT_TRUE(redis->HSet(Context().WithTimeout(5s), project_ + "/data",
                            {{"d1|DCSTATUS", R"({"time":)" + std::to_string(ms) + "}"}}));
  };
  auto message = [&](std::int64_t ms) {
    ASSERT_TRUE(bus_->Publish(Context().WithTimeout(5s), {"data", project_, "d1"},
                              R"({"modelId":"yj","fields":{"DCSTATUS":8192},"time":)" + std::to_string(ms) + "}"));
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> data;
  ASSERT_TRUE(bus_->Consume(Context().WithTimeout(5s), {"data", project_, "d1"}, 0,
                            [&](const std::string&, const std::vector<std::string>&, const std::string& body) {
                              std::lock_guard lk(mu);
                              if (body.find("OFFLINEFLAG") != std::string::npos) data.push_back(body);
                              cv.notify_all();
                            }));
  auto wait_data = [&](std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return data.size() >= n; });
  };

  StatusProcess status(Config(stack_) + "[Online]\nDeadline = true\n");
  ASSERT_TRUE(status.WaitLog("服务启动", 20s)) << status.Log();
  std::this_thread::sleep_for(1500ms);

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  latest(now - 400'000);
  message(now - 400'000);
  ASSERT_TRUE(wait_data(1)) << status.Log();
  EXPECT_NE(data[0].find(R"("fields":{"OFFLINEFLAG":1,"QTSTATUS":2})"), std::string::npos) << data[0];
  EXPECT_TRUE(WaitStatus("d1", "通讯中断", 5s)) << StoredStatus("d1") << "\n" << status.Log();

  latest(now);
  message(now);
  ASSERT_TRUE(wait_data(2)) << status.Log();
  EXPECT_NE(data[1].find(R"("fields":{"OFFLINEFLAG":0,"QTSTATUS":1})"), std::string::npos) << data[1];
  EXPECT_TRUE(WaitStatus("d1", "运行", 5s)) << StoredStatus("d1") << "\n" << status.Log();

  status.Signal(SIGINT);
  EXPECT_EQ(status.Wait(10s), 0) << status.Log();
  (void)redis->Del(Context().WithTimeout(5s), {project_ + "/data"});
  redis_cleanup();
}

// Start-up failures are logged and end the process with status 1.
TEST_F(StatusE2E, UnreachableServersAtStartEndWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void(Stack&)> breakIt;
    const char* expected;
  } cases[] = {
      {"redis", [](Stack& s) { s.redis = "127.0.0.1:" + std::to_string(ClosedPort()); }, "Redis客户端Ping错误"},
      {"broker", [](Stack& s) { s.mqtt_port = ClosedPort(); }, "level=error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s = stack_;
    c.breakIt(s);
    StatusProcess status(Config(s));
    EXPECT_EQ(status.Wait(60s), 1) << status.Log();
    EXPECT_NE(status.Log().find(c.expected), std::string::npos) << status.Log();
    EXPECT_EQ(status.Log().find("服务退出"), std::string::npos) << status.Log();
  }
}

// A stop right after a burst: the service takes no more messages, writes
// the burst and ends with status 0.
TEST_F(StatusE2E, StopRightAfterABurstWritesTheBurst) {
  PrivateBroker broker;
  Stack s = stack_;
  s.mqtt_port = broker.Port();
  BrokerClient pub(s.mqtt_host, broker.Port());
  ASSERT_TRUE(pub) << pub.Error();

  Burst burst(db_, project_ + "st", 5, 60);  // 300 assets
  ASSERT_NO_FATAL_FAILURE(burst.PutDocuments());
  StatusProcess status(Config(s));
  ASSERT_TRUE(status.WaitLog("服务启动", 20s)) << status.Log();
  std::this_thread::sleep_for(1500ms);
  ASSERT_NO_FATAL_FAILURE(burst.Publish(*pub, 8192));
  ASSERT_TRUE(burst.WaitAll("运行", 20s)) << burst.Wrong("运行") << "\n" << status.Log();

  bool flushed_before = false;
  (void)SecondRound(status, *pub, burst, flushed_before);
  status.Signal(SIGTERM);
  if (flushed_before) std::cout << "note: a tick wrote part of the burst before the stop\n";
  EXPECT_EQ(status.Wait(30s), 0) << status.Log();
  EXPECT_EQ(burst.Wrong("停止"), 0) << status.Log();
  std::string log = status.Log();
  auto got = log.find("接收到信号[terminated]");
  auto bye = log.find("服务退出");
  ASSERT_NE(got, std::string::npos) << log;
  ASSERT_NE(bye, std::string::npos) << log;
  if (!flushed_before) {
    // The burst went out with the last flush, between the signal and the end.
    auto written = log.find("在线状态成功", got);
    EXPECT_NE(written, std::string::npos) << log;
    EXPECT_LT(written, bye) << log;
  }
  EXPECT_EQ(log.find("退出前写入资产状态超过时限"), std::string::npos) << log;
  pub.Close();
  burst.Drop();
}

// The broker going away while the service runs ends it with status 1.
TEST_F(StatusE2E, BrokerLostWhileRunningIsFatal) {
  int port = ClosedPort();
  auto dir = fs::temp_directory_path() / ("status-e2e-broker-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "m.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  pid_t broker = ::fork();
  if (broker == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("mosquitto", "mosquitto", "-c", (dir / "m.conf").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(500ms);
  Stack s = stack_;
  s.mqtt_port = port;
  StatusProcess status(Config(s));
  bool started = status.WaitLog("服务启动", 20s);
  std::this_thread::sleep_for(1500ms);
  ::kill(broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
  ASSERT_TRUE(started) << status.Log();
  EXPECT_EQ(status.Wait(30s), 1) << status.Log();
  EXPECT_NE(status.Log().find("MQTT Lost错误: "), std::string::npos) << status.Log();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The same road over RabbitMQ: a message on data.<project>.<asset> becomes
// the stored status and an announcement on node.<project>.<asset>, on the
// configured exchange.
TEST_F(StatusE2E, RabbitBusCarriesDataAndAnnouncements) {
  REQUIRE_SERVER(amqp, "STATUS_TEST_AMQP_ADDR");
  auto [amqp_host, amqp_port] = SplitHostPort(amqp);
  const std::string exchange = project_ + "-ex", queue = project_ + "-qu", heard = project_ + "-heard";
  mongodb::Value doc(mongodb::OrderedDocument{{"_id", mongodb::Value("r1")}, {"model", mongodb::Value("m")}});
  ASSERT_TRUE(mongodb::SaveOne(Context().WithTimeout(5s), db_->Database(project_).Collection("node"), doc));

  // A listener of our own on the announcements (the exchange as the service
  // declares it: topic, durable).
  mqtest::AMQPPeer peer;
  ASSERT_EQ(peer.Connect(amqp_host, amqp_port), "");
  ASSERT_EQ(peer.DeclareExchange(exchange, "topic"), "");
  ASSERT_EQ(peer.DeclareQueue(heard, false, true), "");
  ASSERT_EQ(peer.Bind(heard, exchange, "node." + project_ + ".r1"), "");

  {
    StatusProcess status(RabbitConfig(stack_, amqp, exchange, queue));
    ASSERT_TRUE(status.WaitLog("服务启动", 20s)) << status.Log();
    // The service declares its queue when it subscribes at the end of start-up.
    bool declared = false;
    for (int i = 0; i < 200 && !declared; ++i) {
      declared = peer.QueueExists(queue);
      if (!declared) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(declared) << status.Log();
    std::this_thread::sleep_for(300ms);

    const std::pair<const char*, const char*> steps[] = {{"8192", "运行"}, {"8191", "停止"}};
    for (auto [word, want] : steps) {
      ASSERT_EQ(peer.Publish(exchange, "data." + project_ + ".r1",
                             R"({"modelId":"m","fields":{"DCSTATUS":)" + std::string(word) + "}}"),
                "");
      EXPECT_TRUE(WaitStatus("r1", want, 5s)) << StoredStatus("r1") << "\n" << status.Log();
      auto got = peer.Get(heard, 5s);
      ASSERT_TRUE(got) << "no announcement\n" << status.Log();
      EXPECT_EQ(got->routing_key, "node." + project_ + ".r1");
      EXPECT_EQ(got->body, std::string(R"({"status":")") + want + "\"}");
      EXPECT_EQ(got->content_type, "text/plain");
    }
    status.Signal(SIGINT);
    EXPECT_EQ(status.Wait(10s), 0) << status.Log();
    EXPECT_EQ(status.Log().find("订阅数据主题失败"), std::string::npos) << status.Log();
  }
  (void)peer.DeleteQueue(heard);
  (void)peer.DeleteExchange(exchange);

  // Without an exchange or a queue name the AMQP bus cannot serve the
  // service: start-up fails, saying why.
  for (auto [ex, qu] : {std::pair{exchange, std::string()}, std::pair{std::string(), queue}}) {
    StatusProcess status(RabbitConfig(stack_, amqp, ex, qu));
    EXPECT_EQ(status.Wait(60s), 1) << status.Log();
    EXPECT_NE(status.Log().find("RabbitMQ.Exchange 和 RabbitMQ.Queue 不能为空"), std::string::npos) << status.Log();
  }
}

}  // namespace
