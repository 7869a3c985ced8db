#include "service/init/influxdb/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "testing/env.h"
#include "testing/http_server.h"

namespace service::init::influxdb {
namespace {

using namespace std::chrono_literals;
using context::Context;
using Json = util::json::Value;

// A small HTTP server on a free loopback port, playing an InfluxDB that
// answers the way a test needs.
class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing_env::ServeAfterBind(server_);
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A socket that listens but never accepts: connections complete in the
// kernel and then nothing is ever answered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using testing_env::ClosedPort;

std::string UniqueName(const std::string& base) {
  static std::mt19937_64 rng{std::random_device{}()};
  return base + "_" + std::to_string(rng() % 1000000000);
}

TEST(HTTPClientTest, AddressesMustBeHTTPURLs) {
  for (const char* bad : {"127.0.0.1:8086", "ftp://127.0.0.1:21", "udp://127.0.0.1:8089", "http://", "http:///x",
                          "http://host:1/?q=1", ""}) {
    auto c = NewHTTPClient({.Addr = bad});
    EXPECT_FALSE(c.has_value()) << bad;
  }
  EXPECT_EQ(NewHTTPClient({.Addr = "ftp://h"}).error().Text(),
            "unsupported protocol scheme \"ftp\": the address must begin with http:// or https://");
  for (const char* good : {"http://127.0.0.1:8086", "HTTPS://example.invalid", "http://h:1/base/"})
    EXPECT_TRUE(NewHTTPClient({.Addr = good}).has_value()) << good;
}

TEST(HTTPClientTest, RequestsCarryAgentAuthAndPingWait) {
  std::mutex mu;
  std::vector<httplib::Request> seen;
  LocalServer server([&](httplib::Server& s) {
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back(req);
      if (req.path.ends_with("/ping")) {
        res.status = 204;
      } else if (req.path.ends_with("/query")) {
        res.set_content(R"({"results":[{"statement_id":0}]})", "application/json");
      } else {
        res.status = 204;
      }
    };
    s.Get(R"(/.*)", record);
    s.Post(R"(/.*)", record);
  });

  auto with_auth = NewHTTPClient({.Addr = server.URL() + "/base", .Username = "user", .Password = "p@ss:w"});
  ASSERT_TRUE(with_auth.has_value());
  ASSERT_TRUE((*with_auth)->Ping(Context::Background(), 10s).has_value());
  ASSERT_TRUE((*with_auth)->Query(Context::Background(), {.Command = "SHOW \"x\"; x", .Database = "d b"}).has_value());
  auto p = NewPoint("m", {}, {{"v", Json(1)}}, TimePoint(std::chrono::milliseconds(42)));
  ASSERT_TRUE(p.has_value());
  BatchPoints bp{.Precision = "ms", .Database = "db&1", .RetentionPolicy = "autogen", .Points = {*p}};
  ASSERT_TRUE((*with_auth)->Write(Context::Background(), bp).has_value());

  auto anonymous = NewHTTPClient({.Addr = server.URL()});
  ASSERT_TRUE(anonymous.has_value());
  ASSERT_TRUE((*anonymous)->Ping(Context::Background(), 10s).has_value());

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  const std::string basic = "Basic dXNlcjpwQHNzOnc=";  // base64 of user:p@ss:w
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].get_header_value("User-Agent"), "InfluxDBClient");
    EXPECT_EQ(seen[i].get_header_value("Authorization"), basic);
  }
  EXPECT_EQ(seen[0].path, "/base/ping");
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].get_param_value("wait_for_leader"), "10s");
  EXPECT_EQ(seen[1].path, "/base/query");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].get_param_value("q"), "SHOW \"x\"; x");
  EXPECT_EQ(seen[1].get_param_value("db"), "d b");
  EXPECT_FALSE(seen[1].has_param("rp"));
  EXPECT_FALSE(seen[1].has_param("epoch"));
  EXPECT_FALSE(seen[1].has_param("chunked"));
  EXPECT_EQ(seen[2].path, "/base/write");
  EXPECT_EQ(seen[2].get_param_value("db"), "db&1");
  EXPECT_EQ(seen[2].get_param_value("rp"), "autogen");
  EXPECT_EQ(seen[2].get_param_value("precision"), "ms");
  EXPECT_EQ(seen[2].body, "m v=1i 42\n");
  EXPECT_FALSE(seen[3].has_header("Authorization"));
  EXPECT_EQ(seen[3].get_header_value("User-Agent"), "InfluxDBClient");
}

TEST(HTTPClientTest, AnswersThatAreNoSuccessBecomeErrors) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(R"({"error":"no leader"})", "application/json");
    });
    s.Post("/query", [](const httplib::Request& req, httplib::Response& res) {
      const std::string q = req.get_param_value("q");
      if (q == "text")
        res.set_content("hello, not json", "text/plain");
      else if (q == "html500") {
        res.status = 500;
        res.set_content("<html>boom</html>", "text/html");
      } else if (q == "json-lies")
        res.set_content("{\"results\":[", "application/json");
      else if (q == "unauthorized") {
        res.status = 401;
        res.set_content(R"({"error":"authorization failed"})", "application/json");
      } else if (q == "bare500") {
        res.status = 500;
        res.set_content(R"({"results":[]})", "application/json");
      }
    });
    s.Post("/write", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content(R"({"error":"partial write: field type conflict"})", "application/json");
    });
  });
  auto cli = NewHTTPClient({.Addr = server.URL()});
  ASSERT_TRUE(cli.has_value());
  const Context ctx = Context::Background().WithTimeout(5s);

  auto ping = (*cli)->Ping(ctx, 10s);
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().Text(), "no leader");

  auto text = (*cli)->Query(ctx, {.Command = "text"});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "unable to decode json: invalid character 'h' looking for beginning of value");
  auto html = (*cli)->Query(ctx, {.Command = "html500"});
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().Text(), "received status code 500 from server: <html>boom</html>");
  EXPECT_FALSE((*cli)->Query(ctx, {.Command = "json-lies"}).has_value());
  auto bare = (*cli)->Query(ctx, {.Command = "bare500"});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().Text(), "received status code 500 from server");
  // An error text from the server comes back inside the answer.
  auto denied = (*cli)->Query(ctx, {.Command = "unauthorized"});
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->Err, "authorization failed");

  auto p = NewPoint("m", {}, {{"v", Json(1)}}, std::nullopt);
  auto w = (*cli)->Write(ctx, {.Precision = "ms", .Database = "d", .Points = {*p}});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "partial write: field type conflict");
}

// Reading row by row changes nothing about what an answer means: for each
// answer both forms fail with the same text, or both succeed with the same
// server error texts.
TEST(HTTPClientTest, QueryRowsJudgesAnswersAsQueryDoes) {
  LocalServer server([](httplib::Server& s) {
    s.Post("/query", [](const httplib::Request& req, httplib::Response& res) {
      const std::string q = req.get_param_value("q");
      if (q == "text")
        res.set_content("hello, not json", "text/plain");
      else if (q == "html500") {
        res.status = 500;
        res.set_content("<html>boom</html>", "text/html");
      } else if (q == "json-lies")
        res.set_content("{\"results\":[", "application/json");
      else if (q == "unauthorized") {
        res.status = 401;
        res.set_content(R"({"error":"authorization failed"})", "application/json");
      } else if (q == "bare500") {
        res.status = 500;
        res.set_content(R"({"results":[]})", "application/json");
      } else if (q == "bad-json500") {
        res.status = 500;
        res.set_content("{oops", "application/json");
      } else if (q == "statement") {
        res.set_content(R"({"results":[{"statement_id":0,"series":[{"columns":["v"],"values":[[1]]}]},)"
                        R"({"statement_id":1,"error":"database not found: x"}]})",
                        "application/json");
      } else if (q == "trailing") {
        res.set_content(R"({"results":[]} {"results":[]})", "application/json");
      } else if (q == "wrong-kind") {
        res.set_content(R"({"results":[{"series":[{"tags":{"id":1}}]}]})", "application/json");
      }
    });
  });
  auto cli = NewHTTPClient({.Addr = server.URL()});
  ASSERT_TRUE(cli.has_value());
  const Context ctx = Context::Background().WithTimeout(5s);
  struct Ignore final : RowVisitor {
    bool Series(const SeriesHead&) override { return true; }
    void Row(std::span<const CellView>) override {}
  };
  for (const char* q : {"text", "html500", "json-lies", "unauthorized", "bare500", "bad-json500", "statement",
                        "trailing", "wrong-kind"}) {
    SCOPED_TRACE(q);
    auto whole = (*cli)->Query(ctx, {.Command = q});
    Ignore ignore;
    auto rows = (*cli)->QueryRows(ctx, {.Command = q}, ignore);
    ASSERT_EQ(rows.has_value(), whole.has_value()) << (rows ? "" : rows.error().Text());
    if (!whole) {
      EXPECT_EQ(rows.error().Text(), whole.error().Text());
      continue;
    }
    EXPECT_EQ(rows->Err, whole->Err);
    ASSERT_EQ(rows->Results.size(), whole->Results.size());
    for (std::size_t i = 0; i < whole->Results.size(); ++i) EXPECT_EQ(rows->Results[i].Err, whole->Results[i].Err);
  }
}

// The configured headers go with every request, queries read row by row
// included, beside what the client sends of its own.
TEST(HTTPClientTest, ConfiguredHeadersGoWithEveryRequest) {
  std::mutex mu;
  std::vector<httplib::Request> seen;
  LocalServer server([&](httplib::Server& s) {
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back(req);
      if (req.path == "/query")
        res.set_content(R"({"results":[{"statement_id":0}]})", "application/json");
      else
        res.status = 204;
    };
    s.Get(R"(/.*)", record);
    s.Post(R"(/.*)", record);
  });
  auto cli = NewHTTPClient({.Addr = server.URL(), .Headers = {{"Authorization", "Token t0k"}, {"X-Extra", "1"}}});
  ASSERT_TRUE(cli.has_value());
  const Context ctx = Context::Background().WithTimeout(5s);
  ASSERT_TRUE((*cli)->Ping(ctx, 1s).has_value());
  ASSERT_TRUE((*cli)->Query(ctx, {.Command = "SHOW DATABASES", .Database = "d"}).has_value());
  struct Ignore final : RowVisitor {
    bool Series(const SeriesHead&) override { return true; }
    void Row(std::span<const CellView>) override {}
  } ignore;
  ASSERT_TRUE((*cli)->QueryRows(ctx, {.Command = "SHOW DATABASES", .Database = "d"}, ignore).has_value());
  auto p = NewPoint("m", {}, {{"v", Json(1)}}, std::nullopt);
  ASSERT_TRUE((*cli)->Write(ctx, {.Precision = "ms", .Database = "d", .Points = {*p}}).has_value());

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.get_header_value("Authorization"), "Token t0k") << req.path;
    EXPECT_EQ(req.get_header_value("X-Extra"), "1") << req.path;
    EXPECT_EQ(req.get_header_value("User-Agent"), "InfluxDBClient") << req.path;
  }
  // Both query forms send the same form.
  EXPECT_EQ(seen[2].body, seen[1].body);
  EXPECT_EQ(seen[2].get_header_value("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(seen[2].has_param("chunked"));
}

TEST(HTTPClientTest, CallsEndWithinTheContextOrTimeout) {
  SilentServer silent;
  auto cli = NewHTTPClient({.Addr = silent.URL()});
  ASSERT_TRUE(cli.has_value());

  auto start = std::chrono::steady_clock::now();
  auto r = (*cli)->Query(Context::Background().WithTimeout(300ms), {.Command = "SHOW DATABASES"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), errors::Code::kDeadlineExceeded) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with("context deadline exceeded")) << r.error().Text();
  EXPECT_LT(took, 2s);

  // Cancellation aborts a request in flight.
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  auto pinged = (*cli)->Ping(ctx, 10s);
  took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(pinged.has_value());
  EXPECT_EQ(pinged.error().code(), errors::Code::kCanceled) << pinged.error().Text();
  EXPECT_LT(took, 3s);

  // The client's own time-out applies without any deadline.
  auto limited = NewHTTPClient({.Addr = silent.URL(), .Timeout = 300ms});
  start = std::chrono::steady_clock::now();
  auto timed = (*limited)->Ping(Context::Background(), 10s);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().code(), errors::Code::kDeadlineExceeded);
  EXPECT_LT(took, 2s);

  // An expired context fails before anything is sent.
  auto done = Context::Background().WithTimeout(0ms);
  EXPECT_EQ((*cli)->Ping(done, 10s).error().code(), errors::Code::kDeadlineExceeded);
}

TEST(HTTPClientTest, UnreachableServerFailsFastAndClosedClientRefuses) {
  auto cli = NewHTTPClient({.Addr = "http://127.0.0.1:" + std::to_string(ClosedPort())});
  ASSERT_TRUE(cli.has_value());
  auto start = std::chrono::steady_clock::now();
  auto r = (*cli)->Ping(Context::Background().WithTimeout(5s), 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(r.error().Text().starts_with("Get \"http://127.0.0.1:")) << r.error().Text();

  ASSERT_TRUE((*cli)->Close().has_value());
  auto closed = (*cli)->Query(Context::Background(), {.Command = "SHOW DATABASES"});
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Text().ends_with("client is closed"));
}

TEST(HTTPClientTest, PasswordInAddressIsMaskedInErrors) {
  auto cli = NewHTTPClient({.Addr = "http://admin:secret@127.0.0.1:" + std::to_string(ClosedPort())});
  ASSERT_TRUE(cli.has_value());
  auto r = (*cli)->Ping(Context::Background().WithTimeout(5s), 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("admin:xxxxx@"), std::string::npos) << r.error().Text();
}

// Against the real server of the stack.
class InfluxServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(url, "STATUS_TEST_INFLUX_URL");
    auto c = NewHTTPClient({.Addr = url});
    ASSERT_TRUE(c.has_value());
    cli_ = *c;
    ASSERT_TRUE(cli_->Ping(ctx_, 10s).has_value());
    db_ = UniqueName("clienttest");
    auto created = cli_->Query(ctx_, {.Command = "CREATE DATABASE \"" + db_ + "\""});
    ASSERT_TRUE(created.has_value() && created->Err.empty());
  }
  void TearDown() override {
    if (cli_) (void)cli_->Query(ctx_, {.Command = "DROP DATABASE \"" + db_ + "\""});
  }

  Context ctx_ = Context::Background().WithTimeout(30s);
  std::shared_ptr<Client> cli_;
  std::string db_;
};

TEST_F(InfluxServerTest, WrittenPointsComeBackWithServerFormCells) {
  auto t = TimePoint(std::chrono::milliseconds(1714552200250));  // 2024-05-01T08:30:00.250Z
  auto p1 = NewPoint("cpu load", {{"host", "a,b c"}, {"id", "n1"}},
                     {{"i", Json(42)}, {"f", Json(1.5)}, {"s", Json("say \"hi\"")}, {"b", Json(true)}}, t);
  auto p2 = NewPoint("cpu load", {{"host", "x"}, {"id", "n2"}}, {{"i", Json(-7)}, {"f", Json(2.0)}},
                     t + std::chrono::milliseconds(9750));
  ASSERT_TRUE(p1.has_value() && p2.has_value());
  auto w = cli_->Write(ctx_, {.Precision = "ms", .Database = db_, .RetentionPolicy = "autogen", .Points = {*p1, *p2}});
  ASSERT_TRUE(w.has_value()) << w.error().Text();

  auto r = cli_->Query(ctx_, {.Command = "SELECT * FROM \"cpu load\" GROUP BY id", .Database = db_});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->Err.empty()) << r->Err;
  ASSERT_EQ(r->Results.size(), 1u);
  ASSERT_EQ(r->Results[0].Series.size(), 2u);
  const Series& s1 = r->Results[0].Series[0];
  EXPECT_EQ(s1.Name, "cpu load");
  EXPECT_EQ(s1.Tags, (std::map<std::string, std::string>{{"id", "n1"}}));
  EXPECT_EQ(s1.Columns, (std::vector<std::string>{"time", "b", "f", "host", "i", "s"}));
  ASSERT_EQ(s1.Values.size(), 1u);
  const auto& row = s1.Values[0];
  EXPECT_EQ(std::get<std::string>(row[0]), "2024-05-01T08:30:00.25Z");
  EXPECT_EQ(std::get<bool>(row[1]), true);
  EXPECT_EQ(std::get<Number>(row[2]).text, "1.5");
  EXPECT_EQ(std::get<std::string>(row[3]), "a,b c");
  EXPECT_EQ(std::get<Number>(row[4]).text, "42");
  EXPECT_EQ(std::get<std::string>(row[5]), "say \"hi\"");
  const auto& row2 = r->Results[0].Series[1].Values.at(0);
  EXPECT_EQ(std::get<std::string>(row2[0]), "2024-05-01T08:30:10Z");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(row2[1]));
  EXPECT_EQ(std::get<Number>(row2[2]).text, "2");
  EXPECT_EQ(std::get<Number>(row2[4]).text, "-7");
}

TEST_F(InfluxServerTest, ServerErrorsComeBackAsTexts) {
  auto whole = cli_->Query(ctx_, {.Command = "SELECT FROM", .Database = db_});
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->Err.starts_with("error parsing query:")) << whole->Err;

  auto stmt = cli_->Query(ctx_, {.Command = "SELECT * FROM cpu", .Database = db_ + "_missing"});
  ASSERT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->Err.empty());
  ASSERT_EQ(stmt->Results.size(), 1u);
  EXPECT_EQ(stmt->Results[0].Err, "database not found: " + db_ + "_missing");

  auto p = NewPoint("m", {}, {{"v", Json(1)}}, std::nullopt);
  auto w = cli_->Write(ctx_, {.Precision = "ms", .Database = db_ + "_missing", .Points = {*p}});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "database not found: \"" + db_ + "_missing\"");

  auto conflict = NewPoint("m", {}, {{"v", Json("text")}}, std::nullopt);
  ASSERT_TRUE(cli_->Write(ctx_, {.Precision = "ms", .Database = db_, .Points = {*p}}).has_value());
  auto w2 = cli_->Write(ctx_, {.Precision = "ms", .Database = db_, .Points = {*conflict}});
  ASSERT_FALSE(w2.has_value());
  EXPECT_NE(w2.error().Text().find("field type conflict"), std::string::npos) << w2.error().Text();
}

TEST_F(InfluxServerTest, OneClientServesManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto p = NewPoint("conc", {{"t", std::to_string(t)}}, {{"v", Json(i)}},
                          TimePoint(std::chrono::milliseconds(1000 * i + t)));
        if (!p || !cli_->Write(ctx_, {.Precision = "ms", .Database = db_, .Points = {*p}})) ++failures;
        auto r = cli_->Query(ctx_, {.Command = "SHOW MEASUREMENTS", .Database = db_});
        if (!r || !r->Err.empty()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = cli_->Query(ctx_, {.Command = "SELECT count(v) FROM conc", .Database = db_});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<Number>(r->Results.at(0).Series.at(0).Values.at(0).at(1)).text,
            std::to_string(kThreads * kRounds));
}

TEST(UDPClientTest, AddressesAreCheckedAtCreation) {
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:not-a-port", "[::1:5"}) {
    auto c = NewUDPClient({.Addr = bad});
    EXPECT_FALSE(c.has_value()) << bad;
  }
  auto c = NewUDPClient({.Addr = "127.0.0.1:" + std::to_string(ClosedPort())});
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*c)->Ping(Context::Background(), 10s).has_value());
  EXPECT_FALSE((*c)->Query(Context::Background(), {.Command = "SHOW DATABASES"}).has_value());
  ASSERT_TRUE((*c)->Close().has_value());
  auto p = NewPoint("m", {}, {{"v", Json(1)}}, std::nullopt);
  EXPECT_FALSE((*c)->Write(Context::Background(), {.Precision = "ms", .Points = {*p}}).has_value());
}

// Counts the points of `measurement` in the database "udp" until `want`
// arrived or the time is up; the listener writes in batches.
int64_t AwaitCount(Client& http, const std::string& measurement, const std::string& field, int64_t want) {
  int64_t count = -1;
  for (int i = 0; i < 100; ++i) {
    auto r = http.Query(Context::Background().WithTimeout(5s),
                        {.Command = "SELECT count(\"" + field + "\") FROM \"" + measurement + "\"", .Database = "udp"});
    if (r && !r->Results.empty() && !r->Results[0].Series.empty()) {
      count = *std::get<Number>(r->Results[0].Series[0].Values.at(0).at(1)).Int64();
      if (count >= want) return count;
    }
    std::this_thread::sleep_for(100ms);
  }
  return count;
}

TEST(UDPClientTest, BatchesTravelInSmallDatagramsAndArrive) {
  REQUIRE_SERVER(url, "STATUS_TEST_INFLUX_URL");
  REQUIRE_SERVER(udp_addr, "STATUS_TEST_INFLUX_UDP_ADDR");
  auto http = NewHTTPClient({.Addr = url});
  auto udp = NewUDPClient({.Addr = udp_addr});
  ASSERT_TRUE(http.has_value() && udp.has_value());
  // The listener creates its database on its first batch; make sure it is
  // there before querying it.
  ASSERT_TRUE((*http)->Query(Context::Background(), {.Command = "CREATE DATABASE udp"}).has_value());

  const std::string m = UniqueName("udptest");
  BatchPoints bp{.Precision = "ms", .Database = "ignored", .RetentionPolicy = "autogen"};
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 300; ++i) {
    auto p = NewPoint(m, {{"id", "node-" + std::to_string(i % 7)}},
                      {{"v", Json(i)}, {"note", Json("point number " + std::to_string(i))}},
                      base + std::chrono::milliseconds(i));
    ASSERT_TRUE(p.has_value());
    bp.Points.push_back(*p);
  }
  // One point wider than a datagram: it travels split between its fields.
  Fields wide;
  for (int i = 0; i < 30; ++i) wide["w" + std::to_string(i)] = Json(std::string(30, 'a' + i % 26));
  auto wp = NewPoint(m + "_wide", {}, wide, base);
  ASSERT_TRUE(wp.has_value());
  bp.Points.push_back(*wp);
  ASSERT_TRUE((*udp)->Write(Context::Background(), bp).has_value());

  EXPECT_EQ(AwaitCount(**http, m, "v", 300), 300);
  auto r = (*http)->Query(Context::Background(), {.Command = "SELECT * FROM \"" + m + "_wide\"", .Database = "udp"});
  ASSERT_TRUE(r.has_value());
  for (int i = 0; i < 50 && (r->Results.empty() || r->Results[0].Series.empty()); ++i) {
    std::this_thread::sleep_for(100ms);
    r = (*http)->Query(Context::Background(), {.Command = "SELECT * FROM \"" + m + "_wide\"", .Database = "udp"});
    ASSERT_TRUE(r.has_value());
  }
  ASSERT_FALSE(r->Results.empty());
  ASSERT_EQ(r->Results[0].Series.size(), 1u);
  // All 30 fields merged into one point, stamped with the millisecond.
  EXPECT_EQ(r->Results[0].Series[0].Columns.size(), 31u);
  ASSERT_EQ(r->Results[0].Series[0].Values.size(), 1u);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base.time_since_epoch()).count();
  auto q = (*http)->Query(Context::Background(),
                          {.Command = "SELECT w0 FROM \"" + m + "_wide\"", .Database = "udp", .Precision = "ms"});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(std::get<Number>(q->Results.at(0).Series.at(0).Values.at(0).at(0)).text, std::to_string(ms));
}

}  // namespace
}  // namespace service::init::influxdb
