// One run of the running-time job at plant size, on the stack's InfluxDB,
// Redis and broker, with the platform's asset service played by an HTTP
// server of its own.
//
// N assets of one model; every asset has IA, CC1 and DCSTATUS points at the
// two ends of a two-day window and a few in between, so that each of the
// three statements answers N series filled over all 288 ten-minute buckets
// (the fill's zeros), of which a few per asset pass the series' value test.
//
//   BM_RunningTimeJob/N   one evaluation over the window (TYM::tym, through the tests' TYMPeer); counters:
//     run_s            the run: asset list, the three series queries, one
//                      publication per asset
//     ref_s            the reference: a plain libcurl client posting the same
//                      three statements one after the other and dropping the
//                      answers unread, in the same process right before
//                      (ref_before_s) and right after (ref_after_s) the run;
//                      ref_s is their mean
//     ratio            run_s / ref_s
//     allowed_s        1.2 * ref_s + 2 s, what the run may take
//     answer_mb        the bytes of the three answers (reference)
//     rss_before_mb, rss_peak_mb, rss_growth_mb
//                      resident memory right before the run (after handing
//                      free heap back to the system), its highest sample
//                      during the run (every 5 ms), and peak minus before
//     publish_s        from the first publication to the end of the last
//     published, right, wrong, missing, repeated
//                      messages the bus took; assets whose one message
//                      carried the expected minutes; messages with other
//                      minutes; assets without a message; second messages
//     setup_s          writing the points
//
// Sizes: the benchmark's argument (10,000 and 50,000 assets). Needs the stack
// (scripts/stack.sh): STATUS_TEST_INFLUX_URL, STATUS_TEST_REDIS_ADDR,
// STATUS_TEST_MQTT_ADDR. Each size writes its points into a database of its
// own and drops it at the end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/bll/tym.h"
#include "app/bll/tym_peer.h"
#include "bench_env.h"
#include "json_server.h"
#include "service/api/api.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/init/tsdb/tsdb.h"
#include "service/logger/logger.h"

namespace {

using namespace std::chrono_literals;
namespace bll = app::bll;
namespace mq = service::init::mq;
using service::context::Context;
using Clock = std::chrono::steady_clock;
using bench_support::Env;
using bench_support::RSSMegabytes;

constexpr const char* kModel = "pump";
// The window: from 2026-12-01T08:00Z (16:00 at UTC+8), 288 buckets, split
// after the first 144.
constexpr std::int64_t kStart = 1796112000;
constexpr std::int64_t kNow = kStart + 287 * 600 + 300;
constexpr int kBuckets = 288;

std::string Asset(long i) { return "a" + std::to_string(i); }

// The points of asset i: (field, bucket, value).
struct Point {
  const char* field;
  int bucket;
  double value;
};
std::vector<Point> PointsOf(long i) {
  const int k = static_cast<int>(i % 144);
  std::vector<Point> p = {
      {"IA", 0, 0.5},       {"IA", kBuckets - 1, 0.5},       {"IA", k, 5.0},
      {"CC1", 1, 0},        {"CC1", kBuckets - 2, 0},        {"CC1", 144 + k, 2.0},
      {"DCSTATUS", 2, 0.0}, {"DCSTATUS", kBuckets - 3, 4.0}, {"DCSTATUS", 144 + static_cast<int>((i * 7) % 144), 8192},
  };
  if (i % 3 == 0) p.push_back({"IA", 200, 3.0});
  return p;
}

// The minutes asset i must get: (today, yesterday).
std::pair<long, long> Expected(long i) {
  std::set<int> marked;
  for (const auto& p : PointsOf(i)) {
    const std::string_view f = p.field;
    const bool pass = f == "IA" ? p.value > 1 : f == "CC1" ? p.value > 0 : (static_cast<long>(p.value) & 0x2000) != 0;
    if (pass) marked.insert(p.bucket);
  }
  long today = 0, yesterday = 0;
  for (int b : marked) (b < 144 ? yesterday : today) += 10;
  return {today, yesterday};
}

size_t Drop(char*, size_t size, size_t n, void* user) {
  *static_cast<std::uint64_t*>(user) += size * n;
  return size * n;
}

// The plain client: the points in, and the reference fetch.
class Plain {
 public:
  explicit Plain(std::string url) : url_(std::move(url)), h_(curl_easy_init()) {}
  ~Plain() { curl_easy_cleanup(h_); }

  bool Post(const std::string& path, const std::string& body, long want, std::uint64_t* bytes = nullptr) {
    std::uint64_t sink = 0;
    curl_easy_reset(h_);
    const std::string url = url_ + path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Drop);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, bytes ? bytes : &sink);
    if (curl_easy_perform(h_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status == want;
  }

  std::string Form(const std::string& q, const std::string& db) {
    char* eq = curl_easy_escape(h_, q.data(), static_cast<int>(q.size()));
    std::string form = "q=" + std::string(eq) + "&db=" + db;
    curl_free(eq);
    return form;
  }

 private:
  std::string url_;
  CURL* h_;
};

// The bus seen by the job: each publication is checked against the minutes
// its asset must get, then sent on.
class CheckingMQ final : public mq::MQ {
 public:
  CheckingMQ(std::shared_ptr<mq::MQ> inner, long assets) : inner_(std::move(inner)), seen_(assets) {
    for (long i = 0; i < assets; ++i) want_.push_back(Expected(i));
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  service::errors::Status Consume(const Context& ctx, const std::vector<std::string>& t, int n,
                                  mq::Handler h) override {
    return inner_->Consume(ctx, t, n, std::move(h));
  }
  service::errors::Status UnSubscription(const Context& ctx, const std::vector<std::string>& t) override {
    return inner_->UnSubscription(ctx, t);
  }
  service::errors::Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                                  const std::string& payload) override {
    const auto at = Clock::now();
    if (published == 0) first_ = at;
    Check(topic.size() == 3 ? topic[2] : "", payload);
    auto st = inner_->Publish(ctx, topic, payload);
    if (st) ++published;
    last_ = Clock::now();
    return st;
  }

  // From the first publication's start to the last one's end.
  double PublishSeconds() const { return std::chrono::duration<double>(last_ - first_).count(); }
  long Right() const { return right_; }
  long Wrong() const { return wrong_; }
  long Repeated() const { return repeated_; }
  long Missing() const { return static_cast<long>(std::count(seen_.begin(), seen_.end(), 0)); }
  std::atomic<long> published{0};

 private:
  static long Field(const std::string& s, std::string_view key) {
    auto at = s.find(key);
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + key.size());
  }
  void Check(const std::string& id, const std::string& payload) {
    const long i = id.size() > 1 ? std::atol(id.c_str() + 1) : -1;
    if (i < 0 || i >= static_cast<long>(seen_.size())) return (void)++wrong_;
    if (seen_[i]++) ++repeated_;
    const bool ok =
        Field(payload, "\"todayYun\":") == want_[i].first && Field(payload, "\"yesterdayYun\":") == want_[i].second;
    ++(ok ? right_ : wrong_);
  }

  std::shared_ptr<mq::MQ> inner_;
  std::vector<std::pair<long, long>> want_;
  std::vector<std::uint8_t> seen_;
  long right_ = 0, wrong_ = 0, repeated_ = 0;
  Clock::time_point first_{}, last_{};
};

std::string Statement(const std::string& measurement, const char* field) {
  return "SELECT max(\"" + std::string(field) + "\") AS \"val\" FROM \"" + measurement + "\" WHERE time > " +
         std::to_string(kStart) + "000000000 and time < " + std::to_string(kNow) +
         "000000000 GROUP BY time(10m),id,record FILL(0)";
}

void BM_RunningTimeJob(benchmark::State& state) {
  const std::string influx = Env("STATUS_TEST_INFLUX_URL"), redis = Env("STATUS_TEST_REDIS_ADDR"),
                    mqtt = Env("STATUS_TEST_MQTT_ADDR");
  if (influx.empty() || redis.empty() || mqtt.empty()) return state.SkipWithError("the stack is not running");
  const long assets = state.range(0);
  service::logger::SetLevel(3);  // warnings and errors only

  const std::string tag = std::to_string(std::random_device{}() % 1000000);
  const std::string project = "tymb" + tag, db = "tymbench" + tag, measurement = project + "_" + kModel;
  Plain plain(influx);
  if (!plain.Post("/query", "q=" + std::string("CREATE%20DATABASE%20") + db, 200))
    return state.SkipWithError("creating the database");

  // The points, in line protocol batches.
  const auto setup_start = Clock::now();
  std::string batch;
  long lines = 0;
  for (long i = 0; i < assets; ++i) {
    for (const auto& p : PointsOf(i)) {
      batch += measurement + ",id=" + Asset(i) + ",record=0 " + p.field + "=" + std::to_string(p.value) + " " +
               std::to_string(kStart + p.bucket * 600 + 60) + "\n";
      ++lines;
    }
    if (lines >= 20000 || i + 1 == assets) {
      if (!plain.Post("/write?db=" + db + "&precision=s", batch, 204)) return state.SkipWithError("writing points");
      batch.clear();
      lines = 0;
    }
  }
  const double setup_s = std::chrono::duration<double>(Clock::now() - setup_start).count();

  std::string list = "[";
  for (long i = 0; i < assets; ++i)
    list += std::string(i ? "," : "") + R"({"id":")" + Asset(i) + R"(","name":"泵)" + std::to_string(i) + R"("})";
  list += "]";
  bench_support::FixedJSONServer service(std::move(list));

  service::config::Redis rc;
  rc.Addrs = {redis};
  auto r = service::init::redisdb::NewRedisDB(rc);
  if (!r) return state.SkipWithError(r.error().Text().c_str());
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  (void)r->first->HSet(Context::Background().WithTimeout(10s), "authToken",
                       {{project, R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(exp.count() + 3600) +
                                      R"(,"accessToken":"tok"})"}});
  service::config::MQTT mc;
  mc.Host = mqtt.substr(0, mqtt.rfind(':'));
  mc.Port = std::stoi(mqtt.substr(mqtt.rfind(':') + 1));
  auto bus = mq::NewMQ({}, mc, {});
  if (!bus) return state.SkipWithError(bus.error().Text().c_str());
  service::config::TSDB tc;
  tc.Influx.Addr = influx;
  auto ts = service::init::tsdb::NewTSDB(tc);
  if (!ts) return state.SkipWithError(ts.error().Text().c_str());

  auto checking = std::make_shared<CheckingMQ>(bus->first, assets);
  auto job = std::make_shared<bll::TYM>(
      bll::TYM::Deps{.Mq = checking,
                     .APIClient = bll::AdaptAPIClient(service::api::NewClient(r->first, {"http", service.host(), 60})),
                     .TSDBClient = ts->first},
      bll::TYM::Identity{.ProjectId = project, .TYMModelID = kModel, .DBName = db});

  auto reference = [&](std::uint64_t& bytes) {
    const auto start = Clock::now();
    for (const char* field : {"IA", "CC1", "DCSTATUS"})
      if (!plain.Post("/query", plain.Form(Statement(measurement, field), db), 200, &bytes)) return -1.0;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  std::uint64_t bytes = 0, bytes_after = 0;
  const double ref_before = reference(bytes);
  if (ref_before < 0) return state.SkipWithError("reference fetch");

  malloc_trim(0);
  const double rss_before = RSSMegabytes();
  std::atomic<bool> sampling{true};
  std::atomic<double> rss_peak{rss_before};
  std::thread sampler([&] {
    while (sampling) {
      rss_peak = std::max(rss_peak.load(), RSSMegabytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  double run_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto st =
        bll::TYMPeer::Evaluate(*job, Context::Background().WithTimeout(30min), kModel,
                               bll::SysTime(std::chrono::seconds(kNow)), bll::SysTime(std::chrono::seconds(kStart)));
    run_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(run_s);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  sampling = false;
  sampler.join();

  const double ref_after = reference(bytes_after);
  const double ref_s = (ref_before + ref_after) / 2;
  std::fprintf(stderr,
               "assets %ld: run %.2f s, reference %.2f / %.2f s (%.1f MB), rss %.1f -> peak %.1f MB; "
               "published %ld in %.2f s, right %ld wrong %ld missing %ld repeated %ld; setup %.1f s\n",
               assets, run_s, ref_before, ref_after, static_cast<double>(bytes) / 1e6, rss_before, rss_peak.load(),
               checking->published.load(), checking->PublishSeconds(), checking->Right(), checking->Wrong(),
               checking->Missing(), checking->Repeated(), setup_s);

  state.counters["run_s"] = run_s;
  state.counters["ref_before_s"] = ref_before;
  state.counters["ref_after_s"] = ref_after;
  state.counters["ref_s"] = ref_s;
  state.counters["ratio"] = run_s / ref_s;
  state.counters["allowed_s"] = 1.2 * ref_s + 2;
  state.counters["answer_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["rss_before_mb"] = rss_before;
  state.counters["rss_peak_mb"] = rss_peak.load();
  state.counters["rss_growth_mb"] = rss_peak.load() - rss_before;
  state.counters["published"] = static_cast<double>(checking->published.load());
  state.counters["right"] = static_cast<double>(checking->Right());
  state.counters["wrong"] = static_cast<double>(checking->Wrong());
  state.counters["missing"] = static_cast<double>(checking->Missing());
  state.counters["repeated"] = static_cast<double>(checking->Repeated());
  state.counters["publish_s"] = checking->PublishSeconds();
  state.counters["setup_s"] = setup_s;

  (void)plain.Post("/query", "q=DROP%20DATABASE%20" + db, 200);
  (void)r->first->HDel(Context::Background().WithTimeout(10s), "authToken", {project});
  ts->second();
  bus->second();
  r->second();
}

BENCHMARK(BM_RunningTimeJob)->Arg(10000)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
