#include "service/metrics/metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include "service/metrics/server.h"
#include "testing/env.h"

namespace service::metrics {
namespace {

using namespace std::chrono_literals;

TEST(TextForm, ValuesAndEscapes) {
  struct Case {
    double v;
    std::string want;
  } values[] = {
      {0, "0"},
      {42, "42"},
      {0.25, "0.25"},
      {1e-3, "0.001"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : values) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;

  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  EXPECT_EQ(EscapeHelp("a\\b\"c\nd"), "a\\\\b\"c\\nd");  // quotes stay in help texts

  TextWriter w;
  w.Family("x_total", "Things.\nMore", "counter");
  w.Sample("x_total", {{"k", "v\"1"}, {"j", "2"}}, uint64_t{7});
  w.Sample("y", {}, int64_t{-3});
  EXPECT_EQ(w.Text(),
            "# HELP x_total Things.\\nMore\n# TYPE x_total counter\n"
            "x_total{k=\"v\\\"1\",j=\"2\"} 7\n"
            "y -3\n");
}

TEST(TextForm, HistogramBucketsAreCumulative) {
  Histogram h({0.01, 0.1, 1});
  for (auto d : {5ms, 10ms, 50ms, 2000ms, 3000ms}) h.Observe(d);
  h.Observe(-1ms);  // a clock step back counts as zero
  TextWriter w;
  w.HistogramSamples("d_seconds", {{"job", "a"}}, h.Read());
  EXPECT_EQ(w.Text(),
            "d_seconds_bucket{job=\"a\",le=\"0.01\"} 3\n"  // -1ms, 5ms and exactly 10ms
            "d_seconds_bucket{job=\"a\",le=\"0.1\"} 4\n"
            "d_seconds_bucket{job=\"a\",le=\"1\"} 4\n"
            "d_seconds_bucket{job=\"a\",le=\"+Inf\"} 6\n"
            "d_seconds_sum{job=\"a\"} 5.065\n"
            "d_seconds_count{job=\"a\"} 6\n");
}

// Every line of a scrape is a comment or "name{labels} value".
void ExpectWellFormed(const std::string& text) {
  static const std::regex line(
      R"(^(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*|[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? ([-+]?[0-9.eE+-]+|[+-]Inf|NaN))$)");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "no line break at the end";
    std::string l = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    start = end + 1;
  }
}

// The value of the sample `series` (name with labels, exactly as written).
double Sample(const std::string& text, const std::string& series) {
  std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nan("");
  at += series.size() + 2;
  return std::stod(text.substr(at, text.find('\n', at) - at));
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = NewServer("127.0.0.1:0", 300ms);
    ASSERT_TRUE(built) << built.error().Text();
    std::tie(server_, stop_) = std::move(*built);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    client_->set_read_timeout(5, 0);
  }
  void TearDown() override {
    if (stop_) stop_();
  }
  std::shared_ptr<Server> server_;
  errors::CleanupFunc stop_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(Listener, ScrapeShowsWhatTheEngineCounted) {
  auto before = client_->Get("/metrics");
  ASSERT_TRUE(before) << httplib::to_string(before.error());
  const double queued0 = Sample(before->body, "status_messages_total{result=\"queued\"}");
  const double rejected0 = Sample(before->body, "status_messages_total{result=\"rejected\"}");
  ASSERT_FALSE(std::isnan(queued0)) << before->body;

  // What the engine's hooks do for three queued messages, one rejected one
  // and a flush that takes the three.
  for (int i = 0; i < 3; ++i) {
    CountMessage(Message::kQueued);
    AddPending(1);
  }
  CountMessage(Message::kRejected);
  CountStoreError();
  const double pending = static_cast<double>(Default().pending.Value());
  {
    FlushTick tick;
    tick.Batch(3);
    std::this_thread::sleep_for(2ms);
  }
  JobStats& job = ForJob("scrape_test");
  job.Ran(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), 1500ms);
  SetBusConnected(true);

  auto res = client_->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = res->body;
  ExpectWellFormed(m);
  EXPECT_EQ(Sample(m, "status_messages_total{result=\"queued\"}"), queued0 + 3) << m;
  EXPECT_EQ(Sample(m, "status_messages_total{result=\"rejected\"}"), rejected0 + 1) << m;
  EXPECT_EQ(Sample(m, "status_pending_updates"), pending - 3) << m;
  EXPECT_GE(Sample(m, "status_flush_duration_seconds_count"), 1) << m;
  EXPECT_GE(Sample(m, "status_flush_duration_seconds_sum"), 0.002) << m;
  EXPECT_GE(Sample(m, "status_store_errors_total"), 1) << m;
  EXPECT_EQ(Sample(m, "status_bus_connected"), 1) << m;
  EXPECT_EQ(Sample(m, "status_job_last_run_timestamp_seconds{job=\"scrape_test\"}"), 1700000000) << m;
  EXPECT_EQ(Sample(m, "status_job_last_duration_seconds{job=\"scrape_test\"}"), 1.5) << m;
  EXPECT_EQ(Sample(m, "status_job_runs_total{job=\"scrape_test\",result=\"ran\"}"), 1) << m;
  for (const char* family : {"status_messages_total counter", "status_pending_updates gauge",
                             "status_flush_duration_seconds histogram", "status_store_errors_total counter",
                             "status_bus_connected gauge", "status_job_last_run_timestamp_seconds gauge",
                             "status_job_last_duration_seconds gauge", "status_job_runs_total counter"})
    EXPECT_NE(m.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;

  auto other = client_->Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(Listener, HealthFollowsTheBusAndTheFlushTicks) {
  auto health = [&] {
    auto res = client_->Get("/healthz");
    EXPECT_TRUE(res);
    return res ? std::pair{res->status, res->body} : std::pair{0, std::string()};
  };
  SetBusConnected(true);
  { FlushTick tick; }
  EXPECT_EQ(health(), (std::pair{200, std::string("ok\n")}));

  SetBusConnected(false);
  EXPECT_EQ(health(), (std::pair{503, std::string("bus not connected\n")}));
  SetBusConnected(true);

  // This listener allows 300 ms since the last tick.
  std::this_thread::sleep_for(400ms);
  auto [code, body] = health();
  EXPECT_EQ(code, 503);
  EXPECT_EQ(body.rfind("last flush tick ended ", 0), 0u) << body;
  { FlushTick tick; }
  EXPECT_EQ(health().first, 200);
}

TEST(Health, NoTickYetIsUnhealthy) {
  Engine e;
  e.bus_connected.Set(1);
  auto h = Check(e, std::chrono::steady_clock::now(), 5s);
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.reason, "no flush tick yet");
}

TEST(NewServer, RefusesBadAddressesAndBusyPorts) {
  for (std::string addr : {"", "9464", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:70000", "::1:9464", "256.1.1.1:0"}) {
    auto built = NewServer(addr);
    EXPECT_FALSE(built) << addr;
    if (!built) {
      EXPECT_NE(built.error().Text().find(addr.empty() ? "metrics" : addr), std::string::npos) << addr;
    }
  }
  auto first = NewServer("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().Text();
  auto busy = NewServer("127.0.0.1:" + std::to_string(first->first->Port()));
  EXPECT_FALSE(busy);
  first->second();
  // Once stopped, the port is free again.
  auto again = NewServer("127.0.0.1:" + std::to_string(first->first->Port()));
  EXPECT_TRUE(again) << again.error().Text();
  if (again) again->second();
}

}  // namespace
}  // namespace service::metrics
