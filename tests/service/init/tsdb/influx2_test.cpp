/*
 * Checks that the "influx2" back end accepts every query and write, answers empty and sends
 * nothing. A local HTTP server counts what reaches it; a direct Ping through the underlying client
 * then shows that the address and the counter work, so the zero before it means something.
 */
#include "service/init/tsdb/influx2.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "service/init/tsdb/tsdb.h"
#include "testing/http_server.h"

namespace service::init::tsdb {
namespace {

using namespace std::chrono_literals;
using context::Context;
using Json = util::json::Value;

// Counts every request that reaches it: an InfluxDB 2.x stand-in (none can
// be installed here).
class CountingServer {
 public:
  CountingServer() {
    // Runs before any route is looked up, so a request is counted whatever its method or path.
    // Handled ends the processing with the 204 set here.
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    });
    // Binding comes before serving, so the port is known and URL is valid once the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing_env::ServeAfterBind(server_);
  }
  ~CountingServer() {
    // Must come before the join, since the serving thread ends only when the server stops.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Influx2Test, EveryOperationAnswersEmptyWithoutContact) {
  CountingServer server;
  config::TSDB cfg;
  cfg.DBType = "influx2";
  cfg.Influx2.Addr = server.URL();
  cfg.Influx2.Token = "tok";
  auto built = NewTSDB(cfg);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto [db, cleanup] = std::move(*built);
  const Context ctx = Context::Background().WithTimeout(5s);
  auto q = db->Query(ctx, "status", "SELECT max(\"IA\") FROM \"p_m\" GROUP BY time(10m)");
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->empty());
  auto f = db->QueryField(ctx, "status", "p_m");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->empty());
  auto qf = db->QueryFilter(ctx, "status", {Json::object({{"a", 1}})});
  ASSERT_TRUE(qf.has_value());
  EXPECT_TRUE(qf->empty());
  EXPECT_TRUE(db->Write(ctx, "status", {{.TableName = "m", .Fields = {{"v", Json(1)}}}}).has_value());
  EXPECT_EQ(server.requests, 0);

  // The client underneath is a working one, closed by the clean-up.
  auto* influx2 = dynamic_cast<Influx2*>(db.get());
  ASSERT_NE(influx2, nullptr);
  ASSERT_TRUE(influx2->Client()->Ping(ctx).has_value());
  EXPECT_EQ(server.requests, 1);
  cleanup();
  EXPECT_TRUE(influx2->Client()->Closed());
  // A closed client must refuse by itself: the request count stays at 1.
  EXPECT_FALSE(influx2->Client()->Ping(ctx).has_value());
  EXPECT_EQ(server.requests, 1);
  // The operations still answer empty after the clean-up.
  EXPECT_TRUE(db->Query(ctx, "status", "x").has_value());
}

}  // namespace
}  // namespace service::init::tsdb
