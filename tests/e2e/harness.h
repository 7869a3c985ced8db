// What the end-to-end tests share: the stack's addresses, the service's
// configuration text, a run of the real binary, servers of a test's own and
// bursts of assets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "service/init/mongodb/client.h"
#include "service/init/mongodb/collection.h"
#include "service/init/mq/mq.h"
#include "testing/env.h"

namespace e2e {

namespace fs = std::filesystem;
namespace mongodb = service::init::mongodb;
namespace mq = service::init::mq;
namespace config = service::config;
using namespace std::chrono_literals;
using service::context::Context;

// The fields keep the form their users need: Redis is host:port, MongoDB a whole URI and InfluxDB
// a URL, while only MQTT is split, because its configuration takes host and port apart.
struct Stack {
  std::string mqtt_host, redis, mongo, influx;
  int mqtt_port = 0;
};

inline std::pair<std::string, int> SplitHostPort(const std::string& a) {
  auto c = a.rfind(':');
  return {a.substr(0, c), std::stoi(a.substr(c + 1))};
}

using testing_env::ClosedPort;

// `extra_log` lands inside the [Log] table, so it must hold whole lines of that table, each with
// its newline. Further tables, such as [Metrics], are appended to the returned text instead.
// Values go in unescaped: a quote or backslash in an address would break the TOML.
inline std::string Config(const Stack& s, const std::string& extra_log = "") {
  std::ostringstream c;
  c << "RunMode = \"debug\"\nPrintConfig = false\n"
    << "YJID = \"yj\"\nTYMModelID = \"m\"\nProjectId = \"p\"\n"
    << "[Log]\nLevel = 5\nFormat = \"text\"\nOutput = \"stdout\"\n"
    << extra_log << "[Mongo]\nAddr = \"" << s.mongo
    << "\"\nPoolSize = 8\nHeartbeatInterval = 10\nMaxConnIdleTime = 60\n"
    << "[Redis]\nType = \"single\"\nAddrs = [\"" << s.redis << "\"]\nPoolSize = 4\n"
    << "[MQ]\nMQType = \"mqtt\"\n"
    << "[MQTT]\nHost = \"" << s.mqtt_host << "\"\nPort = " << s.mqtt_port << "\n"
    << "[TSDB]\nDBType = \"INFLUX\"\nDBName = \"status\"\n"
    << "[TSDB.Influx]\nProtocol = \"http\"\nAddr = \"" << s.influx << "\"\n"
    << "[JWTAuth]\nSigningMethod = \"HS512\"\nSigningKey = \"e2e-key\"\nExpired = 7200\nRedisPrefix = \"auth\"\n"
    << "[API]\nHost = \"127.0.0.1:1\"\n";
  return c.str();
}

// The same with the AMQP bus: RabbitMQ at `amqp` (host:port), the service's
// exchange and queue named `exchange` and `queue` (either may be empty).
inline std::string RabbitConfig(const Stack& s, const std::string& amqp, const std::string& exchange,
                                const std::string& queue) {
  std::string c = Config(s);
  // Must match the text Config writes character for character. If the two drift apart, find
  // returns npos and replace throws std::out_of_range.
  const std::string mqtt_type = "[MQ]\nMQType = \"mqtt\"\n";
  auto [host, port] = SplitHostPort(amqp);
  std::ostringstream r;
  r << "[MQ]\nMQType = \"Rabbit\"\n"
    << "[RabbitMQ]\nHost = \"" << host << "\"\nPort = " << port << "\nUsername = \"guest\"\nPassword = \"guest\"\n"
    << "VHost = \"\"\nExchange = \"" << exchange << "\"\nQueue = \"" << queue << "\"\n";
  // The [RabbitMQ] table goes in together with the new [MQ] table; the [MQTT] table that follows
  // stays in the text.
  c.replace(c.find(mqtt_type), mqtt_type.size(), r.str());
  return c;
}

// One run of the binary with its output collected in a file.
class StatusProcess {
 public:
  // `netns`: the name of a network namespace (ip netns) to run it in.
  StatusProcess(const std::string& config_text, const std::string& netns = "") {
    // The process id separates test processes running at once, the counter separates several runs
    // within one: the second run of process 4242 gets "status-e2e-4242-2".
    dir_ = fs::temp_directory_path() / ("status-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++seq_));
    fs::create_directories(dir_);
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before the child starts.
    std::ofstream(dir_ / "config.toml") << config_text;
    log_ = dir_ / "out.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Both outputs share this one open file and hence its offset, so lines from stdout and
      // stderr follow each other rather than overwrite.
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // Only the child changes its namespace, and does so before exec, so the binary's sockets are
      // all made inside it while the test process stays where it was.
      if (!netns.empty()) {
        int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        // 126 tells a namespace that could not be entered from 127, a binary that could not be
        // executed; Wait returns either. _exit leaves the parent's copied exit handlers and stdio
        // buffers alone.
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
      }
      ::execl(STATUS_BINARY, STATUS_BINARY, "-c", (dir_ / "config.toml").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~StatusProcess() {
    // A child already reaped by Wait must not be signalled, since the system may have given its id
    // to another process.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Reads the whole file anew on each call and gives an empty string while the child has not
  // created it yet. The file only grows, so an offset taken from one call still holds in a later
  // one.
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Searches the log from its start, so text written before the call counts too.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One more look, for text that arrived during the last sleep.
    return Log().find(text) != std::string::npos;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when still running after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      // waitpid gives 0 while the child runs and its id once, when it reaps it, so the status can
      // be collected a single time. A death by signal is reported the shell's way: SIGKILL (9)
      // gives 137.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  static inline int seq_ = 0;
  fs::path dir_, log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(mqtt, "STATUS_TEST_MQTT_ADDR");
    REQUIRE_SERVER(redis, "STATUS_TEST_REDIS_ADDR");
    REQUIRE_SERVER(mongo, "STATUS_TEST_MONGO_URI");
    REQUIRE_SERVER(influx, "STATUS_TEST_INFLUX_URL");
    std::tie(stack_.mqtt_host, stack_.mqtt_port) = SplitHostPort(mqtt);
    stack_.redis = redis;
    stack_.mongo = mongo;
    stack_.influx = influx;
    // Serves as the database name, so test processes running side by side do not touch each
    // other's documents.
    project_ = "e2e" + std::to_string(::getpid());

    config::Mongo mc;
    mc.Addr = mongo;
    auto built = mongodb::NewMongoDB(mc);
    // A failed assertion leaves SetUp here; the test body is then skipped but TearDown still runs,
    // with the later members unset.
    ASSERT_TRUE(built) << built.error().Text();
    std::tie(db_, db_cleanup_) = std::move(*built);

    config::MQTT qc;
    qc.Host = stack_.mqtt_host;
    qc.Port = stack_.mqtt_port;
    auto bus = mq::NewMQ(config::MQ{}, qc, config::RabbitMQ{});
    ASSERT_TRUE(bus) << bus.error().Text();
    std::tie(bus_, bus_cleanup_) = std::move(*bus);
  }
  void TearDown() override {
    // Either cleanup is empty when SetUp stopped before setting it, hence the checks. The order is
    // the reverse of SetUp.
    if (bus_cleanup_) bus_cleanup_();
    if (db_cleanup_) db_cleanup_();
  }

  // Failures come back as text in angle brackets, which cannot equal a real status and so makes
  // WaitStatus go on polling, yet shows the cause when a test prints it.
  std::string StoredStatus(const std::string& id) {
    auto st =
        mongodb::FindByID<mongodb::Document>(Context().WithTimeout(5s), db_->Database(project_).Collection("node"), id);
    if (!st) return "<" + st.error().Text() + ">";
    const mongodb::Document& doc = *st;
    auto it = doc.find("status");
    if (it == doc.end()) return "<no status>";
    auto s = it->second.Get<std::string>();
    return s ? *s : "<not text>";
  }
  bool WaitStatus(const std::string& id, const std::string& want, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (StoredStatus(id) == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  Stack stack_;
  std::string project_;
  std::shared_ptr<mongodb::Client> db_;
  service::errors::CleanupFunc db_cleanup_;
  std::shared_ptr<mq::MQ> bus_;
  service::errors::CleanupFunc bus_cleanup_;
};

// A Mosquitto of the test's own, so that stopping it disturbs no other test.
class PrivateBroker {
 public:
  PrivateBroker() {
    port_ = ClosedPort();
    dir_ =
        fs::temp_directory_path() / ("status-e2e-broker-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    fs::create_directories(dir_);
    // Once a listener is configured, Mosquitto 2 refuses clients without credentials unless
    // allow_anonymous is set.
    std::ofstream(dir_ / "m.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    const std::string conf = (dir_ / "m.conf").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to about 5 s (100 times 50 ms) for the port to accept. No error is raised here if
    // it does not; a client's failed connection shows it.
    for (int i = 0; i < 100 && !Listening(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~PrivateBroker() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int Port() const { return port_; }
  void Stop() {
    // Makes a second call harmless, as when a test stops the broker and the destructor follows. It
    // also covers a failed fork, where kill(-1) would signal every process it may.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool Listening() const { return testing_env::Listening(port_); }
  int port_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
};

// A bus client on the test's own broker, closed before the broker goes on
// every path (Close, or the end of the test): a client's own lost connection
// would end this test process.
class BrokerClient {
 public:
  // A constructor cannot use ASSERT_TRUE, so the failure is kept as text: test the object as a
  // bool and print Error() before using operator*.
  BrokerClient(const std::string& host, int port) {
    config::MQTT qc;
    qc.Host = host;
    qc.Port = port;
    auto built = mq::NewMQ(config::MQ{}, qc, config::RabbitMQ{});
    if (!built) {
      error_ = built.error().Text();
      return;
    }
    std::tie(bus_, cleanup_) = std::move(*built);
  }
  // Declare the client after its PrivateBroker: locals are destroyed in reverse order, so this
  // runs while the broker is still up.
  ~BrokerClient() { Close(); }
  // Two copies would each run the same cleanup.
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;
  explicit operator bool() const { return bus_ != nullptr; }
  const std::string& Error() const { return error_; }
  mq::MQ& operator*() const { return *bus_; }
  void Close() {
    // The member is emptied before the call, so the cleanup runs once even when Close is followed
    // by the destructor.
    if (cleanup_) std::exchange(cleanup_, nullptr)();
  }

 private:
  std::shared_ptr<mq::MQ> bus_;
  service::errors::CleanupFunc cleanup_;
  std::string error_;
};

// Assets of several projects for the stop tests: documents with "停止", and
// data messages for all of them through a publisher on the given broker.
class Burst {
 public:
  Burst(std::shared_ptr<mongodb::Client> db, std::string prefix, int projects, int assets)
      : db_(std::move(db)), prefix_(std::move(prefix)), projects_(projects), assets_(assets) {}
  std::string Project(int k) const { return prefix_ + "_" + std::to_string(k); }
  // The ids repeat across projects: with prefix "x", asset "xa0" exists in both "x_0" and "x_1",
  // told apart only by database.
  std::string Asset(int i) const { return prefix_ + "a" + std::to_string(i); }
  int Total() const { return projects_ * assets_; }

  // A failed assertion only returns from this function, as in Publish, so callers wrap both in
  // ASSERT_NO_FATAL_FAILURE to stop the test.
  void PutDocuments() {
    for (int k = 0; k < projects_; ++k)
      for (int i = 0; i < assets_; ++i) {
        mongodb::Value doc(mongodb::OrderedDocument{
            {"_id", mongodb::Value(Asset(i))}, {"model", mongodb::Value("m")}, {"status", mongodb::Value("停止")}});
        ASSERT_TRUE(mongodb::SaveOne(Context().WithTimeout(5s), db_->Database(Project(k)).Collection("node"), doc));
      }
  }
  // Without the model id, each message needs the asset look-up.
  void Publish(mq::MQ& bus, int word, bool withModel = true) {
    // Word 8192 for the model gives {"modelId":"m","fields":{"DCSTATUS":8192}}. The tests expect
    // "运行" for 8192 and "停止" for 0.
    for (int k = 0; k < projects_; ++k)
      for (int i = 0; i < assets_; ++i)
        ASSERT_TRUE(bus.Publish(Context().WithTimeout(5s), {"data", Project(k), Asset(i)},
                                std::string("{") + (withModel ? R"("modelId":"m",)" : "") + R"("fields":{"DCSTATUS":)" +
                                    std::to_string(word) + "}}"));
  }
  // Assets whose stored status is not `want`.
  int Wrong(const std::string& want) {
    int wrong = 0;
    for (int k = 0; k < projects_; ++k)
      for (int i = 0; i < assets_; ++i) {
        auto st = mongodb::FindByID<mongodb::Document>(Context().WithTimeout(5s),
                                                       db_->Database(Project(k)).Collection("node"), Asset(i));
        // A failed read becomes an empty document and so counts as wrong, like a missing or
        // non-text status.
        mongodb::Document doc = st ? std::move(*st) : mongodb::Document{};
        auto it = doc.find("status");
        const std::string* s = it != doc.end() ? it->second.Get<std::string>() : nullptr;
        wrong += !s || *s != want;
      }
    return wrong;
  }
  // Each pass reads all Total() documents one by one, so the call can outlast `limit` by the
  // length of a pass.
  bool WaitAll(const std::string& want, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Wrong(want) == 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return Wrong(want) == 0;
  }
  void Drop() {
    auto ctx = Context().WithTimeout(10s);
    // One 10 s limit covers all projects together, and failures are ignored as this is only
    // tidying up.
    for (int k = 0; k < projects_; ++k) (void)db_->DropDatabase(ctx, Project(k));
  }

 private:
  std::shared_ptr<mongodb::Client> db_;
  std::string prefix_;
  int projects_, assets_;
};

// Matches do not overlap: "aa" is found twice in "aaaa". `part` must not be empty, or the search
// would never advance.
inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Sleeps until just after the next whole second: the flush runs at whole
// seconds, so what is published now waits for the next tick.
inline void AfterNextTick() {
  auto now = std::chrono::system_clock::now();
  // At 12:00:00.300 this gives 12:00:01.080. The 80 ms let the tick's own flush begin first and
  // leave about 920 ms before the next one.
  auto next = std::chrono::ceil<std::chrono::seconds>(now) + 80ms;
  std::this_thread::sleep_until(next);
}

// Publishes the burst's second round right after a tick, waits until the
// service has taken every message (its debug lines) and returns the log as
// it was then; `flushed_before` tells whether a tick wrote any of it first.
inline std::string SecondRound(StatusProcess& status, mq::MQ& pub, Burst& burst, bool& flushed_before) {
  // Cutting the final "0" off Asset(0) leaves the prefix shared by all the burst's ids, so one
  // search counts every asset's line. Lines of the first round are counted here to be subtracted
  // below.
  const std::size_t seen = Count(status.Log(), "资产编号:" + burst.Asset(0).substr(0, burst.Asset(0).size() - 1));
  AfterNextTick();
  // Taken after the tick, so flush lines of the first round lie before it and do not set
  // `flushed_before`.
  const std::size_t offset = status.Log().size();
  burst.Publish(pub, 0);
  std::string log;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    // The count, the flag and the returned text all use this one snapshot, so a flush logged later
    // cannot make them disagree.
    log = status.Log();
    if (Count(log, "资产编号:" + burst.Asset(0).substr(0, burst.Asset(0).size() - 1)) >= seen + burst.Total()) break;
    std::this_thread::sleep_for(10ms);
  }
  flushed_before = log.find("在线状态成功", offset) != std::string::npos;
  return log;
}

}  // namespace e2e
