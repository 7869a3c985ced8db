// The real binary cut off from one of its servers for 30 s under load, by a
// network partition rather than a stop: packets dropped, no reset. The
// service runs in a network namespace of the test's own, linked to the host
// by a veth pair; forwarders on the host's side of the link carry its
// connections to the local stack, and nftables in the namespace drops the
// packets of one of them.
//
// Opt-in (root, ip and nft, about three minutes):
//   STATUS_TEST_PARTITION=1 ctest -L partition --output-on-failure
// Without STATUS_TEST_PARTITION the test is skipped, so the normal test
// command does not depend on network namespaces.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "harness.h"
#include "testing/env.h"
#include "testing/proxy.h"

namespace {

using namespace e2e;
using testing_env::TcpProxy;

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace and a veth pair: the host's side has Host(), the
// namespace's side Inside(). Removed with everything in it at the end.
class NetNs {
 public:
  NetNs() {
    const std::string id = std::to_string(::getpid() % 100000);
    name_ = "stpart" + id;
    link_ = "stp" + id;
    const std::string net = "10.213." + std::to_string(::getpid() % 250) + ".";
    host_ = net + "1";
    inside_ = net + "2";
    ok_ = Run("ip netns add " + name_) && Run("ip link add " + link_ + "h type veth peer name " + link_ + "n") &&
          Run("ip link set " + link_ + "n netns " + name_) && Run("ip addr add " + host_ + "/30 dev " + link_ + "h") &&
          Run("ip link set " + link_ + "h up") && Run(In("ip addr add " + inside_ + "/30 dev " + link_ + "n")) &&
          Run(In("ip link set " + link_ + "n up")) && Run(In("ip link set lo up"));
  }
  ~NetNs() {
    Run("ip link del " + link_ + "h");
    Run("ip netns del " + name_);
  }
  explicit operator bool() const { return ok_; }
  const std::string& Name() const { return name_; }
  const std::string& Host() const { return host_; }
  const std::string& Inside() const { return inside_; }

  // Drops, inside the namespace, every packet to and from the host's port
  // `port`: connections over it hang, none is reset.
  bool Cut(int port) {
    const std::string file = "/tmp/" + name_ + ".nft";
    std::ofstream(file) << "table inet partition {\n"
                        << "  chain out { type filter hook output priority 0; tcp dport " << port << " drop; }\n"
                        << "  chain in { type filter hook input priority 0; tcp sport " << port << " drop; }\n"
                        << "}\n";
    bool ok = Run(In("nft -f " + file));
    std::remove(file.c_str());
    return ok;
  }
  bool Heal() { return Run(In("nft delete table inet partition")); }

 private:
  std::string In(const std::string& cmd) const { return "ip netns exec " + name_ + " " + cmd; }
  std::string name_, link_, host_, inside_;
  bool ok_ = false;
};

int Health(const std::string& host, int port) {
  httplib::Client c(host, port);
  c.set_connection_timeout(1, 0);
  c.set_read_timeout(2, 0);
  auto res = c.Get("/healthz");
  return res ? res->status : 0;
}

enum class Cut { kStore, kRedis, kBroker };

std::string Tail(const std::string& log) { return log.substr(log.size() > 6000 ? log.size() - 6000 : 0); }

// Asset id -> the status of the last data message the service logged for
// it (its debug line "资产编号:<id>,值:<word>").
std::map<std::string, std::string> LastHandled(const std::string& log) {
  std::map<std::string, std::string> last;
  const std::string key = "资产编号:", value = ",值:";
  for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    const auto id_at = at + key.size();
    const auto v = log.find(value, id_at);
    if (v == std::string::npos) break;
    const auto end = log.find('"', v);
    last[log.substr(id_at, v - id_at)] =
        log.substr(v + value.size(), end - v - value.size()) == "8192" ? "运行" : "停止";
  }
  return last;
}

struct Case {
  std::string name;
  Cut cut;
};

class PartitionE2E : public StackTest, public ::testing::WithParamInterface<Case> {};

// Thirty seconds without the store, Redis or the broker while every asset
// of a project reports each second: the process stays up (a cut of the
// broker shorter than the MQTT keep-alive is not a lost connection), health
// says what is wrong, and once the link is back every asset holds the status
// of the last message the service took for it.
TEST_P(PartitionE2E, NothingAcceptedIsLostAcrossAPartition) {
  if (!std::getenv("STATUS_TEST_PARTITION")) GTEST_SKIP() << "opt-in: STATUS_TEST_PARTITION=1";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for ip netns and nft";
  const Case& c = GetParam();
  NetNs ns;
  ASSERT_TRUE(ns) << "cannot make a network namespace";

  PrivateBroker broker;
  BrokerClient pub(stack_.mqtt_host, broker.Port());
  ASSERT_TRUE(pub) << pub.Error();
  auto [redis_host, redis_port] = SplitHostPort(stack_.redis);
  const std::string mongo_hostport = stack_.mongo.substr(10, stack_.mongo.find('/', 10) - 10);  // mongodb://h:p/
  auto [mongo_host, mongo_port] = SplitHostPort(mongo_hostport);
  const std::string influx_hostport = stack_.influx.substr(7);  // http://h:p
  auto [influx_host, influx_port] = SplitHostPort(influx_hostport);
  TcpProxy mqtt(stack_.mqtt_host, broker.Port(), ns.Host());
  TcpProxy redis(redis_host, redis_port, ns.Host());
  TcpProxy store(mongo_host, mongo_port, ns.Host());
  TcpProxy influx(influx_host, influx_port, ns.Host());

  Stack s;
  s.mqtt_host = ns.Host();
  s.mqtt_port = mqtt.Port();
  s.redis = redis.Addr();
  s.mongo = "mongodb://" + store.Addr() + "/";
  s.influx = "http://" + influx.Addr();
  Burst burst(db_, "part" + std::to_string(::getpid()) + c.name, 1, 2000);
  ASSERT_NO_FATAL_FAILURE(burst.PutDocuments());
  const int mport = ClosedPort();
  StatusProcess status(Config(s) + "[Metrics]\nAddr = \"" + ns.Inside() + ":" + std::to_string(mport) + "\"\n",
                       ns.Name());
  ASSERT_TRUE(status.WaitLog("服务启动", 30s)) << status.Log().substr(0, 4000);
  bool healthy = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !healthy && std::chrono::steady_clock::now() < end;)
    healthy = Health(ns.Inside(), mport) == 200 || (std::this_thread::sleep_for(200ms), false);
  ASSERT_TRUE(healthy) << status.Log().substr(0, 4000);
  ASSERT_NO_FATAL_FAILURE(burst.Publish(*pub, 8192));
  ASSERT_TRUE(burst.WaitAll("运行", 30s)) << burst.Wrong("运行") << " not running";

  ASSERT_TRUE(ns.Cut(c.cut == Cut::kStore ? store.Port() : c.cut == Cut::kRedis ? redis.Port() : mqtt.Port()));
  const auto cut_at = std::chrono::steady_clock::now();
  int word = 0, unhealthy = 0;
  while (std::chrono::steady_clock::now() - cut_at < 30s) {
    word = word ? 0 : 8192;
    ASSERT_NO_FATAL_FAILURE(burst.Publish(*pub, word));
    unhealthy += Health(ns.Inside(), mport) == 503;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(ns.Heal());
  if (c.cut != Cut::kBroker) {
    const std::string last = word ? "运行" : "停止";
    EXPECT_TRUE(burst.WaitAll(last, 90s)) << burst.Wrong(last) << " assets without their last status\n"
                                          << Tail(status.Log());
  } else {
    // The broker drops what it cannot deliver while the link is cut (QoS 0
    // messages beyond its queue): what counts is that every message the
    // service took is stored. Once the deliveries have stopped and a tick
    // has passed, each asset holds the status of the last message the
    // service logged for it.
    std::size_t seen = 0;
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
      const std::size_t now_seen = Count(status.Log(), "资产编号:");
      if (now_seen == seen) break;
      seen = now_seen;
      std::this_thread::sleep_for(3s);
    }
    const auto want = LastHandled(status.Log());
    ASSERT_EQ(want.size(), 2000u);
    int wrong = 0;
    for (const auto& [asset, st] : want) {
      auto found = mongodb::FindByID<mongodb::Document>(Context().WithTimeout(5s),
                                                        db_->Database(burst.Project(0)).Collection("node"), asset);
      mongodb::Document doc = found ? std::move(*found) : mongodb::Document{};
      auto it = doc.find("status");
      const std::string* got = it != doc.end() ? it->second.Get<std::string>() : nullptr;
      wrong += !got || *got != st;
    }
    EXPECT_EQ(wrong, 0) << "assets whose last handled message is not stored";
  }
  EXPECT_EQ(status.Wait(0ms), -1) << "the process ended";
  if (c.cut == Cut::kStore) {
    EXPECT_GT(unhealthy, 0) << "health never said the flush was stuck";
  }
  healthy = false;
  for (auto end = std::chrono::steady_clock::now() + 30s; !healthy && std::chrono::steady_clock::now() < end;)
    healthy = Health(ns.Inside(), mport) == 200 || (std::this_thread::sleep_for(200ms), false);
  EXPECT_TRUE(healthy) << "health did not come back";

  status.Signal(SIGINT);
  EXPECT_EQ(status.Wait(20s), 0);
  pub.Close();
  burst.Drop();
}

INSTANTIATE_TEST_SUITE_P(Servers, PartitionE2E,
                         ::testing::Values(Case{"store", Cut::kStore}, Case{"redis", Cut::kRedis},
                                           Case{"broker", Cut::kBroker}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
