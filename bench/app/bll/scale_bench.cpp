// The status engine at scale, through the real broker and document store:
// N assets in P projects (the first with B of them), one data message per
// asset per second for S seconds, written by the one-second flush.
//
//   BM_Scale   one run; counters:
//     msgs_per_s         messages handled by the engine per second of load
//     lost               messages sent and never handled
//     tick_p50_ms/p99    duration of the flush ticks that wrote something
//     flush_upd_per_s    assets written per second of tick time (announcing
//                        included)
//     ref_upd_per_s      the reference: the store's own rate for the same
//                        writes (ordered bulks of update-one by _id, in
//                        commands of STATUS_BENCH_REF_CHUNK operations),
//                        sent by a plain libmongoc client in the same run,
//                        before and after the load (mean)
//     flush_vs_ref       flush_upd_per_s / ref_upd_per_s (the flush under
//                        the message load, the reference without it)
//     quiet_flush_upd_per_s, quiet_ref_upd_per_s, quiet_flush_vs_ref
//                        after the load: one tick of the first
//                        STATUS_BENCH_QUIET (2000) assets of the first
//                        project, timed alone, against the plain client's
//                        rate for the same assets right before and after
//     settle_s           from the last message sent until every document
//                        holds its asset's last status
//     rss_mb, rss_growth_mb  the process's resident memory at the end of
//                        the load, and its growth from before the engine
//                        started (the load generator's buffers included)
//
// Sizes and duration (environment): STATUS_BENCH_ASSETS (10000),
// STATUS_BENCH_PROJECTS (10), STATUS_BENCH_BIG (5000), STATUS_BENCH_SECONDS
// (60), STATUS_BENCH_REF_CHUNK (the flush's default command size, 40; 0: one
// command per project, which the local store cannot answer past its
// connection pool). Needs the stack
// (scripts/stack.sh): STATUS_TEST_MQTT_ADDR, STATUS_TEST_REDIS_ADDR,
// STATUS_TEST_MONGO_URI.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/bll/task.h"
#include "app/model/task.h"
#include "mqtt_load.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/logger/logger.h"

namespace {

using namespace std::chrono_literals;
namespace bll = app::bll;
namespace mq = service::init::mq;
using service::context::Context;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}
long EnvInt(const char* name, long def) {
  std::string v = Env(name);
  return v.empty() ? def : std::stol(v);
}

double RSSMegabytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

const char* kRunning = "运行";
const char* kStopped = "停止";

struct Layout {
  std::vector<std::string> projects;
  std::vector<int> sizes;
  int total = 0;
};

Layout MakeLayout(long assets, long projects, long big) {
  Layout l;
  const std::string root = "scale" + std::to_string(std::random_device{}() % 1000000);
  big = std::min(big, assets);
  for (long k = 0; k < projects; ++k) {
    l.projects.push_back(root + "_" + std::to_string(k));
    long size = k == 0 ? big : (assets - big) / std::max(1L, projects - 1);
    if (k == projects - 1 && k > 0) size = assets - big - (assets - big) / std::max(1L, projects - 1) * (projects - 2);
    l.sizes.push_back(static_cast<int>(size));
    l.total += static_cast<int>(size);
  }
  return l;
}

std::string Asset(int i) { return "n" + std::to_string(i); }

// A plain driver client: documents in, statuses out, and the reference write.
class Plain {
 public:
  explicit Plain(const std::string& uri) { client_ = mongoc_client_new(uri.c_str()); }
  ~Plain() {
    if (client_) mongoc_client_destroy(client_);
  }
  bool ok() const { return client_ != nullptr; }

  bool Insert(const std::string& project, int n) {
    mongoc_collection_t* col = mongoc_client_get_collection(client_, project.c_str(), "node");
    bool ok = true;
    for (int first = 0; ok && first < n; first += 50) {
      bson_t* docs[50];
      std::size_t n_docs = 0;
      for (int i = first; i < std::min(n, first + 50); ++i)
        docs[n_docs++] =
            BCON_NEW("_id", BCON_UTF8(Asset(i).c_str()), "model", BCON_UTF8("pump"), "status", BCON_UTF8(kStopped));
      bson_error_t err{};
      ok = mongoc_collection_insert_many(col, const_cast<const bson_t**>(docs), n_docs, nullptr, nullptr, &err);
      for (std::size_t d = 0; d < n_docs; ++d) bson_destroy(docs[d]);
    }
    mongoc_collection_destroy(col);
    return ok;
  }

  // Documents of the project whose status is not `want`.
  int Wrong(const std::string& project, const char* want) {
    mongoc_collection_t* col = mongoc_client_get_collection(client_, project.c_str(), "node");
    bson_t* filter = BCON_NEW("status", "{", "$ne", BCON_UTF8(want), "}");
    bson_error_t err{};
    int64_t n = mongoc_collection_count_documents(col, filter, nullptr, nullptr, nullptr, &err);
    bson_destroy(filter);
    mongoc_collection_destroy(col);
    return n < 0 ? -1 : static_cast<int>(n);
  }

  void Drop(const std::string& project) {
    mongoc_database_t* d = mongoc_client_get_database(client_, project.c_str());
    mongoc_database_drop(d, nullptr);
    mongoc_database_destroy(d);
  }

  // Sets every document of every project to `status` with ordered bulk
  // writes of update-one by _id; returns updates per second (0 on error).
  double Reference(const Layout& l, const char* status, int chunk) {
    auto start = Clock::now();
    long done = 0;
    for (std::size_t k = 0; k < l.projects.size(); ++k) {
      mongoc_collection_t* col = mongoc_client_get_collection(client_, l.projects[k].c_str(), "node");
      const int n = l.sizes[k];
      const int step = chunk > 0 ? chunk : std::max(1, n);
      for (int first = 0; first < n; first += step) {
        bson_t* opts = BCON_NEW("ordered", BCON_BOOL(true));
        mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(col, opts);
        for (int i = first; i < std::min(n, first + step); ++i) {
          bson_t* sel = BCON_NEW("_id", BCON_UTF8(Asset(i).c_str()));
          bson_t* upd = BCON_NEW("$set", "{", "status", BCON_UTF8(status), "}");
          mongoc_bulk_operation_update_one_with_opts(bulk, sel, upd, nullptr, nullptr);
          bson_destroy(sel);
          bson_destroy(upd);
        }
        bson_t reply;
        bson_error_t err{};
        bool ok = mongoc_bulk_operation_execute(bulk, &reply, &err) != 0;
        bson_destroy(&reply);
        mongoc_bulk_operation_destroy(bulk);
        bson_destroy(opts);
        if (!ok) {
          mongoc_collection_destroy(col);
          return 0;
        }
        done += std::min(n, first + step) - first;
      }
      mongoc_collection_destroy(col);
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  mongoc_client_t* client_ = nullptr;
};

// The bus as the engine gets it, counting messages once the handler returned.
class CountingMQ : public mq::MQ {
 public:
  explicit CountingMQ(std::shared_ptr<mq::MQ> inner) : inner_(std::move(inner)) {}
  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  service::errors::Status Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                                  mq::Handler h) override {
    return inner_->Consume(
        ctx, topic, splitN,
        [this, h = std::move(h)](const std::string& t, const std::vector<std::string>& parts, const std::string& body) {
          h(t, parts, body);
          handled.fetch_add(1, std::memory_order_relaxed);
          last_handled.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        });
  }
  service::errors::Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                                  const std::string& payload) override {
    return inner_->Publish(ctx, topic, payload);
  }
  service::errors::Status UnSubscription(const Context& ctx, const std::vector<std::string>& topic) override {
    return inner_->UnSubscription(ctx, topic);
  }
  std::atomic<long> handled{0};
  std::atomic<Clock::rep> last_handled{0};

 private:
  std::shared_ptr<mq::MQ> inner_;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

void BM_Scale(benchmark::State& state) {
  const std::string mqtt = Env("STATUS_TEST_MQTT_ADDR"), redis = Env("STATUS_TEST_REDIS_ADDR"),
                    mongo = Env("STATUS_TEST_MONGO_URI");
  if (mqtt.empty() || redis.empty() || mongo.empty()) return state.SkipWithError("the stack is not running");
  const long seconds = EnvInt("STATUS_BENCH_SECONDS", 60);
  const Layout layout = MakeLayout(EnvInt("STATUS_BENCH_ASSETS", 10000), EnvInt("STATUS_BENCH_PROJECTS", 10),
                                   EnvInt("STATUS_BENCH_BIG", 5000));
  const int chunk = static_cast<int>(
      EnvInt("STATUS_BENCH_REF_CHUNK", static_cast<long>(service::init::mongodb::Client::kDefaultBulkBatchSize)));
  service::logger::SetLevel(4);

  mongoc_init();
  Plain plain(mongo);
  if (!plain.ok()) return state.SkipWithError("plain client");
  for (std::size_t k = 0; k < layout.projects.size(); ++k)
    if (!plain.Insert(layout.projects[k], layout.sizes[k])) return state.SkipWithError("inserting the documents");
  const double ref_before = plain.Reference(layout, kRunning, chunk);
  const double rss_base = RSSMegabytes();

  service::config::MQTT mc;
  mc.Host = mqtt.substr(0, mqtt.rfind(':'));
  mc.Port = std::stoi(mqtt.substr(mqtt.rfind(':') + 1));
  auto bus_built = mq::NewMQ({}, mc, {});
  if (!bus_built) return state.SkipWithError(bus_built.error().Text().c_str());
  auto [bus, bus_cleanup] = std::move(*bus_built);
  service::config::Redis rc;
  rc.Addrs = {redis};
  auto r = service::init::redisdb::NewRedisDB(rc);
  if (!r) return state.SkipWithError(r.error().Text().c_str());
  service::config::Mongo dc;
  dc.Addr = mongo;
  auto d = service::init::mongodb::NewMongoDB(dc);
  if (!d) return state.SkipWithError(d.error().Text().c_str());

  auto counting = std::make_shared<CountingMQ>(bus);
  auto task = std::make_shared<bll::Task>(
      bll::Task::Deps{.TaskModel = std::make_shared<app::model::Task>(d->first, r->first), .Mq = counting},
      bll::Task::Identity{});
  if (auto st = task->ReceiveData(); !st) return state.SkipWithError(st.error().Text().c_str());

  // Two bursts, one message per asset each: all running, all stopped.
  std::vector<std::string> topics;
  for (std::size_t k = 0; k < layout.projects.size(); ++k)
    for (int i = 0; i < layout.sizes[k]; ++i) topics.push_back("data/" + layout.projects[k] + "/" + Asset(i));
  auto payloads = [&](int word) {
    std::string p = R"({"modelId":"pump","fields":{"IA":12.5,"CC1":1000,"DCSTATUS":)" + std::to_string(word) + "}}";
    return std::vector<std::string>(topics.size(), p);
  };
  bench_support::Publisher stopped_pub, running_pub;
  if (!stopped_pub.Connect(mqtt) || !running_pub.Connect(mqtt)) return state.SkipWithError("publisher");
  stopped_pub.Prepare(topics, payloads(0), static_cast<int>(topics.size()));
  running_pub.Prepare(topics, payloads(8192), static_cast<int>(topics.size()));

  // The flush, at every whole second as the scheduler runs it (a tick still
  // running makes the next ones be skipped).
  std::atomic<bool> stop_ticks{false};
  std::mutex ticks_mu;
  std::vector<double> ticks_ms;
  long ticked_assets = 0;
  double ticked_seconds = 0;
  std::thread ticker([&] {
    while (!stop_ticks) {
      auto now = std::chrono::system_clock::now();
      std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now));
      const std::size_t n = task->PendingCount();
      auto t0 = Clock::now();
      (void)task->CheckFreshUpdate();
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      if (n > 0) {
        std::lock_guard lk(ticks_mu);
        ticks_ms.push_back(took * 1000);
        ticked_assets += static_cast<long>(n);
        ticked_seconds += took;
      }
    }
  });

  const char* last = kRunning;
  Clock::time_point first_sent, last_sent;
  double rss_end = 0;
  bool send_failed = false;
  for (auto _ : state) {
    first_sent = Clock::now();
    for (long s = 0; s < seconds; ++s) {
      auto& pub = s % 2 ? stopped_pub : running_pub;
      last = s % 2 ? kStopped : kRunning;
      if (!pub.Send()) {
        send_failed = true;
        break;
      }
      last_sent = Clock::now();
      std::this_thread::sleep_until(first_sent + std::chrono::seconds(s + 1));
    }
    rss_end = RSSMegabytes();
    // Until every document holds its asset's last status (at most 10 min).
    for (auto end = Clock::now() + 600s; Clock::now() < end;) {
      int wrong = 0;
      for (auto& p : layout.projects) wrong += std::max(0, plain.Wrong(p, last));
      if (wrong == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - first_sent).count());
  }
  const double settle = std::chrono::duration<double>(Clock::now() - last_sent).count();
  stop_ticks = true;
  ticker.join();
  (void)bus->UnSubscription(Context::Background().WithTimeout(5s), {"data", "#"});
  if (send_failed) state.SkipWithError("publisher write failed");

  const long sent = seconds * static_cast<long>(topics.size());
  const long handled = counting->handled.load();
  const auto last_handled = Clock::time_point(Clock::duration(counting->last_handled.load()));
  const double load_s = std::chrono::duration<double>(last_handled - first_sent).count();
  const double ref_after = plain.Reference(layout, kRunning, chunk);
  const double ref = (ref_before + ref_after) / 2;
  const double flush_rate = ticked_seconds > 0 ? ticked_assets / ticked_seconds : 0;

  // The flush alone, under the reference's own conditions: no message load,
  // the ticker stopped, the same assets and statuses that change. The plain
  // client moves the first Q assets of the first project away from their
  // status, the engine's tick writes it back (announcing each asset), and
  // the plain client moves them away again.
  Layout quiet;
  quiet.projects = {layout.projects[0]};
  quiet.sizes = {static_cast<int>(std::min<long>(layout.sizes[0], EnvInt("STATUS_BENCH_QUIET", 2000)))};
  quiet.total = quiet.sizes[0];
  const double quiet_ref_before = plain.Reference(quiet, kStopped, chunk);
  for (int i = 0; i < quiet.total; ++i)
    task->Enqueue(app::entity::BatchUpdateCache{quiet.projects[0], Asset(i), {{"status", kRunning}}});
  if (task->PendingCount() != static_cast<std::size_t>(quiet.total)) state.SkipWithError("quiet tick: not pending");
  const auto quiet_t0 = Clock::now();
  const auto quiet_st = task->CheckFreshUpdate();
  const double quiet_took = std::chrono::duration<double>(Clock::now() - quiet_t0).count();
  if (!quiet_st || task->PendingCount() != 0 || plain.Wrong(quiet.projects[0], kRunning) != 0)
    state.SkipWithError("quiet tick: not everything written");
  const double quiet_ref_after = plain.Reference(quiet, kStopped, chunk);
  const double quiet_ref = (quiet_ref_before + quiet_ref_after) / 2;
  const double quiet_rate = quiet_took > 0 ? quiet.total / quiet_took : 0;

  state.counters["assets"] = layout.total;
  state.counters["msgs_per_s"] = load_s > 0 ? handled / load_s : 0;
  state.counters["lost"] = static_cast<double>(sent - handled);
  state.counters["ticks"] = static_cast<double>(ticks_ms.size());
  state.counters["tick_p50_ms"] = Percentile(ticks_ms, 0.5);
  state.counters["tick_p99_ms"] = Percentile(ticks_ms, 0.99);
  state.counters["flush_upd_per_s"] = flush_rate;
  state.counters["ref_upd_per_s"] = ref;
  state.counters["ref_before"] = ref_before;
  state.counters["ref_after"] = ref_after;
  state.counters["flush_vs_ref"] = ref > 0 ? flush_rate / ref : 0;
  state.counters["quiet_assets"] = quiet.total;
  state.counters["quiet_flush_upd_per_s"] = quiet_rate;
  state.counters["quiet_ref_upd_per_s"] = quiet_ref;
  state.counters["quiet_ref_before"] = quiet_ref_before;
  state.counters["quiet_ref_after"] = quiet_ref_after;
  state.counters["quiet_flush_vs_ref"] = quiet_ref > 0 ? quiet_rate / quiet_ref : 0;
  state.counters["settle_s"] = settle;
  state.counters["rss_mb"] = rss_end;
  state.counters["rss_growth_mb"] = rss_end - rss_base;

  for (auto& p : layout.projects) plain.Drop(p);
  bus_cleanup();
  d->second();
  r->second();
}

BENCHMARK(BM_Scale)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
