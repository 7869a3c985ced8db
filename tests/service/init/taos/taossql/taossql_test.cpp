/*
 * Checks the "taosSql" driver from the parsing of data source names to statements sent over HTTP.
 * The parser is tested on its own; the other tests open a pool through sql::Open, which sends each
 * statement to the FakeTaos of the fixture and turns the JSON reply into rows or an error. Error
 * texts are also searched for the password, which must not appear in them.
 */
#include "service/init/taos/taossql/taossql.h"

#include <gtest/gtest.h>

#include "fake_taos.h"
#include "service/config/codec.h"
#include "service/init/taos/sql/sql.h"
#include "testing/env.h"

namespace service::init::taos::taossql {
namespace {

using namespace std::chrono_literals;
using context::Context;

// Checks accepted forms field by field and then malformed names, whose errors must not contain the
// password.
TEST(ParseDSNTest, Forms) {
  struct Case {
    std::string dsn;
    DSN want;
  };
  const std::vector<Case> cases = {
      {"root:taosdata@http(127.0.0.1:6041)/", {"root", "taosdata", "http", "127.0.0.1:6041", ""}},
      {"root:taosdata@http(h:1)/db", {"root", "taosdata", "http", "h:1", "db"}},
      {"root:taosdata@http(h:1)", {"root", "taosdata", "http", "h:1", ""}},
      {"u:p:a@ss@x@HTTPS(h:2)/d", {"u", "p:a@ss@x", "https", "h:2", "d"}},
      {"u@http()/", {"u", "", "http", "127.0.0.1:6041", ""}},
  };
  for (const auto& c : cases) {
    auto d = ParseDSN(c.dsn);
    ASSERT_TRUE(d.has_value()) << c.dsn << ": " << d.error().Text();
    EXPECT_EQ(d->User, c.want.User) << c.dsn;
    EXPECT_EQ(d->Password, c.want.Password) << c.dsn;
    EXPECT_EQ(d->Scheme, c.want.Scheme) << c.dsn;
    EXPECT_EQ(d->Address, c.want.Address) << c.dsn;
    EXPECT_EQ(d->Database, c.want.Database) << c.dsn;
  }
  // In turn: a slash before the scheme, a missing closing parenthesis, no slash before the
  // database, parameters after the database, a space and slash inside the address, and no address
  // part.
  for (const std::string bad :
       {"root:secretpw@/tcp(127.0.0.1:6030)/", "root:secretpw@http(h:1", "root:secretpw@http(h:1)db",
        "root:secretpw@http(h:1)/db?x=1", "root:secretpw@http(h /x:1)/", "root:secretpw"}) {
    auto d = ParseDSN(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(d.error().Text().find("secretpw"), std::string::npos) << d.error().Text();
  }
  // The printed configuration masks the password of this form.
  EXPECT_EQ(config::MaskAddress("u:p:a@ss@x@http(h:2)/d"), "u:******@http(h:2)/d");
  EXPECT_EQ(config::MaskAddress("root:taosdata@http(127.0.0.1:6041)/"), "root:******@http(127.0.0.1:6041)/");
}

// Gives each test its own server, so stored databases, delays and recorded requests do not carry
// over from one test to the next. Register is called before each test, so repeated registration
// has to be harmless.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { Register(); }
  std::shared_ptr<sql::DB> Open(const std::string& dsn) {
    auto db = sql::Open(kDriverName, dsn);
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    return db ? *db : nullptr;
  }
  // The ten seconds run from the construction of the fixture, so all statements of a test that use
  // ctx_ share one deadline.
  Context ctx_ = Context::Background().WithTimeout(10s);
  testing_taos::FakeTaos server_;
};

TEST_F(DriverTest, StatementsTravelToTheRESTEndpointAndAnswersAreRead) {
  auto db = Open(server_.DSN());
  ASSERT_TRUE(db->Exec(ctx_, "CREATE DATABASE IF NOT EXISTS `d`").has_value());
  ASSERT_TRUE(
      db->Exec(
            ctx_,
            "CREATE STABLE `d`.`m` (`time` TIMESTAMP, `v` double, `s` binary(100), `b` bool) TAGS (`id` binary(100))")
          .has_value());
  auto n = db->Exec(ctx_,
                    "INSERT INTO `d`.`n` USING `d`.`m` (`id`) TAGS ('a') (`time`, `v`, `s`, `b`) VALUES ('2024-05-01 "
                    "08:30:00.250', 1.5, 'x', true)");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // For an insert, Exec returns the number of rows written, here the single VALUES group.
  EXPECT_EQ(*n, 1);
  auto rows = db->Query(ctx_, "SELECT * FROM `d`.`n`");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ(*rows->Columns(), (std::vector<std::string>{"time", "v", "s", "b"}));
  // The column was created as binary(100), but the answer names its type VARCHAR, and the length
  // is not part of the name.
  EXPECT_EQ(*rows->ColumnTypeNames(), (std::vector<std::string>{"TIMESTAMP", "DOUBLE", "VARCHAR", "BOOL"}));
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(*rows->Values(),
            (std::vector<sql::Value>{std::string("2024-05-01 08:30:00.250"), 1.5, std::string("x"), true}));
  EXPECT_FALSE(rows->Next());
  for (const auto& r : server_.Requests()) EXPECT_EQ(r.Path, "/rest/sql");
}

TEST_F(DriverTest, TheDatabaseOfTheNameGoesIntoThePath) {
  auto db = Open(server_.DSN("my db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(ctx_, "CREATE DATABASE `my db`").has_value());
  // The table is named without a database, so the request can reach the "Table does not exist"
  // answer only if the path supplied one. Without it the error would be about the database.
  auto missing = db->Exec(ctx_, "ALTER STABLE `nope` ADD COLUMN `x` double");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "[0x2662] Table does not exist");
  // The server took the database of the name as the default one.
  const std::string path = server_.Requests().back().Path;
  // Both spellings are accepted because the recorded path may hold the space either encoded or
  // decoded.
  EXPECT_TRUE(path == "/rest/sql/my%20db" || path == "/rest/sql/my db") << path;
}

TEST_F(DriverTest, ServerAndTransportErrors) {
  auto db = Open(server_.DSN());
  struct Case {
    std::string statement, want;
  };
  // The driver puts the server's code in front of its text as four hexadecimal digits in brackets,
  // and the pool passes that on unchanged.
  for (const auto& c : std::vector<Case>{
           {"SELECT * FROM `x`.`y`", "[0x2616] Database not specified or available"},
           {"DROP EVERYTHING", "[0x2600] syntax error near \"DROP EVERYTHING\""},
       }) {
    auto r = db->Exec(ctx_, c.statement);
    ASSERT_FALSE(r.has_value()) << c.statement;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Wrong password: TDengine's refusal, without the password in the text.
  auto wrong = Open("root:not-the-password@http(127.0.0.1:" + std::to_string(server_.Port()) + ")/");
  auto refused = wrong->Exec(ctx_, "CREATE DATABASE `d`");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "[0x0003] Authentication failure");
  // Nobody listening: opening works, the first statement fails.
  auto dead = Open("root:pw@http(127.0.0.1:" + std::to_string(testing_env::ClosedPort()) + ")/");
  auto r = dead->Exec(ctx_, "CREATE DATABASE `d`");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("taosSql: POST http://127.0.0.1:")) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("pw"), std::string::npos);
}

TEST_F(DriverTest, TheContextBoundsAStatement) {
  server_.Delay("slow", 2s);
  auto db = Open(server_.DSN());
  auto start = std::chrono::steady_clock::now();
  auto r = db->Exec(Context::Background().WithTimeout(200ms), "CREATE DATABASE `slow`");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), errors::Code::kDeadlineExceeded);
  // Well below the server's delay of 2 s, so the call must have stopped waiting at its own
  // deadline of 200 ms and not at the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(DriverTest, ThePoolLimitBoundsTheRequestsInFlight) {
  server_.Delay("CREATE DATABASE", 100ms);
  auto db = Open(server_.DSN());
  db->SetMaxOpenConns(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back(
        [&, i] { EXPECT_TRUE(db->Exec(ctx_, "CREATE DATABASE IF NOT EXISTS `d" + std::to_string(i % 4) + "`")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_.PeakInFlight(), 3);
  EXPECT_EQ(server_.State().size(), 4u);
}

}  // namespace
}  // namespace service::init::taos::taossql
