// One online check run at scale, through the real document store, Redis and
// broker, with the project service played by an HTTP server of its own:
// P projects of N assets each, every one of the configured model; half of
// them have a fresh latest value (online), half a stale one (offline, then
// "通讯中断"); every STATUS_BENCH_TIMEOUT_EVERY-th asset also has a recent
// "timeoutTime", so it goes through the asset cache (its entry waiting in
// Redis, as the platform's other services keep it).
//
//   BM_OnlineCheck   one run (the online check job's); counters:
//     run_s              the run's duration (where it goes inside the run:
//                        perf record -g on this program)
//     assets, lookups    documents examined, latest values looked up
//     published          data messages the bus took
//     queued             status changes queued
//     rss_before_mb, rss_peak_mb, rss_after_mb, rss_growth_mb
//                        the process's resident memory before the run, its
//                        highest sample during the run (every 10 ms), after
//                        it, and after minus before
//     flush_s            the flush ticks that then wrote the queued changes
//                        (one after another, as the scheduler would run them)
//     commlost_in_store  documents holding "通讯中断" afterwards (checked
//                        with a plain client: must equal the stale assets)
//     ref_docs_s         the reference: the same documents with the same
//                        projection read by a plain libmongoc client, one
//                        project after another, in the same process right
//                        before the run
//
// Sizes (environment): STATUS_BENCH_ASSETS (100000 in all),
// STATUS_BENCH_PROJECTS (10), STATUS_BENCH_TIMEOUT_EVERY (10; 0: none),
// STATUS_BENCH_FLUSH_S (1800: the flush's time limit). The run's figures
// are also printed to standard error as soon as it ends.
// Needs the stack (scripts/stack.sh): STATUS_TEST_MQTT_ADDR,
// STATUS_TEST_REDIS_ADDR, STATUS_TEST_MONGO_URI.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/bll/task.h"
#include "app/bll/task_peer.h"
#include "app/model/task.h"
#include "bench_env.h"
#include "json_server.h"
#include "service/api/api.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/logger/logger.h"

namespace {

using namespace std::chrono_literals;
namespace bll = app::bll;
using app::bll::TaskPeer;
using service::context::Context;
using Clock = std::chrono::steady_clock;

using bench_support::Env;
using bench_support::EnvInt;
using bench_support::RSSMegabytes;

const char* kModel = "pump";
const char* kCommLost = "通讯中断";

std::string Asset(long i) { return "n" + std::to_string(i); }
// Asset i is stale (offline) when odd.
bool Stale(long i) { return i % 2 == 1; }

// The plain driver client: the documents in, the reference read, the check
// of what the flush wrote.
class Plain {
 public:
  explicit Plain(const std::string& uri) : client_(mongoc_client_new(uri.c_str())) {}
  ~Plain() {
    if (client_) mongoc_client_destroy(client_);
  }
  bool ok() const { return client_ != nullptr; }

  bool Insert(const std::string& project, long n, long timeout_every, int64_t recent_ms) {
    mongoc_collection_t* col = mongoc_client_get_collection(client_, project.c_str(), "node");
    bool ok = true;
    for (long first = 0; ok && first < n; first += 500) {
      bson_t* docs[500];  // a plain array: a vector of bson_t* drops the type's alignment attribute
      std::size_t count = 0;
      for (long i = first; i < std::min(n, first + 500); ++i) {
        bson_t* d = BCON_NEW("_id", BCON_UTF8(Asset(i).c_str()), "model", BCON_UTF8(kModel), "status",
                             BCON_UTF8("运行"), "name", BCON_UTF8(("泵" + std::to_string(i)).c_str()));
        if (timeout_every > 0 && i % timeout_every == 0) BSON_APPEND_DATE_TIME(d, "timeoutTime", recent_ms);
        docs[count++] = d;
      }
      bson_error_t err{};
      ok = mongoc_collection_insert_many(col, const_cast<const bson_t**>(docs), count, nullptr, nullptr, &err);
      for (std::size_t i = 0; i < count; ++i) bson_destroy(docs[i]);
    }
    mongoc_collection_destroy(col);
    return ok;
  }

  // Reads the two keys of every document, as the check asks for them.
  long ReadAll(const std::string& project) {
    mongoc_collection_t* col = mongoc_client_get_collection(client_, project.c_str(), "node");
    bson_t* pipeline = BCON_NEW("pipeline", "[", "{", "$project", "{", "model", BCON_INT32(1), "timeoutTime",
                                BCON_INT32(1), "}", "}", "]");
    mongoc_cursor_t* cursor = mongoc_collection_aggregate(col, MONGOC_QUERY_NONE, pipeline, nullptr, nullptr);
    const bson_t* doc = nullptr;
    long n = 0;
    while (mongoc_cursor_next(cursor, &doc)) ++n;
    mongoc_cursor_destroy(cursor);
    bson_destroy(pipeline);
    mongoc_collection_destroy(col);
    return n;
  }

  long Count(const std::string& project, const char* status) {
    mongoc_collection_t* col = mongoc_client_get_collection(client_, project.c_str(), "node");
    bson_t* filter = BCON_NEW("status", BCON_UTF8(status));
    bson_error_t err{};
    int64_t n = mongoc_collection_count_documents(col, filter, nullptr, nullptr, nullptr, &err);
    bson_destroy(filter);
    mongoc_collection_destroy(col);
    return n;
  }

  // Drops the projects of earlier runs of this benchmark ("onl..._<k>").
  void DropLeftovers() {
    char** names = mongoc_client_get_database_names_with_opts(client_, nullptr, nullptr);
    for (char** n = names; n && *n; ++n)
      if (std::string_view(*n).starts_with("onl") && std::string_view(*n).find('_') != std::string_view::npos) Drop(*n);
    bson_strfreev(names);
  }

  void Drop(const std::string& project) {
    mongoc_database_t* d = mongoc_client_get_database(client_, project.c_str());
    mongoc_database_drop(d, nullptr);
    mongoc_database_destroy(d);
  }

 private:
  mongoc_client_t* client_ = nullptr;
};

void BM_OnlineCheck(benchmark::State& state) {
  const std::string mqtt = Env("STATUS_TEST_MQTT_ADDR"), redis = Env("STATUS_TEST_REDIS_ADDR"),
                    mongo = Env("STATUS_TEST_MONGO_URI");
  if (mqtt.empty() || redis.empty() || mongo.empty()) return state.SkipWithError("the stack is not running");
  const long projects = std::max(1L, EnvInt("STATUS_BENCH_PROJECTS", 10));
  const long per_project = std::max(1L, EnvInt("STATUS_BENCH_ASSETS", 100000) / projects);
  const long timeout_every = EnvInt("STATUS_BENCH_TIMEOUT_EVERY", 10);
  service::logger::SetLevel(3);  // warnings and errors only

  const auto now = std::chrono::system_clock::now();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string root = "onl" + std::to_string(std::random_device{}() % 1000000);
  std::vector<std::string> ids;
  std::string list = "[";
  for (long k = 0; k < projects; ++k) {
    ids.push_back(root + "_" + std::to_string(k));
    list += (k ? "," : "") + std::string(R"({"id":")") + ids.back() + R"("})";
  }
  list += "]";

  mongoc_init();
  Plain plain(mongo);
  if (!plain.ok()) return state.SkipWithError("plain client");
  plain.DropLeftovers();  // of an earlier run that was cut off
  for (const auto& p : ids)
    if (!plain.Insert(p, per_project, timeout_every, now_ms - 60'000)) return state.SkipWithError("inserting");

  service::config::Redis rc;
  rc.Addrs = {redis};
  auto r = service::init::redisdb::NewRedisDB(rc);
  if (!r) return state.SkipWithError(r.error().Text().c_str());
  service::config::Mongo dc;
  dc.Addr = mongo;
  auto d = service::init::mongodb::NewMongoDB(dc);
  if (!d) return state.SkipWithError(d.error().Text().c_str());
  service::config::MQTT mc;
  mc.Host = mqtt.substr(0, mqtt.rfind(':'));
  mc.Port = std::stoi(mqtt.substr(mqtt.rfind(':') + 1));
  auto bus = service::init::mq::NewMQ({}, mc, {});
  if (!bus) return state.SkipWithError(bus.error().Text().c_str());
  auto& cli = *r->first;

  // The latest values, and the cache entries of the assets with a timeout.
  const auto ctx = Context::Background().WithTimeout(120s);
  for (const auto& p : ids) {
    for (long first = 0; first < per_project; first += 1000) {
      auto pipe = cli.Pipeline();
      for (long i = first; i < std::min(per_project, first + 1000); ++i) {
        const int64_t at = Stale(i) ? now_ms - 3'600'000 : now_ms - 10'000;
        pipe->Do({"HSET", p + "/data", Asset(i) + "|DCSTATUS", R"({"time":)" + std::to_string(at) + R"(,"value":1})"});
        if (timeout_every > 0 && i % timeout_every == 0)
          pipe->Do({"HSET", p + "/node", Asset(i),
                    R"({"id":")" + Asset(i) + R"(","model":"pump","name":"泵)" + std::to_string(i) +
                        R"(","status":"运行"})"});
      }
      if (!pipe->Exec(ctx)) return state.SkipWithError("filling Redis");
    }
  }
  (void)cli.HSet(ctx, "authToken",
                 {{"baseToken", R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(now_ms / 1000 + 3600) +
                                    R"(,"accessToken":"tok"})"}});

  // The reference: the documents alone, through a plain client.
  const auto ref_start = Clock::now();
  long ref_docs = 0;
  for (const auto& p : ids) ref_docs += plain.ReadAll(p);
  const double ref_docs_s = std::chrono::duration<double>(Clock::now() - ref_start).count();

  bench_support::FixedJSONServer service(list);
  auto task = std::make_shared<bll::Task>(
      bll::Task::Deps{
          .TaskModel = std::make_shared<app::model::Task>(d->first, r->first),
          .Mq = bus->first,
          .APIClient = bll::AdaptAPIClient(service::api::NewClient(r->first, {"http", service.host(), 30}))},
      bll::Task::Identity{.YJID = kModel});

  const double rss_before = RSSMegabytes();
  std::atomic<bool> sampling{true};
  std::atomic<double> rss_peak{rss_before};
  std::thread sampler([&] {
    while (sampling) {
      rss_peak = std::max(rss_peak.load(), RSSMegabytes());
      std::this_thread::sleep_for(10ms);
    }
  });
  double run_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto st = TaskPeer::CheckOnline(*task);
    run_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(run_s);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  sampling = false;
  sampler.join();
  const double rss_after = RSSMegabytes();

  const auto& s = TaskPeer::CheckSteps(*task);
  // The run's own figures, before the (long) flush.
  std::fprintf(stderr,
               "run %.2f s; assets %ld published %ld queued %ld; rss %.1f -> %.1f MB (peak %.1f); ref docs %.2f s\n",
               run_s, static_cast<long>(s.Assets.load()), static_cast<long>(s.Published.load()),
               static_cast<long>(s.Queued.load()), rss_before, rss_after, rss_peak.load(), ref_docs_s);

  // The flush writes what the run queued, one tick after another, for at
  // most STATUS_BENCH_FLUSH_S seconds.
  const auto flush_start = Clock::now();
  const auto flush_end = flush_start + std::chrono::seconds(EnvInt("STATUS_BENCH_FLUSH_S", 1800));
  while (TaskPeer::PendingCount(*task) > 0 && Clock::now() < flush_end) TaskPeer::Tick(*task);
  const double flush_s = std::chrono::duration<double>(Clock::now() - flush_start).count();
  long commlost = 0;
  for (const auto& p : ids) commlost += plain.Count(p, kCommLost);

  state.counters["run_s"] = run_s;
  state.counters["assets"] = static_cast<double>(s.Assets.load());
  state.counters["lookups"] = static_cast<double>(s.Lookups.load());
  state.counters["published"] = static_cast<double>(s.Published.load());
  state.counters["queued"] = static_cast<double>(s.Queued.load());
  state.counters["expected_msgs"] = static_cast<double>(projects * per_project);
  state.counters["rss_before_mb"] = rss_before;
  state.counters["rss_peak_mb"] = rss_peak.load();
  state.counters["rss_after_mb"] = rss_after;
  state.counters["rss_growth_mb"] = rss_after - rss_before;
  state.counters["flush_s"] = flush_s;
  state.counters["commlost_in_store"] = static_cast<double>(commlost);
  state.counters["expected_commlost"] = static_cast<double>(projects * (per_project / 2));
  state.counters["ref_docs_s"] = ref_docs_s;
  state.counters["ref_docs"] = static_cast<double>(ref_docs);

  std::vector<std::string> keys;
  for (const auto& p : ids)
    for (const char* k : {"/data", "/node", "/node/lock"}) keys.push_back(p + k);
  (void)cli.Del(ctx, keys);
  for (const auto& p : ids) plain.Drop(p);
  bus->second();
  d->second();
  r->second();
}

BENCHMARK(BM_OnlineCheck)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
