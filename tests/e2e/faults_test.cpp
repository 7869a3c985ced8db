// The faults the running service meets, one case each against the real
// binary and servers of the test's own (so that taking them away disturbs
// no other test): what the service does, and that it loses nothing it had
// accepted.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace e2e;

// A Redis server of the test's own on a fixed port, to be killed and
// started again there.
class PrivateRedis {
 public:
  PrivateRedis() : port_(ClosedPort()) { Start(); }
  ~PrivateRedis() { Kill(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Start() {
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
               "--appendonly", "no", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (Listening()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool Listening() const { return testing_env::Listening(port_); }
  int port_;
  pid_t pid_ = -1;
};

class FaultMatrix;
struct Fault {
  const char* name;
  void (FaultMatrix::*run)();
};

class FaultMatrix : public StackTest, public ::testing::WithParamInterface<Fault> {
 public:
  // Redis killed and started again (empty) while the service runs: the
  // messages that carry their model are taken and written throughout; the
  // look-ups that Redis fails are logged and dropped; once Redis is back,
  // look-ups of assets the process has not cached work again, and the
  // process was never restarted.
  void RedisRestarted() {
    // A broker of its own too: the failed look-ups are counted, and other
    // tests' messages on the stack's broker would be looked up as well.
    PrivateBroker broker;
    PrivateRedis redis;
    Stack s = stack_;
    s.redis = redis.Addr();
    s.mqtt_port = broker.Port();
    BrokerClient pub(s.mqtt_host, broker.Port());
    ASSERT_TRUE(pub) << pub.Error();
    Burst seen(db_, project_ + "rseen", 2, 150), fresh(db_, project_ + "rfresh", 2, 150);
    ASSERT_NO_FATAL_FAILURE(seen.PutDocuments());
    ASSERT_NO_FATAL_FAILURE(fresh.PutDocuments());
    StatusProcess status(Config(s));
    ASSERT_TRUE(status.WaitLog("服务启动", 20s)) << status.Log();
    std::this_thread::sleep_for(1500ms);

    // Without their model, these messages go through the asset look-up.
    ASSERT_NO_FATAL_FAILURE(seen.Publish(*pub, 8192, false));
    ASSERT_TRUE(seen.WaitAll("运行", 30s)) << seen.Wrong("运行") << "\n" << status.Log();

    redis.Kill();
    ASSERT_NO_FATAL_FAILURE(seen.Publish(*pub, 0, true));
    EXPECT_TRUE(seen.WaitAll("停止", 30s)) << seen.Wrong("停止") << " assets not written without Redis\n"
                                           << status.Log();
    const std::size_t before = Count(status.Log(), "缓存失败");
    ASSERT_NO_FATAL_FAILURE(fresh.Publish(*pub, 8192, false));
    for (auto end = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < end && Count(status.Log(), "缓存失败") < before + fresh.Total();)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Count(status.Log(), "缓存失败"), before + fresh.Total()) << status.Log();
    EXPECT_EQ(fresh.Wrong("停止"), 0);

    ASSERT_TRUE(redis.Start());
    ASSERT_NO_FATAL_FAILURE(fresh.Publish(*pub, 8192, false));
    EXPECT_TRUE(fresh.WaitAll("运行", 30s)) << fresh.Wrong("运行") << " assets after Redis came back\n" << status.Log();
    EXPECT_EQ(status.Wait(0ms), -1) << "the service ended\n" << status.Log();
    EXPECT_EQ(status.Log().find("level=fatal"), std::string::npos) << status.Log();
    status.Signal(SIGINT);
    EXPECT_EQ(status.Wait(10s), 0) << status.Log();
    seen.Drop();
    fresh.Drop();
  }

  // The broker killed with updates pending: the fatal line, then status 1,
  // and the pending updates are written before the end.
  void BrokerKilled() {
    PrivateBroker broker;
    Stack s = stack_;
    s.mqtt_port = broker.Port();
    BrokerClient pub(s.mqtt_host, broker.Port());
    ASSERT_TRUE(pub) << pub.Error();

    Burst burst(db_, project_ + "lost", 2, 150);
    ASSERT_NO_FATAL_FAILURE(burst.PutDocuments());
    StatusProcess status(Config(s));
    ASSERT_TRUE(status.WaitLog("服务启动", 20s)) << status.Log();
    std::this_thread::sleep_for(1500ms);
    ASSERT_NO_FATAL_FAILURE(burst.Publish(*pub, 8192));
    ASSERT_TRUE(burst.WaitAll("运行", 20s)) << burst.Wrong("运行") << "\n" << status.Log();

    bool flushed_before = false;
    (void)SecondRound(status, *pub, burst, flushed_before);
    // The publisher goes first: its own lost connection would end this test.
    pub.Close();
    const std::size_t offset = status.Log().size();
    broker.Stop();
    if (flushed_before) std::cout << "note: a tick wrote part of the burst before the broker went\n";
    EXPECT_EQ(status.Wait(30s), 1) << status.Log();
    EXPECT_EQ(burst.Wrong("停止"), 0) << status.Log();
    std::string log = status.Log();
    auto lost = log.find("MQTT Lost错误: ");
    ASSERT_NE(lost, std::string::npos) << log;
    EXPECT_NE(log.find("level=fatal", lost - std::min<std::size_t>(lost, 200)), std::string::npos) << log;
    if (!flushed_before) {
      auto written = log.find("在线状态成功", offset);
      EXPECT_NE(written, std::string::npos) << log;
      EXPECT_LT(written, lost) << log;
    }
    burst.Drop();
  }

  // A wrong type in each section: the process names the key and ends with
  // status 1 before it connects to anything (so it cannot have accepted
  // anything either).
  void WrongTypeInEachSection() {
    struct Case {
      const char* line;    // the line of the usual configuration to replace ("": append)
      const char* broken;  // what stands there instead
      const char* named;   // the part of the error that names the key
    } cases[] = {
        {"YJID = \"yj\"\n", "YJID = [1]\n", "'YJID' expected a text, got list [1]"},
        {"Level = 5\n", "Level = {a = 1}\n", "'Log.Level' expected an integer, got table"},
        {"PoolSize = 8\n", "PoolSize = [1, 2]\n", "'Mongo.PoolSize' expected an integer, got list [1,2]"},
        {"PoolSize = 4\n", "PoolSize = \"many\"\n", "cannot parse 'Redis.PoolSize' as int: \"many\" is not an integer"},
        {"MQType = \"mqtt\"\n", "MQType = {kind = \"mqtt\"}\n", "'MQ.MQType' expected a text, got table"},
        {"[MQTT]\n", "[MQTT]\nUsername = {a = 1}\n", "'MQTT.Username' expected a text, got table"},
        {"DBType = \"INFLUX\"\n", "DBType = [1]\n", "'TSDB.DBType' expected a text, got list [1]"},
        {"Expired = 7200\n", "Expired = \"soon\"\n", "cannot parse 'JWTAuth.Expired' as int"},
        {"[API]\n", "[API]\nTimeout = \"slow\"\n", "cannot parse 'API.Timeout' as int: \"slow\" is not an integer"},
        {"", "[RabbitMQ]\nPort = \"p\"\n", "cannot parse 'RabbitMQ.Port' as int: \"p\" is not an integer"},
        {"", "[Metrics]\nAddr = {a = 1}\n", "'Metrics.Addr' expected a text, got table"},
        {"", "[Cluster]\nGroup = [1]\n", "'Cluster.Group' expected a text, got list [1]"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.named);
      std::string text = Config(stack_);
      if (*c.line) {
        auto at = text.find(c.line);
        ASSERT_NE(at, std::string::npos) << c.line;
        text.replace(at, std::strlen(c.line), c.broken);
      } else {
        text += c.broken;
      }
      StatusProcess status(text);
      EXPECT_EQ(status.Wait(20s), 1) << status.Log();
      const std::string log = status.Log();
      EXPECT_NE(log.find("unable to decode into struct: "), std::string::npos) << log;
      EXPECT_NE(log.find(c.named), std::string::npos) << log;
      EXPECT_EQ(log.find("服务启动"), std::string::npos) << log;
    }
  }
};

TEST_P(FaultMatrix, ServiceKeepsWhatItAccepted) { (this->*GetParam().run)(); }

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix,
                         ::testing::Values(Fault{"RedisRestarted", &FaultMatrix::RedisRestarted},
                                           Fault{"BrokerKilled", &FaultMatrix::BrokerKilled},
                                           Fault{"WrongTypeInEachSection", &FaultMatrix::WrongTypeInEachSection}),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
