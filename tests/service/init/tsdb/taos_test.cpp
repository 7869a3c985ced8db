/*
 * Checks how the TDengine back end turns rows into statements, recovers when a database, table or
 * column is missing, and reshapes query answers. Write tries the insert first and creates what the
 * error text names, then inserts again and compares the tags; failures end up in the log while
 * Write itself still succeeds. The tests therefore judge by three things: the statements FakeTaos
 * received, the state it holds, and the captured log. The fixed timestamp reads as 08:30 only at
 * UTC+8, so the fixture sets that zone.
 */
#include "service/init/tsdb/taos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_taos.h"
#include "service/init/taos/taos.h"
#include "service/init/taos/taossql/taossql.h"
#include "service/logger/logger.h"

namespace service::init::tsdb {
namespace {

using namespace std::chrono_literals;
using context::Context;
using Json = util::json::Value;
using testing_taos::FakeTaos;

// Runs with the local zone set to UTC+8, restoring the previous one after.
class ZoneUTC8 {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned.
  ZoneUTC8() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    // POSIX zone strings count the offset westward, so "CST-8" is eight hours ahead of UTC. tzset
    // must follow for the C library to pick up the change.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  ~ZoneUTC8() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor restores with unsetenv and not with an
  // empty value.
  std::optional<std::string> old_;
};

// 2024-05-01 08:30:00.250 at UTC+8.
const auto kTs = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714523400250));

// Collects log lines in memory. Rows of one Write can be logged from different threads, so
// appending and Text both take the lock.
class Capture : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Connects a fresh FakeTaos, a back end built by NewTSDB and a captured log for each test. Output
// and level of the logger are global, so SetUp saves them and TearDown puts them back before it
// closes the pool.
class TaosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    taos::taossql::Register();
    old_output_ = logger::Output();
    old_level_ = logger::GetLevel();
    logger::SetOutput(log_);
    // The first, expected failure of an insert is logged at debug level only, and several tests
    // look for that line.
    logger::SetLevel(static_cast<uint32_t>(logger::Level::kDebug));
    Build(4);
  }
  void TearDown() override {
    logger::SetOutput(old_output_);
    logger::SetLevel(old_level_);
    if (cleanup_) cleanup_();
  }
  void Build(int max_conn) {
    // Closes the pool of an earlier call first, so building again with another limit does not
    // leave it open.
    if (cleanup_) cleanup_();
    config::TSDB cfg;
    cfg.DBType = "taos";
    cfg.Taos = {.Addr = server_.DSN(), .MaxConn = max_conn};
    auto built = NewTSDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    db_ = built->first;
    cleanup_ = built->second;
  }
  void Write(const std::vector<Row>& rows, const std::string& database = "db1") {
    // A fatal assertion in a helper leaves only the helper; the calling test goes on after a
    // failed write.
    ASSERT_TRUE(db_->Write(ctx_, database, rows).has_value());
  }
  // Creates database db1 and super table m_p1 (time, a) with tags id and department.
  void Existing() {
    Write({{.TableName = "p1",
            .SubTableName = "s0",
            .Ts = kTs,
            .Tags = {{"id", "n0"}, {"department", "d0"}},
            .Fields = {{"a", Json("x")}}}});
    // Forgets the set-up statements, so that index 0 is the test's own first statement. The stored
    // row in n_s0 stays and counts in later row totals.
    server_.ClearRequests();
  }

  // Declared first, so the zone is set before the other members are built and restored after they
  // are gone.
  ZoneUTC8 zone_;
  FakeTaos server_;
  std::shared_ptr<Capture> log_ = std::make_shared<Capture>();
  std::shared_ptr<logger::Writer> old_output_;
  uint32_t old_level_ = 0;
  std::shared_ptr<TSDB> db_;
  errors::CleanupFunc cleanup_;
  Context ctx_ = Context::Background().WithTimeout(30s);
};

// Tags and fields appear sorted by name whatever order the row lists them in: department comes
// before id here, although kRow has id first. The time column always leads.
const std::string kInsert =
    "INSERT INTO `db1`.`n_a1` USING `db1`.`m_p1` (`department`, `id`) TAGS ('d1', 'n1') (`time`, `a`, `b`, `c`) "
    "VALUES ('2024-05-01 08:30:00.250', 'x', true, 1.5)";
// Column types follow from the JSON values of kRow: text becomes binary(100), true becomes bool
// and 1.5 becomes double. Tags are binary(100).
const std::string kStable =
    "CREATE STABLE IF NOT EXISTS `db1`.`m_p1` (`time` TIMESTAMP, `a` binary(100), `b` bool, `c` double) TAGS "
    "(`department` binary(100), `id` binary(100))";
// This order is fixed as id, then department, unlike the sorted order in the insert.
const std::string kTagQuery = "SELECT `id`, `department` FROM `db1`.`n_a1`";
const Row kRow{.TableName = "p1",
               .SubTableName = "a1",
               .Ts = kTs,
               .Tags = {{"id", "n1"}, {"department", "d1"}},
               .Fields = {{"a", Json("x")}, {"b", Json(true)}, {"c", Json(1.5)}}};

TEST_F(TaosTest, AFirstRowCreatesDatabaseSuperTableAndSubTable) {
  Write({kRow});
  // The first insert fails because db1 is missing, which leads to the database, the super table
  // and a second try of the same insert. The tag check comes last, once the row is in.
  EXPECT_EQ(server_.Statements(),
            (std::vector<std::string>{kInsert, "CREATE DATABASE IF NOT EXISTS `db1`", kStable, kInsert, kTagQuery}));
  auto state = server_.State();
  const auto& stable = state.at("db1").Supers.at("m_p1");
  ASSERT_EQ(stable.Columns.size(), 4u);
  EXPECT_EQ(stable.Columns[1].Type, "BINARY(100)");
  EXPECT_EQ(stable.Columns[2].Type, "BOOL");
  EXPECT_EQ(stable.Columns[3].Type, "DOUBLE");
  const auto& sub = state.at("db1").Subs.at("n_a1");
  EXPECT_EQ(sub.Tags, (std::map<std::string, Json>{{"id", "n1"}, {"department", "d1"}}));
  ASSERT_EQ(sub.Rows.size(), 1u);
  EXPECT_EQ(sub.Rows[0],
            (std::map<std::string, Json>{{"time", "2024-05-01 08:30:00.250"}, {"a", "x"}, {"b", true}, {"c", 1.5}}));
  const std::string log = log_->Text();
  // The failure that starts the creation is part of the normal path, so it is logged as debug and
  // no error line may appear.
  EXPECT_NE(log.find("level=debug msg=\"[0x2616] Database not specified or available\""), std::string::npos) << log;
  EXPECT_NE(log.find("level=debug msg=\"执行插入 [{TableName:p1 SubTableName:a1"), std::string::npos) << log;
  EXPECT_NE(log.find("] 完成\""), std::string::npos) << log;
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;

  // The same row again: insert and tag check only.
  server_.ClearRequests();
  Write({kRow});
  EXPECT_EQ(server_.Statements(), (std::vector<std::string>{kInsert, kTagQuery}));
}

TEST_F(TaosTest, AMissingSuperTableIsCreated) {
  Existing();
  Row row = kRow;
  row.TableName = "p2";
  Write({row});
  auto st = server_.Statements();
  // One statement fewer than for a missing database: "Table does not exist" leads straight to
  // CREATE STABLE, without CREATE DATABASE.
  ASSERT_EQ(st.size(), 4u);
  EXPECT_TRUE(st[0].starts_with("INSERT INTO `db1`.`n_a1` USING `db1`.`m_p2`")) << st[0];
  EXPECT_TRUE(st[1].starts_with("CREATE STABLE IF NOT EXISTS `db1`.`m_p2` (")) << st[1];
  EXPECT_EQ(st[2], st[0]);
  EXPECT_EQ(st[3], kTagQuery);
  EXPECT_NE(log_->Text().find("level=debug msg=\"[0x2662] Table does not exist\""), std::string::npos);
  EXPECT_EQ(server_.State().at("db1").Subs.at("n_a1").Rows.size(), 1u);
}

TEST_F(TaosTest, ANewFieldAddsOneColumnComparedWithoutCase) {
  Existing();
  Row row{.TableName = "p1",
          .SubTableName = "s0",
          .Ts = kTs,
          .Tags = {{"id", "n0"}, {"department", "d0"}},
          .Fields = {{"A", Json("y")}, {"IA", Json(2)}}};
  Write({row});
  auto st = server_.Statements();
  // The insert fails on ia, the LAST_ROW probe reads the columns that exist, one is added, and
  // then come the repeated insert and the tag check. Field A matches the existing column a without
  // regard to case, so only ia is added, in lower case.
  ASSERT_EQ(st.size(), 5u) << testing::PrintToString(st);
  EXPECT_TRUE(st[0].starts_with("INSERT INTO `db1`.`n_s0`")) << st[0];
  EXPECT_EQ(st[1], "SELECT LAST_ROW(*) FROM `db1`.`m_p1`");
  EXPECT_EQ(st[2], "ALTER STABLE `db1`.`m_p1` ADD COLUMN `ia` double");
  EXPECT_EQ(st[3], st[0]);
  EXPECT_EQ(st[4], "SELECT `id`, `department` FROM `db1`.`n_s0`");
  const auto rows = server_.State().at("db1").Subs.at("n_s0").Rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("a"), "y");
  EXPECT_EQ(rows[1].at("ia"), 2.0);
}

TEST_F(TaosTest, ChangedTagsIdAndDepartmentAreUpdatedOthersNot) {
  Existing();
  Row row{.TableName = "p1",
          .SubTableName = "s0",
          .Ts = kTs,
          .Tags = {{"id", "n9"}, {"department", "d0"}},
          .Fields = {{"a", Json("x")}}};
  Write({row});
  auto st = server_.Statements();
  // Insert, tag query and one update. Naming an existing sub-table in an insert does not change
  // its tags, so the new id needs its own ALTER; department is equal and gets none.
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[2], "ALTER TABLE `db1`.`n_s0` SET TAG `id` = 'n9'");
  EXPECT_EQ(server_.State().at("db1").Subs.at("n_s0").Tags.at("id"), "n9");
  EXPECT_NE(
      log_->Text().find("level=debug msg=\"修改表tag值 [ALTER TABLE `db1`.`n_s0` SET TAG `id` = 'n9'] 执行成功\""),
      std::string::npos)
      << log_->Text();

  // A tag spelled Id is not compared.
  server_.ClearRequests();
  row.Tags = {{"Id", "zz"}};
  Write({row});
  // Insert and tag query only. The comparison looks for the exact keys id and department in the
  // row.
  EXPECT_EQ(server_.Statements().size(), 2u);

  // A failing update is logged; the row counts as written.
  server_.ClearRequests();
  server_.Fail("SET TAG", "tag update refused");
  row.Tags = {{"department", "d7"}};
  Write({row});
  // One row from Existing and one from each of the three writes here, including the one whose tag
  // update was refused.
  EXPECT_EQ(server_.State().at("db1").Subs.at("n_s0").Rows.size(), 4u);
  EXPECT_NE(log_->Text().find("level=error msg=\"修改表tag值 [ALTER TABLE `db1`.`n_s0` SET TAG `department` = 'd7'] "
                              "执行错误: [0x2600] tag update refused,\""),
            std::string::npos)
      << log_->Text();
}

TEST_F(TaosTest, ATagNeverSetReadsAsEmptyAndIsUpdated) {
  Existing();
  // A sub-table created without the department tag.
  Write({{.TableName = "p1", .SubTableName = "s1", .Ts = kTs, .Tags = {{"id", "n1"}}, .Fields = {{"a", Json("x")}}}});
  server_.ClearRequests();
  Write({{.TableName = "p1",
          .SubTableName = "s1",
          .Ts = kTs,
          .Tags = {{"id", "n1"}, {"department", "d1"}},
          .Fields = {{"a", Json("x")}}}});
  auto st = server_.Statements();
  // The stored department is null and is compared as empty text, which differs from 'd1'; id is
  // equal and left alone.
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[2], "ALTER TABLE `db1`.`n_s1` SET TAG `department` = 'd1'");
}

TEST_F(TaosTest, RowsWithoutFieldsAndTheQueriesNotOfferedContactNobody) {
  // A row without fields has nothing to insert, so it is dropped before any statement is built and
  // db1 is not created.
  Write({{.TableName = "p1", .SubTableName = "a1", .Ts = kTs, .Tags = {{"id", "n1"}}}});
  Write({});
  auto fields = db_->QueryField(ctx_, "db1", "p1");
  ASSERT_TRUE(fields.has_value());
  EXPECT_TRUE(fields->empty());
  auto filtered = db_->QueryFilter(ctx_, "db1", {Json::object({{"a", 1}})});
  ASSERT_TRUE(filtered.has_value());
  EXPECT_TRUE(filtered->empty());
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(server_.State().empty());
}

// Breaks one step of the write path per case and expects that step's own message at error level,
// while Write still returns success.
TEST_F(TaosTest, EveryFailingStepLogsItsMessageAndWriteStillSucceeds) {
  struct Case {
    std::string name;
    std::function<void(FakeTaos&)> setup;
    Row row;
    std::string want;  // start of the logged line's message
  };
  // Its sub-table is a1 and not s0, so the loop below prepares nothing and the write starts
  // without a database.
  const Row fresh = kRow;  // database db1 does not exist
  Row existing_new_field{.TableName = "p1",
                         .SubTableName = "s0",
                         .Ts = kTs,
                         .Tags = {{"id", "n0"}, {"department", "d0"}},
                         .Fields = {{"new", Json(1)}}};
  Row existing_sub = existing_new_field;
  // Uses only the existing column a, so without a forced failure this insert would succeed at
  // once. Which recovery runs is then decided by the error text that a case injects.
  existing_sub.Fields = {{"a", Json("x")}};
  const std::string insert_existing =
      "INSERT INTO `db1`.`n_s0` USING `db1`.`m_p1` (`department`, `id`) TAGS ('d0', "
      "'n0') (`time`, `a`) VALUES ('2024-05-01 08:30:00.250', 'x')";
  // An injected failure lasts, so a case that fails INSERT hits both the first try and the repeat.
  // With "Table does not exist", the first failure leads to CREATE STABLE and the second gives the
  // message for an insert after creating the table. With "invalid column name", the probe finds
  // column a present, and the repeated insert is the step that reports.
  const std::vector<Case> cases = {
      {"other insert error", [](FakeTaos& s) { s.Fail("INSERT", "Value too long"); }, existing_sub,
       "插入 [" + insert_existing + "] 数据错误: [0x2600] Value too long"},
      {"create database", [](FakeTaos& s) { s.Fail("CREATE DATABASE", "no rights"); }, fresh,
       "create database SQL [CREATE DATABASE IF NOT EXISTS `db1`] 错误: [0x2600] no rights"},
      {"create table after database", [](FakeTaos& s) { s.Fail("CREATE STABLE", "no space"); }, fresh,
       "create table SQL [" + kStable + "] 错误: [0x2600] no space"},
      {"insert after database", [](FakeTaos& s) { s.Fail("INSERT", "Database not specified or available"); }, fresh,
       "创建数据库及表后插入 [" + kInsert + "] 数据错误: [0x2600] Database not specified or available"},
      {"insert after table", [](FakeTaos& s) { s.Fail("INSERT", "Table does not exist"); }, existing_sub,
       "创建表后插入 [" + insert_existing + "]数据错误: [0x2600] Table does not exist"},
      {"probe", [](FakeTaos& s) { s.Fail("LAST_ROW", "probe refused"); }, existing_new_field,
       "查询 SQL [SELECT LAST_ROW(*) FROM `db1`.`m_p1`] 表结构错误: [0x2600] probe refused"},
      {"add column", [](FakeTaos& s) { s.Fail("ADD COLUMN", "too many columns"); }, existing_new_field,
       "添加列 SQL [ALTER STABLE `db1`.`m_p1` ADD COLUMN `new` double] 错误: [0x2600] too many columns"},
      {"insert after add column", [](FakeTaos& s) { s.Fail("INSERT", "invalid column name"); }, existing_sub,
       "添加列后插入 [" + insert_existing + "] 数据错误: [0x2600] invalid column name"},
      {"tag query", [](FakeTaos& s) { s.Fail("SELECT `id`", "tags refused"); }, existing_sub,
       "查询 [SELECT `id`, `department` FROM `db1`.`n_s0`] 表tag数据错误: [0x2600] tags refused"},
      {"tag values",
       [](FakeTaos& s) {
         // Answers the two-column tag query with a single column, so the query itself succeeds and
         // reading its values is what fails.
         s.Answer("SELECT `id`, `department` FROM `db1`.`n_s0`",
                  {{"code", 0}, {"column_meta", {{"id", "VARCHAR", 100}}}, {"data", {{"n0"}}}, {"rows", 1}});
       },
       existing_sub, "解析查询 [SELECT `id`, `department` FROM `db1`.`n_s0`] 表tag数据值错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaos server;
    config::TSDB cfg;
    // Upper case here and lower case in the fixture: the type is matched without regard to case.
    cfg.DBType = "TAOS";
    cfg.Taos = {.Addr = server.DSN(), .MaxConn = 2};
    auto built = NewTSDB(cfg);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    auto [db, cleanup] = *built;
    // The table has to exist before c.setup installs the failure, or the failure would hit this
    // preparing write as well.
    if (c.row.SubTableName == "s0") {
      ASSERT_TRUE(db->Write(ctx_, "db1", {existing_sub}).has_value());
    }
    c.setup(server);
    // Drops the lines of the preparing write, so the message found below belongs to the broken
    // step.
    log_->text.clear();
    ASSERT_TRUE(db->Write(ctx_, "db1", {c.row}).has_value());
    const std::string log = log_->Text();
    EXPECT_NE(log.find("level=error msg=\"" + c.want), std::string::npos) << log;
    // A step that fails must end the row promptly and not leave it to the time limit of Write,
    // whose log line contains this word.
    EXPECT_EQ(log.find("超时"), std::string::npos);
    cleanup();
  }
}

TEST_F(TaosTest, AtMostMaxConnRowsAreInFlight) {
  Existing();
  // The pool has no limit here: only the slots of Write bound the rows.
  auto pool = taos::NewTaosDB({.Addr = server_.DSN(), .MaxConn = 0});
  ASSERT_TRUE(pool.has_value());
  server_.Delay("INSERT", 100ms);
  // The larger limit runs first. The peak never falls, so in the second round it still shows 3,
  // and only the elapsed time can prove the limit of 1.
  for (int slots : {3, 1}) {
    Taos db(pool->first, slots);
    std::vector<Row> rows;
    for (int i = 0; i < 12; ++i)
      rows.push_back({.TableName = "p1",
                      .SubTableName = "k" + std::to_string(slots) + "_" + std::to_string(i),
                      .Ts = kTs,
                      .Tags = {{"id", "n"}, {"department", "d"}},
                      .Fields = {{"a", Json("x")}}});
    FakeTaos* s = &server_;
    const int before = s->PeakInFlight();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(db.Write(ctx_, "db1", rows).has_value());
    auto took = std::chrono::steady_clock::now() - start;
    // Every row is written once Write returns.
    auto state = server_.State();
    for (const auto& r : rows) EXPECT_EQ(state.at("db1").Subs.at("n_" + r.SubTableName).Rows.size(), 1u);
    // before holds the peak of earlier rounds: with one slot the bound is max(3, 1) = 3.
    EXPECT_LE(server_.PeakInFlight(), std::max(before, slots));
    // Each insert takes 100 ms. With 3 slots, 12 rows need 4 turns, so at least 400 ms less 50 ms
    // of slack; with 1 slot the bound is 1150 ms.
    EXPECT_GE(took, 12 / slots * 100ms - 50ms) << slots;
  }
  EXPECT_EQ(server_.PeakInFlight(), 3);
  pool->second();
}

// Write stops waiting for a row after about 10 s and logs it as timed out, but does not abort it.
TEST_F(TaosTest, ARowOutlivingItsWatchIsLoggedAndLandsLater) {
  Existing();
  // One second longer than Write waits, so Write returns first, yet well within the 30 s of ctx_,
  // so the insert is not cut off by its context.
  server_.Delay("n_slow", 11s);
  std::vector<Row> rows = {kRow, kRow};
  rows[0].TableName = rows[1].TableName = "p1";
  rows[0].SubTableName = "slow";
  rows[1].SubTableName = "quick";
  rows[0].Fields = rows[1].Fields = {{"a", Json("x")}};
  auto start = std::chrono::steady_clock::now();
  Write(rows);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 10s);
  // Returning before the 11 s are over shows that Write did not wait for the slow insert.
  EXPECT_LT(took, 11s);
  const std::string log = log_->Text();
  EXPECT_NE(log.find("level=error msg=\"执行插入 [{TableName:p1 SubTableName:slow"), std::string::npos) << log;
  EXPECT_NE(log.find("] 超时\""), std::string::npos) << log;
  EXPECT_NE(log.find("SubTableName:quick"), std::string::npos);
  EXPECT_TRUE(server_.State().at("db1").Subs.contains("n_quick"));
  EXPECT_FALSE(server_.State().at("db1").Subs.contains("n_slow"));
  // The insert goes on in the background and lands.
  for (int i = 0; i < 40 && !server_.State().at("db1").Subs.contains("n_slow"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server_.State().at("db1").Subs.contains("n_slow"));
}

// Puts quotes, semicolons, backslashes and a newline into every name and value and checks that
// they come back unchanged as data.
TEST_F(TaosTest, HostileNamesAndValuesCannotChangeAStatement) {
  // Unescaped, the first quote would end the literal and the rest would be read as more SQL. The
  // backslashes and quotes after it check that escapes in the input are themselves escaped.
  const std::string evil = "x'); DROP DATABASE db1; -- \\' \" \\\\ \n;";
  Row row{.TableName = "t'\"; \\",
          .SubTableName = "s;--'",
          .Ts = kTs,
          .Tags = {{"id", evil}, {"department", "d"}, {"t;'\"\\", evil}},
          .Fields = {{"f;'\")\\", Json(evil)}, {"ok", Json(1)}}};
  Write({row}, "db;'x");
  auto state = server_.State();
  // Only the database named by the test exists, and its name with quote and semicolon was taken as
  // written.
  ASSERT_EQ(state.size(), 1u);
  const auto& db = state.at("db;'x");
  const auto& stable = db.Supers.at("m_t'\"; \\");
  EXPECT_EQ(stable.Columns[1].Name, "f;'\")\\");
  const auto& sub = db.Subs.at("n_s;--'");
  EXPECT_EQ(sub.Tags.at("id"), evil);
  EXPECT_EQ(sub.Tags.at("t;'\"\\"), evil);
  EXPECT_EQ(sub.Rows.at(0).at("f;'\")\\"), evil);
  EXPECT_EQ(log_->Text().find("level=error"), std::string::npos) << log_->Text();

  // An update of a tag to a hostile value sets exactly that value.
  row.Tags = {{"id", evil + "2"}};
  Write({row}, "db;'x");
  EXPECT_EQ(server_.State().at("db;'x").Subs.at("n_s;--'").Tags.at("id"), evil + "2");

  // Names with a backquote or NUL, and values with NUL, are refused before
  // anything is sent.
  server_.ClearRequests();
  // The length is needed: built from the bare literal, the string would stop at the NUL and hold
  // only "a".
  const std::string nul("a\0b", 3);
  // One row for each place that can hold such a character: super table name, sub-table name, tag
  // value, field value and field name.
  std::vector<Row> refused = {
      {.TableName = "x`; DROP DATABASE `db1",
       .SubTableName = "s",
       .Ts = kTs,
       .Tags = {{"id", "1"}},
       .Fields = {{"v", Json(1)}}},
      {.TableName = "p", .SubTableName = nul, .Ts = kTs, .Tags = {{"id", "1"}}, .Fields = {{"v", Json(1)}}},
      {.TableName = "p", .SubTableName = "s", .Ts = kTs, .Tags = {{"id", nul}}, .Fields = {{"v", Json(1)}}},
      {.TableName = "p", .SubTableName = "s", .Ts = kTs, .Tags = {{"id", "1"}}, .Fields = {{"v", Json(nul)}}},
      {.TableName = "p", .SubTableName = "s", .Ts = kTs, .Tags = {{"id", "1"}}, .Fields = {{nul, Json(1)}}},
  };
  log_->text.clear();
  Write(refused, "db;'x");
  EXPECT_TRUE(server_.Requests().empty()) << testing::PrintToString(server_.Statements());
  const std::string log = log_->Text();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10) << log;  // per row: the refusal and 完成
  // The log puts its message in quotes and escapes the quotes inside it, hence the backslashes
  // around the name.
  EXPECT_NE(
      log.find("level=error msg=\"TDengine name \\\"m_x`; DROP DATABASE `db1\\\" holds a backquote or NUL character\""),
      std::string::npos)
      << log;
  // Escaped twice: the message shows the NUL as \x00, and the log then doubles that backslash.
  EXPECT_NE(log.find("level=error msg=\"TDengine text \\\"a\\\\x00b\\\" holds a NUL character\""), std::string::npos)
      << log;
}

TEST_F(TaosTest, FieldValuesWithoutAColumnTypeAreRefused) {
  // Null, arrays, objects, infinity and NaN match none of the column types bool, double and
  // binary, so the row is refused before a statement is sent.
  for (const Json& v : {Json(nullptr), Json::array({1}), Json::object({{"k", "'); DROP"}}),
                        Json(std::numeric_limits<double>::infinity()), Json(std::nan(""))}) {
    server_.ClearRequests();
    log_->text.clear();
    Write({{.TableName = "p", .SubTableName = "s", .Ts = kTs, .Tags = {{"id", "1"}}, .Fields = {{"v", v}}}});
    EXPECT_TRUE(server_.Requests().empty()) << v.dump();
    EXPECT_NE(log_->Text().find("level=error msg=\"field \\\"v\\\": "), std::string::npos) << log_->Text();
  }
  // Integers and unsigned numbers are written as their decimal text.
  Write({{.TableName = "p",
          .SubTableName = "s",
          .Ts = kTs,
          .Tags = {{"id", "1"}},
          .Fields = {{"i", Json(-3)}, {"u", Json(uint64_t{18446744073709551615u})}, {"f", Json(0.1)}}}});
  auto st = server_.Statements();
  ASSERT_FALSE(st.empty());
  // Values follow the sorted field names f, i, u. The last one is the largest 64-bit unsigned
  // number; passing through a signed integer or a double would change its digits.
  EXPECT_NE(st[0].find("VALUES ('2024-05-01 08:30:00.250', 0.1, -3, 18446744073709551615)"), std::string::npos)
      << st[0];
}

// Feeds Query a fixed reply and checks how each kind of cell is converted.
TEST_F(TaosTest, QueryReshapesTheAnswerAndRewritesTextCells) {
  const std::string stmt = "SELECT * FROM `db1`.`t`";
  server_.Answer(
      stmt,
      {{"code", 0},
       {"column_meta",
        {{"ts", "TIMESTAMP", 8}, {"s", "VARCHAR", 100}, {"v", "DOUBLE", 8}, {"n", "BIGINT", 8}, {"b", "BOOL", 1}}},
       {"data",
        {{"2024-05-01T08:30:00.250+08:00", "2024-05-01 08:30:00.250", 1.5, 7, true},
         {"2024-05-01T08:30:01.000+08:00", "2024-05-01 08:30:00.25", nullptr, -1, false},
         {"2024-05-01T08:30:02.000+08:00", std::string("a\0b:c", 5), 1e300, 0, nullptr}}},
       {"rows", 3}});
  auto r = db_->Query(ctx_, "ignored", stmt);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The whole answer becomes one result with one unnamed series, whatever tables the statement
  // reads.
  ASSERT_EQ(r->size(), 1u);
  const StatementResult& res = (*r)[0];
  EXPECT_EQ(res.StatementId, 0);
  EXPECT_TRUE(res.Messages.empty());
  EXPECT_TRUE(res.Err.empty());
  ASSERT_EQ(res.Series.size(), 1u);
  const Series& s = res.Series[0];
  EXPECT_EQ(s.Name, "");
  EXPECT_TRUE(s.Tags.empty());
  EXPECT_EQ(s.Columns, (std::vector<std::string>{"ts", "s", "v", "n", "b"}));
  ASSERT_EQ(s.Values.size(), 3u);
  // Numbers keep their text form in Number. The ts cell already has its final form and stays; s is
  // an ordinary text column, but its value looks like a time and is rewritten as well.
  EXPECT_EQ(s.Values[0],
            (std::vector<Cell>{std::string("2024-05-01T08:30:00.250+08:00"),
                               std::string("2024-05-01T08:30:00.250+08:00"), Number{"1.5"}, Number{"7"}, true}));
  // The fraction is read as a count of milliseconds, so ".25" means 25 and becomes ".025". Null
  // stays null.
  EXPECT_EQ(s.Values[1],
            (std::vector<Cell>{std::string("2024-05-01T08:30:01.000+08:00"),
                               std::string("2024-05-01T08:30:00.025+08:00"), nullptr, Number{"-1"}, false}));
  // The NUL inside the text is removed, which turns the five characters into "ab:c".
  EXPECT_EQ(s.Values[2], (std::vector<Cell>{std::string("2024-05-01T08:30:02.000+08:00"), std::string("ab:c"),
                                            Number{"1e+300"}, Number{"0"}, nullptr}));
  // The database argument "ignored" does not reach the path; only a database in the data source
  // name would.
  EXPECT_EQ(server_.Requests().at(0).Path, "/rest/sql");

  auto failed = db_->Query(ctx_, "db1", "SELECT * FROM `db1`.`missing`");
  ASSERT_FALSE(failed.has_value());
  // Unlike Write, Query returns the failure to its caller, with its own words in front of the
  // driver's text. No database was created in this test, hence the text about the database.
  EXPECT_EQ(failed.error().Text(), "查询错误: [0x2616] Database not specified or available");
}

TEST_F(TaosTest, RowsWrittenComeBackThroughQuery) {
  Write({kRow});
  auto r = db_->Query(ctx_, "", "SELECT * FROM `db1`.`n_a1`");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The time was written as local text without a zone and comes back with the offset +08:00
  // attached.
  EXPECT_EQ((*r)[0].Series[0].Values, (std::vector<std::vector<Cell>>{{std::string("2024-05-01T08:30:00.250+08:00"),
                                                                       std::string("x"), true, Number{"1.5"}}}));
}

TEST(TaosHelpersTest, TextCellsAreRewrittenAsTheyShould) {
  const std::string nul = std::string("a\0b", 3);
  struct Case {
    std::string in, want;
  };
  // Only a valid date and time with one to three fraction digits is rewritten. No fraction, four
  // digits, 29 February 2023 and hour 24 leave the text as it is. The entry ending in NUL shows
  // the order: the time check sees the raw text and does not match, and only then is the NUL
  // dropped, so ".2" does not become ".002".
  for (const auto& c : std::vector<Case>{
           {"2024-05-01 08:30:00.250", "2024-05-01T08:30:00.250+08:00"},
           {"2024-05-01 08:30:00.25", "2024-05-01T08:30:00.025+08:00"},
           {"2024-05-01 08:30:00.5", "2024-05-01T08:30:00.005+08:00"},
           {"2024-02-29 23:59:59.999", "2024-02-29T23:59:59.999+08:00"},
           {"2024-05-01 08:30:00", "2024-05-01 08:30:00"},
           {"abc:def", "abc:def"},
           {"2023-02-29 08:30:00.250", "2023-02-29 08:30:00.250"},
           {"2024-05-01 24:00:00.000", "2024-05-01 24:00:00.000"},
           {"2024-05-01 08:30:00.2500", "2024-05-01 08:30:00.2500"},
           {std::string("2024-05-01 08:30:00.2\0", 22), "2024-05-01 08:30:00.2"},
           {nul, "ab"},
           {"12.5", "12.5"},
           {"", ""},
       })
    EXPECT_EQ(RewriteTextCell(c.in), c.want) << c.in;
}

TEST(TaosHelpersTest, QuotingAndTimes) {
  // Only letters change, to lower case; quotes, semicolons, backslashes and spaces stay, since
  // inside backquotes they have no meaning.
  EXPECT_EQ(*QuoteTaosIdent("Ab;'\"\\ x"), "`ab;'\"\\ x`");
  EXPECT_FALSE(QuoteTaosIdent("a`b").has_value());
  EXPECT_FALSE(QuoteTaosIdent("").has_value());
  EXPECT_FALSE(QuoteTaosIdent(std::string("a\0", 2)).has_value());
  // Quotes and backslashes get a backslash in front, and newline, tab and carriage return become
  // two-character escapes. The semicolon needs none inside a literal.
  EXPECT_EQ(*QuoteTaosString("it's \\ \"q\"\n\t\r;"), "'it\\'s \\\\ \\\"q\\\"\\n\\t\\r;'");
  EXPECT_FALSE(QuoteTaosString(std::string("\0", 1)).has_value());
  // The probe's answer may name a column bare or wrapped in last_row(...), with or without
  // backquotes. Reducing all forms to the upper-case name lets them be compared without regard to
  // case.
  EXPECT_EQ(ProbeColumnName("last_row(`time`)"), "TIME");
  EXPECT_EQ(ProbeColumnName("LAST_ROW(ia)"), "IA");
  EXPECT_EQ(ProbeColumnName("Ia"), "IA");
  // FormatTaosTime prints local time, so the two texts below hold only while this object lives.
  ZoneUTC8 zone;
  EXPECT_EQ(FormatTaosTime(kTs), "2024-05-01 08:30:00.250");
  // One millisecond before the epoch must be rounded down to the previous second: 07:59:59 plus
  // 999 ms, not 08:00:00 with a negative fraction.
  EXPECT_EQ(FormatTaosTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
            "1970-01-01 07:59:59.999");
}

}  // namespace
}  // namespace service::init::tsdb
