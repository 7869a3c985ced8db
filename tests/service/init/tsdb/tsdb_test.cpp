/*
 * Drives the time-series facade from its configuration down to the wire: NewTSDB chooses and
 * builds a back end, and rows, queries and field listings then go through it. The other end is a
 * live InfluxDB, a slow local HTTP server or a closed port, depending on what a test has to show.
 * NewTSDB returns the back end together with a clean-up function that closes its clients, so
 * anything a test still wants from the server must come before that call. Tests built on the
 * fixture work in a database with a random name, which is created before the body and dropped
 * after it.
 */
#include "service/init/tsdb/tsdb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "service/init/influxdb/client.h"
#include "service/init/tsdb/influx.h"
#include "service/init/tsdb/influx2.h"
#include "service/init/tsdb/taos.h"
#include "service/logger/logger.h"
#include "testing/env.h"
#include "testing/http_server.h"

namespace service::init::tsdb {
namespace {

using namespace std::chrono_literals;
using context::Context;
using Json = util::json::Value;

// The generator is seeded once per process and moves on with each call, so one test run gets a new
// number each time. The suffix has up to nine digits and is not padded.
std::string UniqueName(const std::string& base) {
  static std::mt19937_64 rng{std::random_device{}()};
  return base + "_" + std::to_string(rng() % 1000000000);
}

using testing_env::ClosedPort;

// Milliseconds since the epoch: Ms(1000) is one second after it, which is written to the server as
// 1000000000 nanoseconds.
std::chrono::system_clock::time_point Ms(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(NewTSDBTest, BackEndIsChosenByTypeInAnyCase) {
  // Neither back end contacts its server when built: the addresses lead nowhere.
  const std::string dead = "127.0.0.1:" + std::to_string(ClosedPort());
  for (const char* t : {"taos", "Taos", "TAOS"}) {
    config::TSDB cfg;
    cfg.DBType = t;
    cfg.Taos = {.Addr = "root:pw@http(" + dead + ")/", .MaxConn = 3};
    auto r = NewTSDB(cfg);
    ASSERT_TRUE(r.has_value()) << t << ": " << r.error().Text();
    // The cast yields null for any other back end, so the checks prove which class was built and
    // not only that building worked.
    auto* taos = dynamic_cast<Taos*>(r->first.get());
    ASSERT_NE(taos, nullptr) << t;
    EXPECT_EQ(taos->MaxConn(), 3);
    r->second();
  }
  for (const char* t : {"influx2", "INFLUX2", "Influx2"}) {
    config::TSDB cfg;
    cfg.DBType = t;
    cfg.Influx2.Addr = "http://" + dead;
    auto r = NewTSDB(cfg);
    ASSERT_TRUE(r.has_value()) << t << ": " << r.error().Text();
    ASSERT_NE(dynamic_cast<Influx2*>(r->first.get()), nullptr) << t;
    r->second();
  }
  // Asked for only here, because building the InfluxDB 1.x back end pings its server. The two
  // loops above need no server and run first.
  REQUIRE_SERVER(url, "STATUS_TEST_INFLUX_URL");
  // Any type text that names neither of the other back ends, the empty one included, ends up at
  // Influx.
  for (const char* t : {"", "influx", "INFLUX", "influxdb", "anything"}) {
    config::TSDB cfg;
    cfg.DBType = t;
    cfg.Influx.Addr = url;
    auto r = NewTSDB(cfg);
    ASSERT_TRUE(r.has_value()) << t << ": " << r.error().Text();
    auto [db, cleanup] = std::move(*r);
    auto* influx = dynamic_cast<Influx*>(db.get());
    ASSERT_NE(influx, nullptr) << t;
    // No retention policy is configured, so this is the default that the back end fills in.
    EXPECT_EQ(influx->RetentionPolicy(), "autogen");
    EXPECT_TRUE(db->Query(Context::Background().WithTimeout(10s), "", "SHOW DATABASES").has_value());
    cleanup();
    // After the clean-up the clients are closed.
    auto closed = db->Query(Context::Background(), "", "SHOW DATABASES");
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().Text().ends_with("client is closed")) << closed.error().Text();
  }
}

TEST(NewTSDBTest, ConstructionFailuresCarryTheirContext) {
  REQUIRE_SERVER(url, "STATUS_TEST_INFLUX_URL");
  REQUIRE_SERVER(udp, "STATUS_TEST_INFLUX_UDP_ADDR");
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string protocol, addr, http_addr, prefix;
  };
  // The cases follow the steps of construction. An address without a scheme or with a foreign one
  // fails when the HTTP client is made, a UDP address without a port or with an unknown one fails
  // when the UDP client is made, and a well-formed address with no listener fails at the ping.
  // With UDP the ping goes to HttpAddr, so that client has a message of its own.
  const std::vector<Case> cases = {
      {"", "127.0.0.1:8086", "", "创建Influx客户端错误: "},
      {"http", "ftp://127.0.0.1", "", "创建Influx客户端错误: "},
      {"udp", udp, "127.0.0.1:8086", "创建Influx http 客户端错误: "},
      {"UDP", "127.0.0.1", url, "创建Influx udp客户端错误: "},
      {"Udp", "127.0.0.1:no-such-port", url, "创建Influx udp客户端错误: "},
      {"", dead, "", "Influx客户端Ping错误: "},
      {"udp", udp, dead, "Influx的http客户端Ping错误: "},
  };
  for (const auto& c : cases) {
    config::TSDB cfg;
    cfg.Influx.Protocol = c.protocol;
    cfg.Influx.Addr = c.addr;
    cfg.Influx.HttpAddr = c.http_addr;
    auto start = std::chrono::steady_clock::now();
    auto r = NewTSDB(cfg);
    ASSERT_FALSE(r.has_value()) << c.prefix;
    EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << r.error().Text();
    // The text must be longer than the prefix, which shows that the underlying cause was appended.
    EXPECT_GT(r.error().Text().size(), c.prefix.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// A slow stand-in: pings at once, answers queries after 1.5 seconds.
class SlowServer {
 public:
  SlowServer() {
    // NewTSDB pings before it returns, so this route must answer without delay or construction
    // itself would run into the time-out.
    server_.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Post("/query", [](const httplib::Request&, httplib::Response& res) {
      // Longer than the one-second time-out that the test configures, so a client that applies it
      // fails and a client that ignores it gets the answer.
      std::this_thread::sleep_for(1500ms);
      res.set_content(R"({"results":[{"statement_id":0}]})", "application/json");
    });
    // Binding comes before the serving thread starts, so the port is known and URL() is usable as
    // soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing_env::ServeAfterBind(server_);
  }
  // Stopping makes the serving loop return, and only then can the join finish. Without the join,
  // destroying a running std::thread would end the process.
  ~SlowServer() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(NewTSDBTest, TimeoutAppliesToHTTPModeOnly) {
  REQUIRE_SERVER(udp, "STATUS_TEST_INFLUX_UDP_ADDR");
  SlowServer slow;
  config::TSDB http_cfg;
  http_cfg.Influx.Addr = slow.URL();
  http_cfg.Influx.Timeout = 1;
  auto http = NewTSDB(http_cfg);
  ASSERT_TRUE(http.has_value()) << http.error().Text();
  // The context has no deadline, so the failure after one second can come only from the configured
  // time-out.
  auto timed_out = http->first->Query(Context::Background(), "db", "SHOW DATABASES");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().code(), errors::Code::kDeadlineExceeded);
  http->second();

  // The same time-out of one second, but now in UDP mode, where queries use the separate HTTP
  // client. That client does not take the setting over, so the answer after 1.5 seconds still
  // arrives.
  config::TSDB udp_cfg;
  udp_cfg.Influx.Protocol = "uDp";
  udp_cfg.Influx.Addr = udp;
  udp_cfg.Influx.HttpAddr = slow.URL();
  udp_cfg.Influx.Timeout = 1;
  auto via_udp = NewTSDB(udp_cfg);
  ASSERT_TRUE(via_udp.has_value()) << via_udp.error().Text();
  auto answered = via_udp->first->Query(Context::Background(), "db", "SHOW DATABASES");
  EXPECT_TRUE(answered.has_value()) << answered.error().Text();
  // The caller's deadline still bounds the query.
  auto bounded = via_udp->first->Query(Context::Background().WithTimeout(200ms), "db", "SHOW DATABASES");
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().code(), errors::Code::kDeadlineExceeded);
  via_udp->second();
}

// Collects log lines.
class Capture : public logger::Writer {
 public:
  // Takes the lock because log lines can come from several threads; readers of text take the same
  // one. The line is appended as it comes, with nothing added.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

// Gives each test a back end and an empty database of its own. GoogleTest makes a new fixture
// object per test, so no member carries over to the next one.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(url, "STATUS_TEST_INFLUX_URL");
    url_ = url;
    config::TSDB cfg;
    cfg.Influx.Addr = url;
    auto built = NewTSDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    db_ = built->first;
    cleanup_ = built->second;
    name_ = UniqueName("facadetest");
    // Sent with an empty database name, as the database does not exist until this statement has
    // run.
    ASSERT_TRUE(db_->Query(ctx_, "", "CREATE DATABASE \"" + name_ + "\"").has_value());
  }
  // Also runs when SetUp failed or skipped, hence the two checks. The drop must come before the
  // clean-up, which closes the client that carries it.
  void TearDown() override {
    if (db_) (void)db_->Query(ctx_, "", "DROP DATABASE \"" + name_ + "\"");
    if (cleanup_) cleanup_();
  }

  // Counts the points that have the field. The from text goes into the statement as written, so a
  // caller can pass a quoted policy and measurement. No series in the answer means no such points
  // and gives 0. In the single row, cell 0 is the time and cell 1 the count.
  int64_t Count(const std::string& from, const std::string& field) {
    auto r = db_->Query(ctx_, name_, "SELECT count(\"" + field + "\") FROM " + from);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    if (!r || r->empty() || (*r)[0].Series.empty()) return 0;
    return *std::get<Number>((*r)[0].Series[0].Values.at(0).at(1)).Int64();
  }

  // The thirty seconds start when the fixture object is made and cover SetUp, the body and
  // TearDown together.
  Context ctx_ = Context::Background().WithTimeout(30s);
  std::string url_;
  std::shared_ptr<TSDB> db_;
  errors::CleanupFunc cleanup_;
  std::string name_;
};

TEST_F(FacadeTest, RowsWrittenComeBackAndFieldKeysAreListed) {
  std::vector<Row> rows = {
      {.TableName = "p1_m1",
       .Ts = Ms(1714552200000),
       .Tags = {{"id", "n1"}, {"record", "1"}},
       .Fields = {{"IA", Json(1.25)}, {"CC1", Json(3)}, {"note", Json("ok")}, {"on", Json(true)}}},
      {.TableName = "p1_m1",
       .Ts = Ms(1714552260000),
       .Tags = {{"id", "n1"}, {"record", "1"}},
       .Fields = {{"IA", Json(2.5)}, {"CC1", Json(4)}}},
  };
  ASSERT_TRUE(db_->Write(ctx_, name_, rows).has_value());

  // Both rows, at 08:30 and 08:31, lie in the one ten-minute window of this range, since the end
  // at 08:40 is excluded. The larger of 1.25 and 2.5 is therefore the only value.
  auto r = db_->Query(ctx_, name_,
                      "SELECT max(\"IA\") AS \"val\" FROM \"p1_m1\" WHERE time >= 1714552200000000000 and time < "
                      "1714552800000000000 GROUP BY time(10m),id,record FILL(0)");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ((*r)[0].Series.size(), 1u);
  const Series& s = (*r)[0].Series[0];
  EXPECT_EQ(s.Tags, (std::map<std::string, std::string>{{"id", "n1"}, {"record", "1"}}));
  EXPECT_EQ(s.Columns, (std::vector<std::string>{"time", "val"}));
  ASSERT_EQ(s.Values.size(), 1u);
  EXPECT_EQ(std::get<std::string>(s.Values[0][0]), "2024-05-01T08:30:00Z");
  EXPECT_EQ(std::get<Number>(s.Values[0][1]).text, "2.5");

  auto fields = db_->QueryField(ctx_, name_, "p1_m1");
  ASSERT_TRUE(fields.has_value()) << fields.error().Text();
  // The stored type follows the kind of the JSON value: 3 is written as an integer and 1.25 as a
  // float. The second row has no note or on field, and both are still listed.
  EXPECT_EQ(*fields, (std::map<std::string, std::vector<std::string>>{
                         {"CC1", {"integer"}}, {"IA", {"float"}}, {"note", {"string"}}, {"on", {"boolean"}}}));
  // An unknown table is not an error; it gives an empty map.
  auto none = db_->QueryField(ctx_, name_, "no_such_table");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(FacadeTest, TableNamesCannotChangeTheFieldKeyStatement) {
  ASSERT_TRUE(db_->Write(ctx_, name_, {{.TableName = "we\"ird\\name", .Ts = Ms(1000), .Fields = {{"v", Json(1)}}}})
                  .has_value());
  auto odd = db_->QueryField(ctx_, name_, "we\"ird\\name");
  ASSERT_TRUE(odd.has_value()) << odd.error().Text();
  EXPECT_EQ(*odd, (std::map<std::string, std::vector<std::string>>{{"v", {"integer"}}}));

  // A name that tries to close the identifier and add a statement stays one
  // (unknown) measurement name.
  const std::string attack = "x\"; DROP DATABASE \"" + name_;
  auto r = db_->QueryField(ctx_, name_, attack);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(db_->QueryField(ctx_, name_, "x\nSHOW DATABASES").has_value());
  // Looks for the database in the server's own list, since an empty answer above does not show on
  // its own that nothing was dropped.
  auto dbs = db_->Query(ctx_, "", "SHOW DATABASES");
  ASSERT_TRUE(dbs.has_value());
  bool found = false;
  for (const auto& row : (*dbs)[0].Series.at(0).Values) found |= std::get<std::string>(row.at(0)) == name_;
  EXPECT_TRUE(found) << "the database was dropped";

  EXPECT_EQ(QuoteIdent("autogen"), "\"autogen\"");
  // The quote gets a backslash, the backslash is doubled, and the line break becomes a backslash
  // and the letter n, so the identifier stays on one line.
  EXPECT_EQ(QuoteIdent("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

TEST_F(FacadeTest, ServerErrorTextsAreReturnedExactly) {
  // A client below the facade supplies the server's own wording, so the test does not depend on
  // the text of one server release.
  auto raw = influxdb::NewHTTPClient({.Addr = url_});
  ASSERT_TRUE(raw.has_value());
  // Response-level: the statement does not parse.
  auto expected = (*raw)->Query(ctx_, {.Command = "SELECT FROM", .Database = name_});
  ASSERT_TRUE(expected.has_value());
  ASSERT_FALSE(expected->Err.empty());
  auto whole = db_->Query(ctx_, name_, "SELECT FROM");
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().Text(), expected->Err);

  // Statement-level: the first failing statement's text, no results.
  auto missing = db_->Query(ctx_, name_ + "_missing", "SELECT * FROM m");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "database not found: " + name_ + "_missing");
  // The first statement succeeds and the second names an unknown policy. The facade then fails the
  // whole query with the second statement's text and gives up the first one's result.
  auto second = db_->Query(ctx_, name_, "SHOW MEASUREMENTS; SHOW FIELD KEYS FROM \"nope\".\"m\"");
  ASSERT_FALSE(second.has_value());
  auto direct =
      (*raw)->Query(ctx_, {.Command = "SHOW MEASUREMENTS; SHOW FIELD KEYS FROM \"nope\".\"m\"", .Database = name_});
  ASSERT_TRUE(direct.has_value());
  ASSERT_EQ(direct->Results.size(), 2u);
  EXPECT_TRUE(direct->Results[0].Err.empty());
  EXPECT_EQ(second.error().Text(), direct->Results[1].Err);

  // A failing QueryField reports the same way.
  auto fields = db_->QueryField(ctx_, name_ + "_missing", "m");
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().Text(), "database not found: " + name_ + "_missing");
}

// Writes down what a visitor is handed.
class Recorder final : public RowVisitor {
 public:
  bool Series(const SeriesHead& h) override {
    std::string line = std::to_string(h.StatementId) + " " + std::string(h.Name);
    for (const auto& [k, v] : h.Tags) line += " " + k + "=" + v;
    for (const auto& c : h.Columns) line += " " + c;
    log.push_back(line);
    return true;
  }
  // Each cell is noted with the number of its kind, a T for a true boolean, and its text. Cells
  // with the same text but different kinds therefore give different lines.
  void Row(std::span<const CellView> cells) override {
    std::string line;
    for (const auto& c : cells)
      line += " " + std::to_string(static_cast<int>(c.kind)) + (c.boolean ? "T" : "") + std::string(c.text);
    log.push_back(line);
  }
  std::vector<std::string> log;
};

// On the store, QueryRows hands over what Query returns (what the facade's
// default QueryRows walks), and fails with the same texts.
TEST_F(FacadeTest, QueryRowsHandsOverWhatQueryReturns) {
  std::vector<Row> rows;
  // The counters i % 7 and i % 2 combine into 14 tag sets. Times are 61 seconds apart, so the last
  // row lies 18239 seconds after the first, within the range queried below. The notes hold a quote
  // and a non-ASCII letter, so both readers must decode strings the same way.
  for (int i = 0; i < 300; ++i)
    rows.push_back(
        {.TableName = "p_m",
         .Ts = Ms(1714552200000 + i * 61000),
         .Tags = {{"id", "n" + std::to_string(i % 7)}, {"record", std::to_string(i % 2)}},
         .Fields = {{"IA", Json(i * 0.25)}, {"note", Json(i % 3 ? "a\"b" : "é")}, {"on", Json(i % 2 == 0)}}});
  ASSERT_TRUE(db_->Write(ctx_, name_, rows).has_value());
  const std::vector<std::string> statements = {
      "SELECT max(\"IA\") AS \"val\" FROM \"p_m\" WHERE time > 1714552200000000000 and time < 1714572200000000000 "
      "GROUP BY time(10m),id,record FILL(0)",
      "SELECT * FROM \"p_m\"",
      "SHOW MEASUREMENTS; SELECT count(\"IA\") FROM \"p_m\"",
      "SELECT max(\"note\") FROM \"p_m\"",
      "SELECT FROM",
      "SHOW MEASUREMENTS; SHOW FIELD KEYS FROM \"nope\".\"m\"",
  };
  for (const auto& q : statements) {
    SCOPED_TRACE(q);
    Recorder want, got;
    // The qualified name bypasses the virtual call and runs the base class's version, which serves
    // as the reference. The next line runs the back end's own.
    auto whole = db_->TSDB::QueryRows(ctx_, name_, q, want);
    auto read = db_->QueryRows(ctx_, name_, q, got);
    ASSERT_EQ(read.has_value(), whole.has_value()) << (read ? "" : read.error().Text());
    // When the reference fails, only the error texts are compared and the rows noted so far are
    // left out.
    if (!whole) {
      EXPECT_EQ(read.error().Text(), whole.error().Text());
      continue;
    }
    // Two empty logs would be equal too, so this makes sure that there was something to compare.
    EXPECT_FALSE(want.log.empty());
    EXPECT_EQ(got.log, want.log);
  }
  // A missing database fails both ways alike.
  Recorder r;
  auto missing = db_->QueryRows(ctx_, name_ + "_missing", "SELECT * FROM m", r);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "database not found: " + name_ + "_missing");
}

TEST_F(FacadeTest, AnInvalidRowStopsTheWholeWrite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first row stays valid throughout, and the second is made invalid in three ways: a value
  // that is not a number, an empty field name, and no fields at all. Each write must be refused as
  // a whole, so the count stays at 0.
  std::vector<Row> rows = {
      {.TableName = "m", .Ts = Ms(1000), .Fields = {{"v", Json(1)}}},
      {.TableName = "m", .Ts = Ms(2000), .Fields = {{"v", Json(nan)}}},
  };
  auto w = db_->Write(ctx_, name_, rows);
  ASSERT_FALSE(w.has_value());
  rows[1].Fields = {{"", Json(1)}};
  EXPECT_FALSE(db_->Write(ctx_, name_, rows).has_value());
  rows[1].Fields.clear();
  EXPECT_FALSE(db_->Write(ctx_, name_, rows).has_value());
  EXPECT_EQ(Count("m", "v"), 0);

  // With the bad row removed the same first row is stored, which shows that it was the second row
  // that held it back.
  rows.pop_back();
  ASSERT_TRUE(db_->Write(ctx_, name_, rows).has_value());
  EXPECT_EQ(Count("m", "v"), 1);
}

TEST_F(FacadeTest, FailedWriteLogsItsPointsAtDebugLevel) {
  auto capture = std::make_shared<Capture>();
  // Output and level belong to the whole process. They are saved here and put back before the
  // first assertion, so a failing check cannot leave the logger changed for later tests.
  auto old_output = logger::Output();
  auto old_level = logger::GetLevel();
  logger::SetOutput(capture);
  logger::SetLevel(static_cast<uint32_t>(logger::Level::kInfo));
  std::vector<Row> rows = {{.TableName = "m", .Ts = Ms(1000), .Tags = {{"id", "n1"}}, .Fields = {{"v", Json(1)}}}};
  auto quiet = db_->Write(ctx_, name_ + "_missing", rows);
  logger::SetLevel(static_cast<uint32_t>(logger::Level::kDebug));
  auto logged = db_->Write(ctx_, name_ + "_missing", rows);
  logger::SetLevel(old_level);
  logger::SetOutput(old_output);

  ASSERT_FALSE(quiet.has_value());
  ASSERT_FALSE(logged.has_value());
  EXPECT_EQ(logged.error().Text(), "database not found: \"" + name_ + "_missing\"");
  std::lock_guard lock(capture->mu);
  // Both writes fail, but one line break in total means that only the write at debug level logged
  // its points.
  EXPECT_EQ(std::count(capture->text.begin(), capture->text.end(), '\n'), 1) << capture->text;
  // The point is logged in line protocol: the integer 1 becomes 1i, and Ms(1000) becomes
  // 1000000000 nanoseconds.
  EXPECT_NE(capture->text.find("时序存储数据: [m,id=n1 v=1i 1000000000]"), std::string::npos) << capture->text;
}

TEST_F(FacadeTest, RetentionPolicyOfTheSettingsIsUsed) {
  // Created without being made the default, so autogen remains the default policy and the two can
  // be told apart below.
  ASSERT_TRUE(
      db_->Query(ctx_, name_, "CREATE RETENTION POLICY \"short\" ON \"" + name_ + "\" DURATION 1000d REPLICATION 1")
          .has_value());
  config::TSDB cfg;
  cfg.Influx.Addr = url_;
  cfg.Influx.RetentionPolicy = "short";
  auto built = NewTSDB(cfg);
  ASSERT_TRUE(built.has_value());
  auto [db, cleanup] = std::move(*built);
  // Uses the current time because InfluxDB refuses points older than the policy's duration, which
  // a fixed date would be sooner or later.
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(db->Write(ctx_, name_, {{.TableName = "m", .Ts = now, .Fields = {{"v", Json(1.5)}}}}).has_value());
  EXPECT_EQ(Count("\"short\".\"m\"", "v"), 1);
  EXPECT_EQ(Count("\"autogen\".\"m\"", "v"), 0);
  auto fields = db->QueryField(ctx_, name_, "m");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (std::map<std::string, std::vector<std::string>>{{"v", {"float"}}}));
  // The default policy has no such measurement.
  auto in_autogen = db_->QueryField(ctx_, name_, "m");
  ASSERT_TRUE(in_autogen.has_value());
  EXPECT_TRUE(in_autogen->empty());
  cleanup();
}

TEST(InfluxTest, EmptyWriteAndQueryFilterContactNobody) {
  // Clients aimed at a closed port: any contact would fail.
  auto cli = influxdb::NewHTTPClient({.Addr = "http://127.0.0.1:" + std::to_string(ClosedPort())});
  ASSERT_TRUE(cli.has_value());
  Influx db(*cli, *cli, "");
  EXPECT_EQ(db.RetentionPolicy(), "autogen");
  EXPECT_TRUE(db.Write(Context::Background(), "any", {}).has_value());
  auto filtered = db.QueryFilter(Context::Background(), "any", {Json::object({{"a", 1}})});
  ASSERT_TRUE(filtered.has_value());
  EXPECT_TRUE(filtered->empty());
  // The counterpart to the calls above: a real query against the same port does fail, so their
  // success shows that they sent nothing.
  auto q = db.Query(Context::Background().WithTimeout(5s), "any", "SHOW DATABASES");
  EXPECT_FALSE(q.has_value());
}

TEST(InfluxTest, UDPModeWritesDatagramsAndQueriesOverHTTP) {
  REQUIRE_SERVER(url, "STATUS_TEST_INFLUX_URL");
  REQUIRE_SERVER(udp, "STATUS_TEST_INFLUX_UDP_ADDR");
  config::TSDB cfg;
  cfg.Influx.Protocol = "udp";
  cfg.Influx.Addr = udp;
  cfg.Influx.HttpAddr = url;
  auto built = NewTSDB(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto [db, cleanup] = std::move(*built);
  const Context ctx = Context::Background().WithTimeout(30s);
  // The name has to be the one the UDP listener writes to, as the datagrams carry no database. The
  // database is not dropped afterwards, so the measurement name is made unique instead.
  ASSERT_TRUE(db->Query(ctx, "", "CREATE DATABASE udp").has_value());

  const std::string m = UniqueName("facade_udp");
  std::vector<Row> rows;
  const auto base = std::chrono::system_clock::now() - std::chrono::minutes(5);
  // Every row has a time of its own. InfluxDB merges points with the same measurement, tags and
  // time, which would bring the count below 50.
  for (int i = 0; i < 50; ++i)
    rows.push_back({.TableName = m,
                    .Ts = base + std::chrono::seconds(i),
                    .Tags = {{"id", "n" + std::to_string(i % 3)}},
                    .Fields = {{"v", Json(i)}}});
  // The database argument does not steer UDP writes: the listener's own applies.
  ASSERT_TRUE(db->Write(ctx, "elsewhere", rows).has_value());

  int64_t count = 0;
  // A successful UDP write says only that the datagrams were sent, so the test asks until the
  // points show up. It makes at most 100 tries, 100 ms apart, which is about ten seconds plus the
  // time of the queries, and stops early once all 50 are there.
  for (int i = 0; i < 100 && count < 50; ++i) {
    auto r = db->Query(ctx, "udp", "SELECT count(\"v\") FROM \"" + m + "\"");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (!r->empty() && !(*r)[0].Series.empty()) count = *std::get<Number>((*r)[0].Series[0].Values[0][1]).Int64();
    if (count < 50) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(count, 50);
  auto fields = db->QueryField(ctx, "udp", m);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (std::map<std::string, std::vector<std::string>>{{"v", {"integer"}}}));
  cleanup();
}

}  // namespace
}  // namespace service::init::tsdb
