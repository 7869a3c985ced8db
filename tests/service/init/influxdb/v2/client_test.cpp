/*
 * Checks the v2 client that NewInfluxDB builds from a config, talking to a small HTTP server on
 * the loopback address. Creation hands back the client with a cleanup function and makes no
 * request; Ping is the first contact, and after the cleanup it fails without sending anything. The
 * server answers on its own thread and logs each Authorization header under a mutex, so the tests
 * can tell whether and how often they reached it.
 */
#include "service/init/influxdb/v2/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "service/init/influxdb/v2/influxdb.h"
#include "testing/env.h"
#include "testing/http_server.h"

namespace service::init::influxdb::v2 {
namespace {

using namespace std::chrono_literals;
using context::Context;

// Plays the ping endpoint of an InfluxDB 2.x server (none can be installed
// here) and records what arrives.
class PingServer {
 public:
  explicit PingServer(std::chrono::milliseconds delay = 0ms) {
    server_.Get("/ping", [this, delay](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends with this block, before the sleep, so a delayed reply does not hold up
        // Auth().
        std::lock_guard lock(mu_);
        auth_.push_back(req.get_header_value("Authorization"));
      }
      std::this_thread::sleep_for(delay);
      res.status = 204;
    });
    // Bound before the serving thread starts, so URL() already has the real port when the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing_env::ServeAfterBind(server_);
  }
  ~PingServer() {
    // Stopped before the join, which would otherwise wait on a serving loop that nothing ends.
    // Both come before the members go, since the handler uses mu_ and auth_.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> auth_;
};

TEST(NewInfluxDBTest, CreatesTheClientWithoutContactAndAppliesTheSettings) {
  PingServer server;
  config::Influx2 cfg;
  cfg.Addr = server.URL() + "/";
  cfg.Token = "s3cret-token";
  auto built = NewInfluxDB(cfg);
  ASSERT_TRUE(built.has_value());
  auto [cli, cleanup] = std::move(*built);
  EXPECT_TRUE(server.Auth().empty()) << "created without contacting the server";
  // The slash added to cfg.Addr has been trimmed.
  EXPECT_EQ(cli->ServerURL(), server.URL());
  EXPECT_EQ(cli->options().HTTPRequestTimeout, 20s);
  EXPECT_FALSE(cli->options().Write.UseGZip);
  EXPECT_EQ(cli->options().Write.MaxRetries, 5u);
  EXPECT_EQ(cli->options().LogLevel, 1u);
  ASSERT_TRUE(cli->options().HTTP);
  // With no timeout configured the transport has none of its own; the 20 s above stands only in
  // the client options.
  EXPECT_FALSE(cli->options().HTTP->settings().Timeout.has_value());

  ASSERT_TRUE(cli->Ping(Context::Background().WithTimeout(5s)).has_value());
  EXPECT_EQ(server.Auth(), (std::vector<std::string>{"Token s3cret-token"}));

  cleanup();
  EXPECT_TRUE(cli->Closed());
  auto closed = cli->Ping(Context::Background());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Text().ends_with("client is closed")) << closed.error().Text();
  EXPECT_EQ(closed.error().Text().find("s3cret"), std::string::npos);
  EXPECT_EQ(server.Auth().size(), 1u);

  cfg.Timeout = 7;
  cfg.UseGZip = true;
  cfg.LogLevel = 3;
  // An explicit 0 is kept rather than replaced by the default of 5.
  cfg.MaxRetries = 0;
  cfg.MaxIdleConns = 4;
  cfg.MaxIdleConnsPerHost = 2;
  cfg.IdleConnTimeout = 30;
  cfg.DialTimeout = 3;
  cfg.TLSHandshakeTimeout = 4;
  auto set = NewInfluxDB(cfg);
  ASSERT_TRUE(set.has_value());
  const Options& o = set->first->options();
  EXPECT_EQ(o.HTTPRequestTimeout, 7s);
  EXPECT_TRUE(o.Write.UseGZip);
  EXPECT_EQ(o.LogLevel, 3u);
  EXPECT_EQ(o.Write.MaxRetries, 0u);
  const auto& h = o.HTTP->settings();
  EXPECT_EQ(h.Timeout, 7s);
  EXPECT_EQ(h.DialTimeout, 3s);
  EXPECT_EQ(h.TLSHandshakeTimeout, 4s);
  EXPECT_EQ(h.IdleConnTimeout, 30s);
  EXPECT_EQ(h.MaxIdleConns, 4u);
  EXPECT_EQ(h.MaxIdleConnsPerHost, 2u);
  set->second();
}

TEST(NewInfluxDBTest, TheRequestTimeOutBoundsRequests) {
  PingServer slow(2s);
  config::Influx2 cfg;
  cfg.Addr = slow.URL();
  cfg.Timeout = 1;
  auto built = NewInfluxDB(cfg);
  ASSERT_TRUE(built.has_value());
  auto start = std::chrono::steady_clock::now();
  auto r = built->first->Ping(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), errors::Code::kDeadlineExceeded);
  // The server replies after 2 s, so returning under 1.9 s shows that the 1 s limit ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
  // The caller's deadline bounds it as well.
  cfg.Timeout.reset();
  auto plain = NewInfluxDB(cfg);
  // With cfg.Timeout cleared, the context's 200 ms are the only limit shorter than the 2 s reply.
  auto bounded = plain->first->Ping(Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().code(), errors::Code::kDeadlineExceeded);
  built->second();
  plain->second();
}

TEST(NewInfluxDBTest, AnUnreachableServerFailsOnlyWhenAsked) {
  config::Influx2 cfg;
  cfg.Addr = "http://127.0.0.1:" + std::to_string(testing_env::ClosedPort());
  cfg.Token = "tok";
  auto built = NewInfluxDB(cfg);
  ASSERT_TRUE(built.has_value());
  auto r = built->first->Ping(Context::Background().WithTimeout(5s));
  ASSERT_FALSE(r.has_value());
  // Only the part ahead of the cause is compared: the method and the quoted URL.
  EXPECT_TRUE(r.error().Text().starts_with("GET \"" + cfg.Addr + "/ping\": ")) << r.error().Text();
  built->second();
}

}  // namespace
}  // namespace service::init::influxdb::v2
