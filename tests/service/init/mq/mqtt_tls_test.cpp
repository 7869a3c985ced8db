// The MQTT transport over TLS, against the stack's Mosquitto TLS listeners
// (certificates of scripts/lib/testca.sh): a verified connection carries
// messages both ways, a broker that asks for a client certificate gets one,
// and every way the broker's certificate can be wrong fails the start with
// an error naming the cause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "service/init/mq/mq.h"
#include "testing/env.h"

namespace service::init::mq {
namespace {

using namespace std::chrono_literals;
using Parts = std::vector<std::string>;

std::string Unique(const std::string& base) {
  static std::atomic<int> n{0};
  static const unsigned seed = std::random_device{}();
  return base + "_" + std::to_string(seed) + "_" + std::to_string(n++);
}

config::MQTT TLSConfig(const std::string& addr, const std::string& dir) {
  config::MQTT cfg;
  auto colon = addr.rfind(':');
  cfg.Host = addr.substr(0, colon);
  cfg.Port = std::stoi(addr.substr(colon + 1));
  cfg.TLS = true;
  cfg.TLSCAFile = dir + "/ca.pem";
  return cfg;
}

// Messages in arrival order (the handler runs where they arrive).
class Inbox {
 public:
  InlineHandler handler() {
    return [this](const std::string& topic, const Parts&, const std::string& payload, const Continue&) {
      std::lock_guard lk(mu_);
      got_.push_back(topic + " " + payload);
      cv_.notify_all();
    };
  }
  std::vector<std::string> Wait(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

struct Built {
  std::shared_ptr<MQ> bus;
  errors::CleanupFunc cleanup;
  ~Built() {
    if (cleanup) cleanup();
  }
};

// Data one way, a batch of announcements the other, and a subscription both
// sides see answered: over a verified TLS connection.
void RoundTrip(const config::MQTT& cfg) {
  auto a = NewMQ({}, cfg, {});
  ASSERT_TRUE(a) << a.error().Text();
  Built sub{a->first, a->second};
  auto b = NewMQ({}, cfg, {});
  ASSERT_TRUE(b) << b.error().Text();
  Built pub{b->first, b->second};
  auto ctx = context::Context::Background();
  std::string u = Unique("tls");

  Inbox data, announced;
  ASSERT_TRUE(sub.bus->ConsumeInline(ctx, {"data", u, "#"}, 3, data.handler()));
  ASSERT_TRUE(pub.bus->ConsumeInline(ctx, {"node", u, "#"}, 3, announced.handler()));
  ASSERT_TRUE(pub.bus->Publish(ctx, {"data", u, "pump"}, R"({"fields":{"DCSTATUS":8192}})"));
  EXPECT_EQ(data.Wait(1), (std::vector<std::string>{"data/" + u + "/pump {\"fields\":{\"DCSTATUS\":8192}}"}));

  constexpr int kN = 2000;
  std::vector<std::string> bodies;
  for (int i = 0; i < kN; ++i) bodies.push_back(R"({"status":"运行","n":)" + std::to_string(i) + "}");
  std::vector<Publication> batch;
  std::vector<std::string> want;
  for (int i = 0; i < kN; ++i) {
    batch.push_back({{"node", u, "a" + std::to_string(i)}, bodies[i]});
    want.push_back("node/" + u + "/a" + std::to_string(i) + " " + bodies[i]);
  }
  ASSERT_TRUE(sub.bus->PublishBatch(ctx, batch));
  // One connection, one subscriber: the broker keeps the order.
  EXPECT_EQ(announced.Wait(kN), want);
}

TEST(MQTTTLS, AVerifiedConnectionCarriesDataAndAnnouncements) {
  REQUIRE_SERVER(addr, "STATUS_TEST_MQTT_TLS_ADDR");
  REQUIRE_SERVER(dir, "STATUS_TEST_TLS_DIR");
  // The certificate names both 127.0.0.1 and localhost: checked as an IP
  // address (the host) and as a DNS name (the configured server name).
  for (const std::string name : {"", "localhost"}) {
    SCOPED_TRACE("server name '" + name + "'");
    auto cfg = TLSConfig(addr, dir);
    cfg.TLSServerName = name;
    RoundTrip(cfg);
  }
}

// Far more than one read of the socket takes, with packets of many TLS
// records, one larger than the receiving buffer: records cut where a read
// ends, a full buffer with records still held, and a packet that grows the
// buffer all come out whole and in order.
TEST(MQTTTLS, ManyAndLargePacketsArriveWholeAndInOrder) {
  REQUIRE_SERVER(addr, "STATUS_TEST_MQTT_TLS_ADDR");
  REQUIRE_SERVER(dir, "STATUS_TEST_TLS_DIR");
  auto cfg = TLSConfig(addr, dir);
  auto a = NewMQ({}, cfg, {});
  ASSERT_TRUE(a) << a.error().Text();
  Built sub{a->first, a->second};
  auto b = NewMQ({}, cfg, {});
  ASSERT_TRUE(b) << b.error().Text();
  Built pub{b->first, b->second};
  auto ctx = context::Context::Background();
  std::string u = Unique("tlsbulk");

  Inbox got;
  ASSERT_TRUE(sub.bus->ConsumeInline(ctx, {"data", u, "#"}, 3, got.handler()));
  std::vector<std::string> bodies;
  for (int i = 0; i < 20000; ++i) {
    if (i == 5000) {
      bodies.push_back(std::string(700 * 1024, 'L'));  // larger than one read's buffer
    } else if (i % 1000 == 999) {
      bodies.push_back(std::string(40 * 1024 + i, 'm'));  // a few records each
    } else {
      bodies.push_back(R"({"fields":{"IA":12.5,"CC1":)" + std::to_string(i) + "}}");
    }
  }
  std::vector<Publication> batch;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    batch.push_back({{"data", u, "p" + std::to_string(i)}, bodies[i]});
    want.push_back("data/" + u + "/p" + std::to_string(i) + " " + bodies[i]);
  }
  ASSERT_TRUE(pub.bus->PublishBatch(ctx, batch));
  const auto seen = got.Wait(want.size());
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(seen[i] == want[i]) << "message " << i << " differs";
}

// A TLS broker that goes away while messages flow: the watchers hear that
// the connection is lost, at once rather than at the keep-alive, and
// publishing fails from then on.
TEST(MQTTTLS, LosingTheBrokerIsReported) {
  REQUIRE_SERVER(dir, "STATUS_TEST_TLS_DIR");
  mqtest::PrivateBroker broker;
  ASSERT_EQ(
      broker.Start("cafile " + dir + "/ca.pem\ncertfile " + dir + "/server.pem\nkeyfile " + dir + "/server.key\n"), "");
  auto cfg = TLSConfig("127.0.0.1:" + std::to_string(broker.port()), dir);
  auto a = NewMQ({}, cfg, {});
  ASSERT_TRUE(a) << a.error().Text();
  Built bus{a->first, a->second};
  struct Watcher : Callback {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> causes;
    errors::Status Connect(MQ&) override { return errors::Ok(); }
    errors::Status Lost(MQ&, const errors::Error& e) override {
      std::lock_guard lk(mu);
      causes.push_back(e.Text());
      cv.notify_all();
      return errors::Ok();
    }
  };
  auto w = std::make_shared<Watcher>();
  bus.bus->Callback(w);
  auto ctx = context::Context::Background();
  Inbox got;
  ASSERT_TRUE(bus.bus->ConsumeInline(ctx, {"data", "lost", "#"}, 3, got.handler()));
  std::vector<std::string> bodies(2000, std::string(300, 'x'));
  std::vector<Publication> batch;
  for (const auto& b : bodies) batch.push_back({{"data", "lost", "p"}, b});
  ASSERT_TRUE(bus.bus->PublishBatch(ctx, batch));
  EXPECT_EQ(got.Wait(1).size() >= 1, true);

  const auto t0 = std::chrono::steady_clock::now();
  broker.Kill();
  std::unique_lock lk(w->mu);
  ASSERT_TRUE(w->cv.wait_for(lk, 10s, [&] { return !w->causes.empty(); })) << "the loss was not reported";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_EQ(w->causes.size(), 1u);
  EXPECT_EQ(w->causes[0].rfind("connection lost", 0), 0u) << w->causes[0];
  lk.unlock();
  EXPECT_FALSE(bus.bus->Publish(ctx, {"data", "lost", "after"}, "x"));
}

TEST(MQTTTLS, AClientCertificateTheBrokerRequires) {
  REQUIRE_SERVER(addr, "STATUS_TEST_MQTT_TLS_CLIENT_ADDR");
  REQUIRE_SERVER(dir, "STATUS_TEST_TLS_DIR");
  auto cfg = TLSConfig(addr, dir);
  cfg.TLSCertFile = dir + "/client.pem";
  cfg.TLSKeyFile = dir + "/client.key";
  RoundTrip(cfg);

  // Without one, the broker ends the connection and the start fails.
  cfg.TLSCertFile = cfg.TLSKeyFile = "";
  auto built = NewMQ({}, cfg, {});
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().Text().find("certificate required"), std::string::npos) << built.error().Text();
}

TEST(MQTTTLS, EveryWrongCertificateFailsTheStartNamingTheCause) {
  REQUIRE_SERVER(good, "STATUS_TEST_MQTT_TLS_ADDR");
  REQUIRE_SERVER(expired, "STATUS_TEST_MQTT_TLS_EXPIRED_ADDR");
  REQUIRE_SERVER(wrong_name, "STATUS_TEST_MQTT_TLS_WRONG_NAME_ADDR");
  REQUIRE_SERVER(plain, "STATUS_TEST_MQTT_ADDR");
  REQUIRE_SERVER(dir, "STATUS_TEST_TLS_DIR");
  struct Case {
    const char* name;
    std::string addr;
    std::string ca;           // "" keeps ca.pem
    std::string server_name;  // "" keeps the host
    std::string cert;         // client certificate and key ("" for none)
    std::string want;         // in the error text
  };
  const Case cases[] = {
      {"a CA that signed nothing of the broker's", good, dir + "/other-ca.pem", "", "",
       "self-signed certificate in certificate chain"},
      {"an expired certificate", expired, "", "", "", "certificate has expired"},
      {"a certificate for another host", wrong_name, "", "localhost", "", "hostname mismatch"},
      {"a certificate for another address", wrong_name, "", "", "", "IP address mismatch"},
      {"a server name the certificate does not carry", good, "", "wrong.example", "", "hostname mismatch"},
      {"a plain-TCP port", plain, "", "", "", "is it a TLS port?"},
      {"a CA file that is not there", good, dir + "/missing.pem", "", "", "CA file " + dir + "/missing.pem"},
      {"a client certificate without its key", good, "", "", "only-cert", "needs both TLSCertFile and TLSKeyFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = TLSConfig(c.addr, dir);
    if (!c.ca.empty()) cfg.TLSCAFile = c.ca;
    cfg.TLSServerName = c.server_name;
    if (!c.cert.empty()) cfg.TLSCertFile = dir + "/client.pem";
    auto t0 = std::chrono::steady_clock::now();
    auto built = NewMQ({}, cfg, {});
    ASSERT_FALSE(built) << "connected anyway";
    const std::string text = built.error().Text();
    EXPECT_EQ(text.rfind("MQTT error: TLS to tls://" + c.addr + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "a refusal must not wait for the connect time limit";
  }
}

}  // namespace
}  // namespace service::init::mq
