/*
 * Checks that NewTaosDB builds a limited pool from an address and a connection count and hands
 * back a clean-up that closes it. The tests share the process-wide driver registry, so the
 * missing-driver case must come before the tests that call taossql::Register.
 */
#include "service/init/taos/taos.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fake_taos.h"
#include "service/init/taos/taossql/taossql.h"
#include "service/logger/logger.h"

namespace service::init::taos {
namespace {

using namespace std::chrono_literals;
using context::Context;

class Capture : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

// Runs first in this program: nothing has registered "taosSql" yet.
TEST(NewTaosDBTest, AMissingDriverFailsTheStart) {
  auto r = NewTaosDB({.Addr = "root:pw@http(127.0.0.1:6041)/", .MaxConn = 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "创建TaosDB客户端错误: sql: unknown driver \"taosSql\"");
}

TEST(NewTaosDBTest, ABadDataSourceNameFailsWithoutShowingThePassword) {
  taossql::Register();
  // The slash before "tcp" makes the name malformed; the error may say so but must not repeat the
  // password.
  auto r = NewTaosDB({.Addr = "root:hidden-pw@/tcp(127.0.0.1:6030)/", .MaxConn = 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("创建TaosDB客户端错误: taosSql: invalid data source name"))
      << r.error().Text();
  EXPECT_EQ(r.error().Text().find("hidden-pw"), std::string::npos);
}

TEST(NewTaosDBTest, ThePoolIsLimitedAndClosedByTheCleanUp) {
  taossql::Register();
  testing_taos::FakeTaos server;
  // Holds each statement long enough for the six threads to overlap, so the peak of 2 comes from
  // the pool limit and not from chance.
  server.Delay("CREATE DATABASE", 100ms);
  auto built = NewTaosDB({.Addr = server.DSN(), .MaxConn = 2});
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto [db, cleanup] = std::move(*built);
  EXPECT_TRUE(server.Requests().empty()) << "opening contacts nobody";
  EXPECT_EQ(db->GetStats().MaxOpenConnections, 2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back(
        [&] { EXPECT_TRUE(db->Exec(Context::Background().WithTimeout(10s), "CREATE DATABASE IF NOT EXISTS `d`")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.PeakInFlight(), 2);

  auto capture = std::make_shared<Capture>();
  // The log output is shared by the whole program, so it is put back before the captured text is
  // checked.
  auto old = logger::Output();
  logger::SetOutput(capture);
  cleanup();
  EXPECT_EQ(db->Exec(Context::Background(), "CREATE DATABASE `e`").error().Text(), "sql: database is closed");
  cleanup();  // closing a closed pool fails: logged, not returned
  logger::SetOutput(old);
  std::lock_guard lock(capture->mu);
  EXPECT_NE(capture->text.find("level=error msg=\"taos close error: sql: database is closed\""), std::string::npos)
      << capture->text;
}

}  // namespace
}  // namespace service::init::taos
