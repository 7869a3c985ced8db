// The InfluxDB 2.x back end against the stack's InfluxDB 2.x: its InfluxQL
// queries read the bucket that the stack maps to a database.
#include "service/init/tsdb/influx2.h"

#include <gtest/gtest.h>

#include <random>
#include <span>

#include "service/init/tsdb/tsdb.h"
#include "testing/env.h"
#include "testing/proxy.h"

namespace service::init::tsdb {
namespace {

using namespace std::chrono_literals;
using context::Context;
using influxdb::Cell;
using influxdb::Number;
using Json = util::json::Value;

// Drawn once when the test binary starts, in the range 0 to 999999, and added to the measurement
// names. Runs that share one bucket then seldom read each other's points.
const unsigned kRun = std::random_device{}() % 1000000;

// Each call makes a new context, so the ten seconds count from that call and are not shared by the
// whole test.
Context Ctx() { return Context::Background().WithTimeout(10s); }

class Influx2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testing_env::RequireServer("STATUS_TEST_INFLUX2_URL");
    // A skip in SetUp keeps the test body from running, so the bodies can rely on url_ being set.
    if (url_.empty()) GTEST_SKIP();
    org_ = testing_env::Get("STATUS_TEST_INFLUX2_ORG");
    bucket_ = testing_env::Get("STATUS_TEST_INFLUX2_BUCKET");
    db_ = testing_env::Get("STATUS_TEST_INFLUX2_DB");
    token_ = testing_env::Get("STATUS_TEST_INFLUX2_TOKEN");
  }

  struct Built {
    std::shared_ptr<TSDB> db;
    errors::CleanupFunc cleanup;
  };
  // Checks with EXPECT because a fatal assertion cannot be used in a function that returns a
  // value. If the build fails, the result holds a null db and an empty cleanup, so callers assert
  // on db before using either. An absent timeout is passed on as absent.
  Built Open(const std::string& addr, const std::string& token, std::optional<unsigned> timeout = std::nullopt) {
    config::TSDB cfg;
    cfg.DBType = "influx2";
    cfg.Influx2.Addr = addr;
    cfg.Influx2.Token = token;
    cfg.Influx2.Timeout = timeout;
    auto built = NewTSDB(cfg);
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    if (!built) return {};
    return {built->first, built->second};
  }

  // Writes through a v2 client of its own, since the facade's Write stores nothing on this back
  // end. A failed assertion in here leaves only this helper, not the calling test.
  void WriteLines(const std::vector<std::string>& lines) {
    auto cli = influxdb::v2::NewClientWithOptions(url_, token_, influxdb::v2::DefaultOptions());
    auto st = cli->WriteRecord(Ctx(), org_, bucket_, lines);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  std::string url_, org_, bucket_, db_, token_;
};

// The rows QueryRows hands over, as "tags|cell,cell" lines.
class Collect final : public RowVisitor {
 public:
  // The tags are kept until the next series begins, and Row puts them before every line. A line
  // reads, for example, "id=a;record=0;|2026-01-09T00:00:00Z,5,".
  bool Series(const influxdb::SeriesHead& head) override {
    tags_.clear();
    for (const auto& [k, v] : head.Tags) tags_ += k + "=" + v + ";";
    return true;
  }
  void Row(std::span<const influxdb::CellView> cells) override {
    std::string line = tags_ + "|";
    for (const auto& c : cells) line += std::string(c.text) + ",";
    lines.push_back(line);
  }
  std::vector<std::string> lines;

 private:
  std::string tags_;
};

TEST_F(Influx2Test, SeriesQueriesReadTheMappedBucketInTheFacadesShape) {
  const std::string m = "i2q" + std::to_string(kRun);
  // 2026-01-09T00:00:00Z and ten minutes on; two assets, one with two
  // record values.
  const std::int64_t t0 = 1767916800;
  // Turns seconds into nanoseconds by appending nine zeros as text: 1767916860 becomes
  // "1767916860000000000".
  auto ns = [](std::int64_t s) { return std::to_string(s) + "000000000"; };
  WriteLines({m + ",id=a,record=0 IA=5 " + ns(t0 + 60), m + ",id=a,record=0 IA=0.5 " + ns(t0 + 660),
              m + ",id=a,record=1 IA=2.25 " + ns(t0 + 61), m + ",id=b,record=0 IA=7 " + ns(t0 + 1200)});
  auto [db, cleanup] = Open(url_, token_);
  ASSERT_TRUE(db);
  // The range covers three ten-minute windows starting at t0, t0+600 and t0+1200. Points at +60
  // and +61 fall in the first, +660 in the second, and +1200 exactly at the start of the third.
  // FILL(0) gives a row to the windows without a point, so each series has three rows.
  const std::string q = "SELECT max(\"IA\") AS \"val\" FROM \"" + m + "\" WHERE time > " + ns(t0) + " and time < " +
                        ns(t0 + 1800) + " GROUP BY time(10m),id,record FILL(0)";
  auto r = db->Query(Ctx(), db_, q);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  const auto& res = r->front();
  EXPECT_EQ(res.Err, "");
  ASSERT_EQ(res.Series.size(), 3u);
  using Rows = std::vector<std::vector<Cell>>;
  auto row = [](const char* t, const char* v) { return std::vector<Cell>{std::string(t), Number{v}}; };
  const std::vector<std::tuple<std::string, std::string, Rows>> want = {
      {"a",
       "0",
       {row("2026-01-09T00:00:00Z", "5"), row("2026-01-09T00:10:00Z", "0.5"), row("2026-01-09T00:20:00Z", "0")}},
      {"a",
       "1",
       {row("2026-01-09T00:00:00Z", "2.25"), row("2026-01-09T00:10:00Z", "0"), row("2026-01-09T00:20:00Z", "0")}},
      {"b",
       "0",
       {row("2026-01-09T00:00:00Z", "0"), row("2026-01-09T00:10:00Z", "0"), row("2026-01-09T00:20:00Z", "7")}},
  };
  // Series are expected in the order of their tag values: a/0, a/1, b/0. The size assertion above
  // ends the test before an index could run past the end.
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& s = res.Series[i];
    EXPECT_EQ(s.Name, m);
    EXPECT_EQ(s.Tags,
              (std::map<std::string, std::string>{{"id", std::get<0>(want[i])}, {"record", std::get<1>(want[i])}}));
    EXPECT_EQ(s.Columns, (std::vector<std::string>{"time", "val"}));
    EXPECT_EQ(s.Values, std::get<2>(want[i])) << i;
  }
  // The row-by-row form reads the same answer as it arrives.
  Collect rows;
  ASSERT_TRUE(db->QueryRows(Ctx(), db_, q, rows).has_value());
  std::vector<std::string> want_rows;
  // Rebuilds the lines in Collect's format from the result of Query. Comparing the two lists then
  // covers the tags, the cells and the order of the rows.
  for (const auto& s : res.Series)
    for (const auto& v : s.Values) {
      std::string line;
      for (const auto& [k, t] : s.Tags) line += k + "=" + t + ";";
      line += "|";
      for (const auto& c : v) line += std::string(influxdb::CellView::Of(c).text) + ",";
      want_rows.push_back(line);
    }
  EXPECT_EQ(rows.lines, want_rows);
  EXPECT_EQ(rows.lines.size(), 9u);
  cleanup();
  // The clean-up closes the InfluxQL side as well.
  auto closed = db->Query(Ctx(), db_, q);
  // The shared pointer still holds the back end after the clean-up, so the call itself is valid
  // and has to report the closed client as an error.
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Text().ends_with("client is closed")) << closed.error().Text();
}

TEST_F(Influx2Test, RefusedAndFailedQueriesReturnTheirError) {
  const std::string q = "SELECT max(\"IA\") FROM \"i2none\"";
  testing_env::SilentPort silent;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_env::ClosedPort());
  struct Case {
    const char* name;
    std::string addr, token, database;
    std::optional<unsigned> timeout;
    std::string error;  // the text, or its start when it ends in "*"
  };
  // Where the tail of a message depends on the system or the library, the expected text ends in
  // "*" and only the part before it is compared.
  const std::vector<Case> cases = {
      {"database without a mapping",
       url_,
       token_,
       "i2unmapped" + std::to_string(kRun),
       {},
       "database not found: i2unmapped" + std::to_string(kRun)},
      {"wrong token", url_, "wrong-token", db_, {}, "received status code 401 from server"},
      {"nothing listens", closed, token_, db_, {}, "Post \"" + closed + "/query\": *"},
      {"address it cannot use", "ftp://127.0.0.1:1", token_, db_, {}, "创建Influx客户端错误: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [db, cleanup] = Open(c.addr, c.token, c.timeout);
    // This holds even for the ftp address: the back end is still built, and the address error
    // comes out of the first query.
    ASSERT_TRUE(db) << "the back end is made without contacting the server";
    auto r = db->Query(Ctx(), c.database, q);
    ASSERT_FALSE(r.has_value());
    const std::string& text = r.error().Text();
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(text.find(token_), std::string::npos) << "the token shows in " << text;
    // The row-by-row form fails the same way, handing over no row.
    Collect rows;
    auto streamed = db->QueryRows(Ctx(), c.database, q, rows);
    ASSERT_FALSE(streamed.has_value());
    // Compares the first 20 bytes only, so the two texts may differ further on. The cut counts
    // bytes, not characters: in the client creation error the first two Chinese characters and
    // "Influx" take 12, and the other 8 end inside a later character.
    EXPECT_EQ(streamed.error().Text().substr(0, 20), text.substr(0, 20)) << streamed.error().Text();
    EXPECT_TRUE(rows.lines.empty());
    cleanup();
  }

  // A server that hangs: the request time-out (seconds) ends the query, and
  // so does the caller's deadline.
  auto [slow, cleanup] = Open("http://" + silent.Addr(), token_, 1);
  auto start = std::chrono::steady_clock::now();
  // The background context has no deadline, so only the configured one second can end this query.
  // The bound of 1900 ms leaves 900 ms for slow machines.
  auto r = slow->Query(Context::Background(), db_, q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), errors::Code::kDeadlineExceeded) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
  // No time-out is configured here, which leaves the caller's 200 ms as the limit under test.
  auto [plain, plain_cleanup] = Open("http://" + silent.Addr(), token_);
  start = std::chrono::steady_clock::now();
  r = plain->Query(Context::Background().WithTimeout(200ms), db_, q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), errors::Code::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  cleanup();
  plain_cleanup();
}

TEST_F(Influx2Test, TheOtherOperationsAnswerEmptyAndWriteNothing) {
  const std::string m = "i2w" + std::to_string(kRun);
  // The ping of the client underneath works, with the token of the section.
  auto [db, cleanup] = Open(url_, token_);
  ASSERT_TRUE(db);
  // A plain pointer that owns nothing. It stays valid after the clean-up below because db keeps
  // the object until the test ends.
  auto* influx2 = dynamic_cast<Influx2*>(db.get());
  ASSERT_NE(influx2, nullptr);
  ASSERT_TRUE(influx2->Client()->Ping(Ctx()).has_value());

  EXPECT_TRUE(
      db->Write(Ctx(), db_, {{.TableName = m, .Ts = std::chrono::system_clock::now(), .Fields = {{"v", Json(1)}}}})
          .has_value());
  auto f = db->QueryField(Ctx(), db_, m);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->empty());
  auto qf = db->QueryFilter(Ctx(), db_, {Json::object({{"a", 1}})});
  ASSERT_TRUE(qf.has_value());
  EXPECT_TRUE(qf->empty());
  // Reads the measurement back from the server. A measurement without points gives one result
  // without series, so a series here would mean that the write above was sent.
  auto r = db->Query(Ctx(), db_, "SELECT * FROM \"" + m + "\"");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->front().Series.empty()) << "the write reached the server";

  // Against nothing at all they still answer: they contact nobody.
  auto [dead, dead_cleanup] = Open("http://127.0.0.1:" + std::to_string(testing_env::ClosedPort()), token_);
  EXPECT_TRUE(dead->Write(Ctx(), db_, {{.TableName = m, .Fields = {{"v", Json(1)}}}}).has_value());
  EXPECT_TRUE(dead->QueryField(Ctx(), db_, m).has_value());
  EXPECT_TRUE(dead->QueryFilter(Ctx(), db_, {}).has_value());
  dead_cleanup();

  cleanup();
  // The clean-up closes the client but does not destroy it, so its state can still be asked for,
  // and a ping that worked before must now fail.
  EXPECT_TRUE(influx2->Client()->Closed());
  EXPECT_FALSE(influx2->Client()->Ping(Ctx()).has_value());
}

}  // namespace
}  // namespace service::init::tsdb
