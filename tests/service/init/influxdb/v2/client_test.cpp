// The InfluxDB 2.x client against the stack's InfluxDB 2.x. What a real
// server cannot show (the bytes a write puts on the wire) is checked with a
// recording HTTP server, and hanging servers with a silent port.
#include "service/init/influxdb/v2/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "service/init/influxdb/client.h"
#include "service/init/influxdb/v2/influxdb.h"
#include "testing/env.h"
#include "testing/http_server.h"
#include "testing/proxy.h"

namespace service::init::influxdb::v2 {
namespace {

using namespace std::chrono_literals;
using context::Context;

// Builds 2.x clients from configuration or options, writes line protocol or points through them,
// and checks both what arrives and what the returned errors say. Tests against the real server
// write over the v2 API and read back through the InfluxQL query client, so the two ends share no
// code path for timestamps. Other tests point the client at a closed port, a recording server or a
// port that does not answer. The random number below goes into measurement names, so rows left in
// the bucket by an earlier run do not disturb the exact row comparisons.
const unsigned kRun = std::random_device{}() % 1000000;

// Makes a fresh context per call, so each request has its own 10 s instead of sharing one budget
// over a whole test.
Context Ctx() { return Context::Background().WithTimeout(10s); }

// The org and bucket address writes over the v2 API, while db is the database name under which
// InfluxQL reads the same data. The token serves both directions.
struct Server {
  std::string url, org, bucket, db, token;
};

// The stack's InfluxDB 2.x, or empty when it is not running (the test then
// skips).
std::optional<Server> Stack() {
  std::string url = testing_env::RequireServer("STATUS_TEST_INFLUX2_URL");
  if (url.empty()) return std::nullopt;
  return Server{url, testing_env::Get("STATUS_TEST_INFLUX2_ORG"), testing_env::Get("STATUS_TEST_INFLUX2_BUCKET"),
                testing_env::Get("STATUS_TEST_INFLUX2_DB"), testing_env::Get("STATUS_TEST_INFLUX2_TOKEN")};
}

// The rows of `measurement` as the server's InfluxQL endpoint answers them
// (time in RFC 3339, then the field "v"), read through the mapped database.
std::vector<std::pair<std::string, std::string>> Rows(const Server& s, const std::string& measurement) {
  // The query client is given the token as a ready-made Authorization header with the "Token"
  // scheme, the same form the recording test expects from the v2 client.
  auto q = influxdb::NewHTTPClient({.Addr = s.url, .Headers = {{"Authorization", "Token " + s.token}}});
  EXPECT_TRUE(q.has_value());
  // ASSERT macros need a void function, so this helper records the failure and returns early by
  // hand before the result is dereferenced.
  if (!q) return {};
  auto resp = (*q)->Query(Ctx(), {.Command = "SELECT \"v\" FROM \"" + measurement + "\"", .Database = s.db});
  EXPECT_TRUE(resp.has_value()) << resp.error().Text();
  std::vector<std::pair<std::string, std::string>> rows;
  if (!resp) return rows;
  // A request that succeeds can still carry an error in its body, for the whole response or for
  // one statement, so both places are checked.
  EXPECT_EQ(resp->Err, "");
  for (const auto& r : resp->Results) {
    EXPECT_EQ(r.Err, "");
    // Values are kept as the number's text, so "2.5" is compared without a detour through floating
    // point. std::get throws if a column has another kind, which also fails the test.
    for (const auto& series : r.Series)
      for (const auto& row : series.Values)
        rows.emplace_back(std::get<std::string>(row.at(0)), std::get<influxdb::Number>(row.at(1)).text);
  }
  return rows;
}

// Keeps the client of the returned pair and drops the clean-up function uncalled. A test that
// needs the clean-up calls NewInfluxDB itself.
std::shared_ptr<Client> Built(config::Influx2 cfg) {
  auto built = NewInfluxDB(cfg);
  EXPECT_TRUE(built.has_value());
  return built->first;
}

// Goes through three stages: the defaults of a nearly empty configuration, the behaviour after
// clean-up, and a configuration with its optional settings filled in.
TEST(NewInfluxDBTest, CreatesTheClientWithoutContactAndAppliesTheSettings) {
  // Nothing listens there: creation still succeeds, only a request fails.
  config::Influx2 cfg;
  // The trailing slash is deliberate: ServerURL must give the address without it, or the joined
  // path would read "//ping".
  cfg.Addr = "http://127.0.0.1:" + std::to_string(testing_env::ClosedPort()) + "/";
  cfg.Token = "s3cret-token";
  auto built = NewInfluxDB(cfg);
  ASSERT_TRUE(built.has_value());
  auto [cli, cleanup] = std::move(*built);
  EXPECT_EQ(cli->ServerURL(), cfg.Addr.substr(0, cfg.Addr.size() - 1));
  EXPECT_EQ(cli->options().HTTPRequestTimeout, 20s);
  EXPECT_FALSE(cli->options().Write.UseGZip);
  EXPECT_EQ(cli->options().Write.MaxRetries, 5u);
  EXPECT_EQ(cli->options().Write.Precision, "ns");
  EXPECT_EQ(cli->options().LogLevel, 1u);
  ASSERT_TRUE(cli->options().HTTP);
  // With no Timeout configured the request limit is 20 s but the HTTP client's own setting stays
  // empty. Further down, a Timeout of 7 shows up in both.
  EXPECT_FALSE(cli->options().HTTP->settings().Timeout.has_value());
  auto refused = cli->Ping(Ctx());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("GET \"" + cli->ServerURL() + "/ping\": ")) << refused.error().Text();

  cleanup();
  EXPECT_TRUE(cli->Closed());
  // Both calls run while the list is built, which is after the clean-up. Their errors must name
  // the closed client and must not show the token.
  for (auto st : {cli->Ping(Ctx()), cli->WriteRecord(Ctx(), "o", "b", {"m v=1"})}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Text().ends_with("client is closed")) << st.error().Text();
    EXPECT_EQ(st.error().Text().find("s3cret"), std::string::npos);
  }

  cfg.Timeout = 7;
  cfg.UseGZip = true;
  cfg.LogLevel = 3;
  // An explicit 0 has to survive as "no retries" and not be taken for an unset value, which would
  // give the default of 5 checked above.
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

TEST(ClientTest, PingsTheServer) {
  auto s = Stack();
  // An empty optional means there is no server to talk to, so the test body ends here.
  if (!s) return;
  // The ping endpoint needs no token; a wrong one does not matter to it.
  for (const std::string& token : {s->token, std::string("wrong")}) {
    auto cli = Built({.Addr = s->url, .Token = token});
    auto st = cli->Ping(Ctx());
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
}

// Each case writes one point with sub-second digits into a measurement of
// its own and reads it back through InfluxQL: the timestamp sent in the
// precision's unit must come back as the same instant, truncated to it.
TEST(ClientTest, WritesLinesInTheirPrecisionPlainAndCompressed) {
  auto s = Stack();
  if (!s) return;
  // The instant is 2026-01-09T00:01:00.123456789Z, with a different digit in each sub-second place
  // so that a wrong unit or a rounding shows. Building the time point from nanoseconds compiles
  // only where system_clock ticks that finely, as in libstdc++.
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1767916860123456789LL));
  struct Case {
    std::string precision;
    bool gzip;
    std::string time;  // as the server gives it back
  };
  // The timestamp sent shrinks with the unit: for "ms" it is 1767916860123, for "s" 1767916860.
  // Digits below the unit are cut, not rounded. Only "ns" runs both plain and compressed.
  const std::vector<Case> cases = {
      {"ns", false, "2026-01-09T00:01:00.123456789Z"}, {"us", true, "2026-01-09T00:01:00.123456Z"},
      {"ms", false, "2026-01-09T00:01:00.123Z"},       {"s", true, "2026-01-09T00:01:00Z"},
      {"ns", true, "2026-01-09T00:01:00.123456789Z"},
  };
  // The counter gives each case its own measurement. Sharing one would let rows of earlier cases
  // appear in later reads.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.precision + (c.gzip ? " gzip" : " plain"));
    const std::string m = "v2write" + std::to_string(kRun) + "_" + std::to_string(n++);
    auto cli = NewClientWithOptions(s->url, s->token, DefaultOptions().SetPrecision(c.precision).SetUseGZip(c.gzip));
    auto p = influxdb::NewPoint(m, {{"id", "a"}}, {{"v", util::json::Value(2.5)}}, at);
    ASSERT_TRUE(p.has_value());
    auto st = cli->WritePoint(Ctx(), s->org, s->bucket, {*p});
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // The read follows at once, without waiting or retrying, so it relies on the point being
    // visible when WritePoint returns.
    EXPECT_EQ(Rows(*s, m), (std::vector<std::pair<std::string, std::string>>{{c.time, "2.5"}}));
    cli->Close();
  }
  // Several lines in one request, and an empty list that sends nothing.
  const std::string m = "v2lines" + std::to_string(kRun);
  auto cli = Built({.Addr = s->url, .Token = s->token});
  // The timestamps are whole seconds in nanoseconds, the default precision. The third line has a
  // tag and so belongs to another series, but the query has no GROUP BY, and InfluxQL merges the
  // series into one in time order.
  ASSERT_TRUE(cli->WriteRecord(
      Ctx(), s->org, s->bucket,
      {m + " v=1 1767916800000000000", m + " v=2 1767916801000000000", m + ",id=b v=3 1767916802000000000"}));
  EXPECT_EQ(Rows(*s, m),
            (std::vector<std::pair<std::string, std::string>>{
                {"2026-01-09T00:00:00Z", "1"}, {"2026-01-09T00:00:01Z", "2"}, {"2026-01-09T00:00:02Z", "3"}}));
  EXPECT_TRUE(cli->WriteRecord(Ctx(), s->org, "no-such-bucket", {}).has_value()) << "an empty write asks nobody";
}

// Checks the shape of a refusal: method and full URL first, then the status, the server's error
// code and its message.
TEST(ClientTest, RefusedWritesCarryTheServersAnswer) {
  auto s = Stack();
  if (!s) return;
  const std::string line = "v2refused" + std::to_string(kRun) + " v=1";
  struct Case {
    const char* name;
    std::string token, bucket, line, error;  // the end of the error text
  };
  const std::vector<Case> cases = {
      {"wrong token", "wrong-token", s->bucket, line, ": 401 unauthorized: unauthorized access"},
      {"no token", "", s->bucket, line, ": 401 unauthorized: unauthorized access"},
      {"unknown bucket", s->token, "no-such-bucket", line, ": 404 not found: bucket \"no-such-bucket\" not found"},
      {"bad line", s->token, s->bucket, "v2refused v=", ": 400 invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = Built({.Addr = s->url, .Token = c.token});
    auto st = cli->WriteRecord(Ctx(), s->org, c.bucket, {c.line});
    ASSERT_FALSE(st.has_value());
    const std::string& text = st.error().Text();
    // The org and bucket are put in unescaped, so this comparison holds only for names that need
    // no escaping in a query string.
    EXPECT_TRUE(text.starts_with("POST \"" + s->url + "/api/v2/write?org=" + s->org + "&bucket=" + c.bucket +
                                 "&precision=ns\": "))
        << text;
    // The name is a C string, so it is wrapped before comparing; a bare == would compare pointers.
    // The parse error ends in details of the line, hence the search instead of a match at the end.
    if (std::string(c.name) == "bad line") {
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.ends_with(c.error)) << text;
    }
    // Searching for an empty string finds it at position 0, so the "no token" case would fail this
    // check without the guard.
    if (!c.token.empty()) {
      EXPECT_EQ(text.find(c.token), std::string::npos) << "the token shows in " << text;
    }
  }
  // An unknown precision is refused before anything is sent.
  auto cli = NewClientWithOptions(s->url, s->token, DefaultOptions().SetPrecision("m"));
  // The options accept "m" without complaint; the refusal comes with the write.
  auto st = cli->WriteRecord(Ctx(), s->org, s->bucket, {line});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().ends_with("unknown precision \"m\"")) << st.error().Text();
}

// What goes on the wire: the token header, the query and, with UseGZip, a
// gzip body (the recorder decompresses it and keeps the header).
TEST(ClientTest, WritesSendTheTokenAndCompressWhenAsked) {
  httplib::Server server;
  std::mutex mu;
  // Filled by the server's threads under the mutex. The comparison at the end takes no lock
  // because the server thread has been joined by then.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> seen;  // auth, encoding, query, body
  server.Post("/api/v2/write", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The parameters arrive here decoded. If the client did not escape "b&c", the query would
    // split at the ampersand and the bucket would read "b".
    std::string query = "org=" + req.get_param_value("org") + "&bucket=" + req.get_param_value("bucket") +
                        "&precision=" + req.get_param_value("precision");
    seen.emplace_back(req.get_header_value("Authorization"), req.get_header_value("Content-Encoding"), query, req.body);
    res.status = 204;
  });
  // Binding before the serving thread starts fixes the free port, so the URL can be built without
  // waiting for the server.
  const int port = server.bind_to_any_port("127.0.0.1");
  auto thread = testing_env::ServeAfterBind(server);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (bool gzip : {false, true}) {
    config::Influx2 cfg{.Addr = url, .Token = "tok"};
    cfg.UseGZip = gzip;
    auto cli = Built(cfg);
    ASSERT_TRUE(cli->WriteRecord(Ctx(), "my org", "b&c", {"m v=1", "m v=2"}));
  }
  // Stop first, then join: the thread ends only once the server stops listening.
  server.stop();
  thread.join();
  using Seen = std::tuple<std::string, std::string, std::string, std::string>;
  // Both requests must give the same body once decompressed, with a newline after each line
  // including the last.
  EXPECT_EQ(seen, (std::vector<Seen>{{"Token tok", "", "org=my org&bucket=b&c&precision=ns", "m v=1\nm v=2\n"},
                                     {"Token tok", "gzip", "org=my org&bucket=b&c&precision=ns", "m v=1\nm v=2\n"}}));
}

TEST(ClientTest, TheRequestTimeOutAndTheCallersDeadlineBoundRequests) {
  testing_env::SilentPort silent;
  config::Influx2 cfg{.Addr = "http://" + silent.Addr(), .Token = "tok"};
  // The contexts in the loop carry no deadline, so this 1 s setting is what can end the calls. The
  // limit of 1900 ms is below two full waits, so a retry after the timeout would show.
  cfg.Timeout = 1;
  auto cli = Built(cfg);
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto st = i == 0 ? cli->Ping(Context::Background()) : cli->WriteRecord(Context::Background(), "o", "b", {"m v=1"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), errors::Code::kDeadlineExceeded) << st.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
  }
  // Without a configured timeout the request limit is back at 20 s, so an end within 1.5 s can
  // come only from the caller's 200 ms.
  cfg.Timeout.reset();
  auto plain = Built(cfg);
  const auto start = std::chrono::steady_clock::now();
  auto st = plain->WriteRecord(Context::Background().WithTimeout(200ms), "o", "b", {"m v=1"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), errors::Code::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace service::init::influxdb::v2
