// The real binary under a hostile publisher: topics that name the store's own
// databases, and messages and topic levels far longer than any device sends.
#include <gtest/gtest.h>
#include <httplib.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "testing/env.h"

namespace {

using namespace e2e;
using HostileE2E = e2e::StackTest;

// The collections of database `db` in the store at `uri` (empty when it
// has none or cannot be asked; `error` says which).
std::vector<std::string> Collections(const std::string& uri, const std::string& db, std::string& error) {
  std::vector<std::string> out;
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (!client) {
    error = "bad uri";
    return out;
  }
  mongoc_database_t* d = mongoc_client_get_database(client, db.c_str());
  bson_error_t err;
  char** names = mongoc_database_get_collection_names_with_opts(d, nullptr, &err);
  if (names) {
    for (char** n = names; *n; ++n) out.emplace_back(*n);
    bson_strfreev(names);
  } else {
    error = err.message;
  }
  mongoc_database_destroy(d);
  mongoc_client_destroy(client);
  return out;
}

// Drops the collection `col` of database `db` when it exists, so that what a
// run finds was written by that run.
void Drop(const std::string& uri, const std::string& db, const std::string& col) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (!client) return;
  mongoc_collection_t* c = mongoc_client_get_collection(client, db.c_str(), col.c_str());
  bson_error_t err;
  (void)mongoc_collection_drop(c, &err);
  mongoc_collection_destroy(c);
  mongoc_client_destroy(client);
}

double Sample(const std::string& scrape, const std::string& series) {
  std::size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  at += series.size() + 2;
  return std::stod(scrape.substr(at, scrape.find('\n', at) - at));
}

std::string Scrape(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(5, 0);
  auto res = c.Get("/metrics");
  return res ? res->body : "";
}

// A publisher that names admin, local or config (in any case) as its
// project writes nothing there: each is refused with an error line naming it
// and counted as a store error. Outside texts far longer than any device
// sends (a number literal of a megabyte, topic levels of 5000 bytes) are
// quoted in the log up to a bound, with their length.
TEST_F(HostileE2E, ReservedDatabasesAreRefusedAndOutsideTextIsQuotedBounded) {
  mongoc_init();
  const std::vector<std::string> reserved = {"admin", "local", "config", "Admin", "CONFIG"};
  for (const auto& name : reserved) Drop(stack_.mongo, name, "node");
  PrivateBroker broker;
  Stack s = stack_;
  s.mqtt_port = broker.Port();
  BrokerClient pub(s.mqtt_host, broker.Port());
  ASSERT_TRUE(pub) << pub.Error();
  mongodb::Value doc(mongodb::OrderedDocument{{"_id", mongodb::Value("a1")}, {"model", mongodb::Value("m")}});
  ASSERT_TRUE(mongodb::SaveOne(Context().WithTimeout(5s), db_->Database(project_).Collection("node"), doc));
  const int port = ClosedPort();
  StatusProcess status(Config(s) + "[Metrics]\nAddr = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  ASSERT_TRUE(status.WaitLog("服务启动", 20s)) << status.Log();
  std::this_thread::sleep_for(1500ms);  // the subscription is made at the end of start-up

  const std::string running = R"({"modelId":"m","fields":{"DCSTATUS":8192}})";
  auto publish = [&](const std::vector<std::string>& topic, const std::string& body) {
    ASSERT_TRUE((*pub).Publish(Context().WithTimeout(5s), topic, body));
  };
  for (const auto& name : reserved) ASSERT_NO_FATAL_FAILURE(publish({"data", name, "x"}, running));
  const std::string literal(1'000'000, '9');
  ASSERT_NO_FATAL_FAILURE(
      publish({"data", project_, "a1"}, R"({"modelId":"m","fields":{"DCSTATUS":)" + literal + "}}"));
  const std::string long_project(5000, 'p'), long_asset(5000, 'q');
  ASSERT_NO_FATAL_FAILURE(publish({"data", long_project, "x"}, running));
  ASSERT_NO_FATAL_FAILURE(publish({"data", project_, long_asset}, running));
  ASSERT_NO_FATAL_FAILURE(publish({"data", project_, "a1"}, running));
  ASSERT_TRUE(WaitStatus("a1", "运行", 10s)) << StoredStatus("a1");

  // One refused write per reserved name and one for the long name.
  const double want_errors = static_cast<double>(reserved.size()) + 1;
  std::string scrape;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    scrape = Scrape(port);
    if (Sample(scrape, "status_store_errors_total") >= want_errors) break;
    std::this_thread::sleep_for(100ms);
  }
  AfterNextTick();
  scrape = Scrape(port);
  EXPECT_EQ(Sample(scrape, "status_store_errors_total"), want_errors) << scrape;

  const std::string log = status.Log();
  for (const auto& name : reserved) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Count(log, "批量更新资产在线状态失败:reserved database name: " + name + " 保留条数 0"), 1u);
    EXPECT_EQ(Count(log, "批量更新的项目资产(" + name + ")"), 0u);
    std::string error;
    auto cols = Collections(stack_.mongo, name, error);
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "node"), 0) << "a collection node in " << name;
  }
  EXPECT_EQ(Count(log, "接收的数据解序列化失败:json: cannot unmarshal number " + std::string(256, '9') +
                           "...(1000000 bytes) into Go value of type float64"),
            1u);
  EXPECT_EQ(Count(log, "database name longer than 63 bytes: " + std::string(256, 'p') + "...(5000 bytes)"), 1u);
  EXPECT_EQ(Count(log, "判断电参状态资产运行状态,资产编号:" + std::string(256, 'q') + "...(5000 bytes),值:8192"), 1u);
  std::istringstream lines(log);
  std::size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 2048u) << "a log line of " << longest << " bytes";

  status.Signal(SIGINT);
  EXPECT_EQ(status.Wait(10s), 0) << status.Log().substr(0, 4000);
  pub.Close();
}

}  // namespace
