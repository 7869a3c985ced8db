// The status engine at scale, through the real broker and document store:
// N assets in P projects (the first with B of them), one data message per
// asset per second for S seconds, written by the one-second flush. Two
// shapes of load:
//
//   BM_ScaleWorkingPlant  every asset reports its status once a second and
//                         about STATUS_BENCH_CHANGE_PCT (2) % of them, chosen
//                         at random, change it each second
//   BM_ScaleWorstCase     every asset changes its status every second (all
//                         running, then all stopped, and so on)
//   BM_GroupedWriteBound/<ids>  the store alone: the first project's assets
//                         written as the flush writes them (update-many by
//                         lists of <ids> ids, every document changing),
//                         against the per-asset writes (ordered update-one,
//                         commands of STATUS_BENCH_REF_CHUNK) in the same run;
//                         chooses Mongo.MaxIDsPerUpdate. Counters:
//                         grouped_upd_per_s, ref_per_asset_upd_per_s, and
//                         command_ms, the mean time of one command
//
// Counters of the two load runs:
//     msgs_per_s         messages handled by the engine per second of load
//     lost               messages sent and never handled
//     tick_p50_ms/p99    duration of the flush ticks that wrote something
//     flush_upd_per_s    assets written per second of tick time (announcing
//                        included)
//     ref_upd_per_s      the reference: the store's own rate for the same
//                        writes done per asset (ordered bulks of update-one
//                        by _id, in commands of STATUS_BENCH_REF_CHUNK
//                        operations), sent by a plain libmongoc client in the
//                        same run, before and after the load (mean)
//     ref_grouped_upd_per_s  the same writes grouped as the flush groups them
//                        (update-many by lists of Mongo.MaxIDsPerUpdate ids),
//                        by the plain client, before and after the load
//     flush_vs_ref, flush_vs_grouped_ref  flush_upd_per_s over the two
//     update_cmds_per_project_tick  update commands the engine's store client
//                        sent during the load, per project and tick that
//                        wrote (every project has updates every second)
//     quiet_flush_upd_per_s, quiet_ref_upd_per_s, quiet_flush_vs_ref
//                        after the load: one tick of the first
//                        STATUS_BENCH_QUIET (2000) assets of the first
//                        project, timed alone, against the plain client's
//                        per-asset rate for the same assets right before and
//                        after
//     settle_s           from the last message sent until every document
//                        holds its asset's last status (checked per asset)
//     wrong_at_end       documents not holding their asset's last status when
//                        the wait for it ended (at most 10 minutes)
//     rss_mb, rss_growth_mb  the process's resident memory at the end of
//                        the load, and its growth from before the engine
//                        started (the load generator's buffers included)
//     rss_growth_after_1min_mb  growth from the end of the first minute of
//                        load to its end (the soak's figure)
//     cpu_us_per_msg     CPU time of the whole process during the load (from
//                        the first message sent to one second after the
//                        last), less the load generator's thread, per
//                        message handled: the transport, the intake, the
//                        ticks and announcements, the store client
//     tick_cpu_us_per_msg  the flush thread's own CPU time (take, grouping,
//                        store commands, announcements it ran) per message
//     update_cmds_per_tick  update commands per tick that wrote, all
//                        projects together
//     refused            updates the engine's bound refused (as the ticks report them)
//     ref_changes_s      the reference for settle_s: the plain client writes
//                        the last second's changes (moved away first), grouped
//                        as the flush groups them, timed
//
// Sizes and duration (environment): STATUS_BENCH_ASSETS (10000),
// STATUS_BENCH_PROJECTS (10), STATUS_BENCH_BIG (5000), STATUS_BENCH_SECONDS
// (60; the soak: 1800), STATUS_BENCH_CHANGE_PCT (2), STATUS_BENCH_REF_CHUNK
// (40, the per-asset reference's command size), STATUS_BENCH_MAX_IDS (the
// flush's id-list bound; unset: the default of Mongo.MaxIDsPerUpdate),
// STATUS_BENCH_REF_ASSETS (10000: the store-rate references write the first
// this many assets; their rate hardly depends on how many). Needs
// the stack (scripts/stack.sh): STATUS_TEST_MQTT_ADDR,
// STATUS_TEST_REDIS_ADDR, STATUS_TEST_MONGO_URI.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>
#include <sys/resource.h>
#include <time.h>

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
#include <string_view>
#include <thread>
#include <vector>

#include "app/bll/task.h"
#include "app/bll/task_peer.h"
#include "app/model/task.h"
#include "bench_env.h"
#include "mqtt_load.h"
#include "service/executor/executor.h"
#include "service/init/mongodb/client.h"
#include "service/init/mongodb/collection.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace {

using namespace std::chrono_literals;
namespace bll = app::bll;
using app::bll::TaskPeer;
namespace mq = service::init::mq;
using service::context::Context;
using Clock = std::chrono::steady_clock;

using bench_support::Env;
using bench_support::EnvInt;
using bench_support::RSSMegabytes;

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

// The first `n` assets of a layout, project by project.
Layout Prefix(const Layout& l, long n) {
  Layout out;
  for (std::size_t k = 0; k < l.projects.size() && out.total < n; ++k) {
    const int size = static_cast<int>(std::min<long>(l.sizes[k], n - out.total));
    out.projects.push_back(l.projects[k]);
    out.sizes.push_back(size);
    out.total += size;
  }
  return out;
}

double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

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

  // Documents of the project whose status differs from the asset's last one
  // (running[i]: asset i's last status is "运行"); -1 on error.
  int Mismatches(const std::string& project, const std::vector<char>& running, const char* yes = kRunning,
                 const char* no = kStopped) {
    mongoc_collection_t* col = mongoc_client_get_collection(client_, project.c_str(), "node");
    bson_t filter = BSON_INITIALIZER;
    bson_t* opts = BCON_NEW("projection", "{", "status", BCON_INT32(1), "}");
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(col, &filter, opts, nullptr);
    const bson_t* doc = nullptr;
    int right = 0;
    while (mongoc_cursor_next(cur, &doc)) {
      bson_iter_t id, st;
      if (!bson_iter_init_find(&id, doc, "_id") || !BSON_ITER_HOLDS_UTF8(&id)) continue;
      if (!bson_iter_init_find(&st, doc, "status") || !BSON_ITER_HOLDS_UTF8(&st)) continue;
      const char* text = bson_iter_utf8(&id, nullptr);
      if (text[0] != 'n') continue;
      const long i = std::strtol(text + 1, nullptr, 10);
      if (i < 0 || i >= static_cast<long>(running.size())) continue;
      right += std::string_view(bson_iter_utf8(&st, nullptr)) == (running[i] ? yes : no);
    }
    bson_error_t err{};
    const bool failed = mongoc_cursor_error(cur, &err);
    mongoc_cursor_destroy(cur);
    bson_destroy(opts);
    mongoc_collection_destroy(col);
    return failed ? -1 : static_cast<int>(running.size()) - right;
  }

  // Sets the given documents of one project to `status`, update-many by
  // lists of at most `most` ids; false on error.
  bool SetGrouped(const std::string& project, const std::vector<int>& ids, const char* status, int most) {
    mongoc_collection_t* col = mongoc_client_get_collection(client_, project.c_str(), "node");
    bool ok = true;
    for (std::size_t first = 0; ok && first < ids.size(); first += static_cast<std::size_t>(std::max(1, most))) {
      bson_t* filter = bson_new();
      bson_t id_doc, in_list;
      bson_append_document_begin(filter, "_id", 3, &id_doc);
      bson_append_array_begin(&id_doc, "$in", 3, &in_list);
      char buf[16];
      const std::size_t end = std::min(ids.size(), first + static_cast<std::size_t>(std::max(1, most)));
      for (std::size_t i = first; i < end; ++i) {
        const char* key = nullptr;
        std::size_t len = bson_uint32_to_string(static_cast<uint32_t>(i - first), &key, buf, sizeof buf);
        bson_append_utf8(&in_list, key, static_cast<int>(len), Asset(ids[i]).c_str(), -1);
      }
      bson_append_array_end(&id_doc, &in_list);
      bson_append_document_end(filter, &id_doc);
      bson_t* upd = BCON_NEW("$set", "{", "status", BCON_UTF8(status), "}");
      bson_error_t err{};
      ok = mongoc_collection_update_many(col, filter, upd, nullptr, nullptr, &err);
      bson_destroy(filter);
      bson_destroy(upd);
    }
    mongoc_collection_destroy(col);
    return ok;
  }

  // Sets every document of every project to `status` as the flush groups
  // its writes: update-many by lists of at most `most` ids; returns updates
  // per second (0 on error).
  double GroupedReference(const Layout& l, const char* status, int most) {
    auto start = Clock::now();
    long done = 0;
    for (std::size_t k = 0; k < l.projects.size(); ++k) {
      mongoc_collection_t* col = mongoc_client_get_collection(client_, l.projects[k].c_str(), "node");
      const int n = l.sizes[k];
      const int step = std::max(1, most);
      for (int first = 0; first < n; first += step) {
        bson_t* filter = bson_new();
        bson_t id_doc, in_list;
        bson_append_document_begin(filter, "_id", 3, &id_doc);
        bson_append_array_begin(&id_doc, "$in", 3, &in_list);
        char buf[16];
        for (int i = first; i < std::min(n, first + step); ++i) {
          const char* key = nullptr;
          std::size_t len = bson_uint32_to_string(static_cast<uint32_t>(i - first), &key, buf, sizeof buf);
          bson_append_utf8(&in_list, key, static_cast<int>(len), Asset(i).c_str(), -1);
        }
        bson_append_array_end(&id_doc, &in_list);
        bson_append_document_end(filter, &id_doc);
        bson_t* upd = BCON_NEW("$set", "{", "status", BCON_UTF8(status), "}");
        bson_error_t err{};
        const bool ok = mongoc_collection_update_many(col, filter, upd, nullptr, nullptr, &err);
        bson_destroy(filter);
        bson_destroy(upd);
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
  // The intake subscribes inline, as in the service: counted the same way.
  service::errors::Status ConsumeInline(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                                        mq::InlineHandler h) override {
    return inner_->ConsumeInline(ctx, topic, splitN,
                                 [this, h = std::move(h)](const std::string& t, const std::vector<std::string>& parts,
                                                          const std::string& body, const mq::Continue& next) {
                                   h(t, parts, body, next);
                                   handled.fetch_add(1, std::memory_order_relaxed);
                                   last_handled.store(Clock::now().time_since_epoch().count(),
                                                      std::memory_order_relaxed);
                                 });
  }
  service::errors::Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                                  const std::string& payload) override {
    return inner_->Publish(ctx, topic, payload);
  }
  // The tick's announcements go out as one batch, as in the service.
  service::errors::Status PublishBatch(const Context& ctx, const std::vector<mq::Publication>& batch,
                                       const mq::PublishFailed& failed) override {
    return inner_->PublishBatch(ctx, batch, failed);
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

// The id-list bound of the flush in this run.
std::size_t MaxIDs() {
  return static_cast<std::size_t>(
      EnvInt("STATUS_BENCH_MAX_IDS", static_cast<long>(service::init::mongodb::Client::kDefaultMaxIDsPerUpdate)));
}

enum class Shape { kWorkingPlant, kWorstCase };

void RunScale(benchmark::State& state, Shape shape) {
  // The service's allocator setting (main does the same), before the
  // engine's threads start.
  service::executor::LimitMallocArenas();
  const std::string mqtt = Env("STATUS_TEST_MQTT_ADDR"), redis = Env("STATUS_TEST_REDIS_ADDR"),
                    mongo = Env("STATUS_TEST_MONGO_URI");
  if (mqtt.empty() || redis.empty() || mongo.empty()) return state.SkipWithError("the stack is not running");
  const long seconds = EnvInt("STATUS_BENCH_SECONDS", 60);
  const Layout layout = MakeLayout(EnvInt("STATUS_BENCH_ASSETS", 10000), EnvInt("STATUS_BENCH_PROJECTS", 10),
                                   EnvInt("STATUS_BENCH_BIG", 5000));
  const int chunk = static_cast<int>(
      EnvInt("STATUS_BENCH_REF_CHUNK", static_cast<long>(service::init::mongodb::Client::kDefaultBulkBatchSize)));
  const std::size_t max_ids = MaxIDs();
  const double change = EnvInt("STATUS_BENCH_CHANGE_PCT", 2) / 100.0;
  service::logger::SetLevel(4);

  mongoc_init();
  Plain plain(mongo);
  if (!plain.ok()) return state.SkipWithError("plain client");
  for (std::size_t k = 0; k < layout.projects.size(); ++k)
    if (!plain.Insert(layout.projects[k], layout.sizes[k])) return state.SkipWithError("inserting the documents");
  const Layout ref_layout = Prefix(layout, EnvInt("STATUS_BENCH_REF_ASSETS", 10000));
  const double ref_before = plain.Reference(ref_layout, kRunning, chunk);
  const double grouped_before = plain.GroupedReference(ref_layout, kStopped, static_cast<int>(max_ids));
  // The references leave the first assets in another state than the rest:
  // every document starts at "停止" again.
  for (std::size_t k = 0; k < ref_layout.projects.size(); ++k) {
    std::vector<int> all(static_cast<std::size_t>(ref_layout.sizes[k]));
    for (int i = 0; i < ref_layout.sizes[k]; ++i) all[static_cast<std::size_t>(i)] = i;
    if (!plain.SetGrouped(ref_layout.projects[k], all, kStopped, static_cast<int>(max_ids)))
      return state.SkipWithError("resetting the documents");
  }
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
  dc.MaxIDsPerUpdate = static_cast<uint32_t>(max_ids);
  auto d = service::init::mongodb::NewMongoDB(dc);
  if (!d) return state.SkipWithError(d.error().Text().c_str());

  auto counting = std::make_shared<CountingMQ>(bus);
  auto task = std::make_shared<bll::Task>(
      bll::Task::Deps{.TaskModel = std::make_shared<app::model::Task>(d->first, r->first), .Mq = counting},
      bll::Task::Identity{});
  if (auto st = task->ReceiveData(); !st) return state.SkipWithError(st.error().Text().c_str());
  const std::uint64_t refused_before = service::metrics::Default().refused.Value();

  // Every asset's status (per project, by asset number); the documents hold
  // "停止" now. Each second every asset reports its status.
  std::vector<std::string> topics;
  std::vector<std::vector<char>> running(layout.projects.size());
  for (std::size_t k = 0; k < layout.projects.size(); ++k) {
    running[k].assign(static_cast<std::size_t>(layout.sizes[k]), 0);
    for (int i = 0; i < layout.sizes[k]; ++i) topics.push_back("data/" + layout.projects[k] + "/" + Asset(i));
  }
  auto payload = [](bool run) {
    return std::string(R"({"modelId":"pump","fields":{"IA":12.5,"CC1":1000,"DCSTATUS":)") + (run ? "8192" : "0") + "}}";
  };
  const std::string run_body = payload(true), stop_body = payload(false);
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> coin(0, 1);
  // The statuses of second `s`: the worst case flips every asset, the
  // working plant a random `change` share of them (the first second sets
  // every asset running, as a plant's start would).
  // The assets whose status the last second changed, per project.
  std::vector<std::vector<int>> changed(layout.projects.size());
  auto step = [&](long s) {
    for (std::size_t k = 0; k < running.size(); ++k) {
      changed[k].clear();
      for (std::size_t i = 0; i < running[k].size(); ++i) {
        char& st = running[k][i];
        const char was = st;
        if (shape == Shape::kWorstCase || s == 0)
          st = shape == Shape::kWorstCase ? static_cast<char>(s % 2 == 0) : 1;
        else if (coin(rng) < change)
          st = !st;
        if (st != was) changed[k].push_back(static_cast<int>(i));
      }
    }
  };
  std::vector<std::string> bodies(topics.size());
  bench_support::Publisher pub;
  if (!pub.Connect(mqtt)) return state.SkipWithError("publisher");
  auto prepare = [&] {
    std::size_t j = 0;
    for (auto& list : running)
      for (char st : list) bodies[j++] = st ? run_body : stop_body;
    pub.Prepare(topics, bodies, static_cast<int>(topics.size()));
  };

  // The flush, at every whole second as the scheduler runs it (a tick still
  // running makes the next ones be skipped).
  std::atomic<bool> stop_ticks{false};
  std::mutex ticks_mu;
  std::vector<double> ticks_ms;
  long ticked_assets = 0;
  double ticked_seconds = 0;
  std::atomic<double> ticker_cpu{0};
  std::thread ticker([&] {
    while (!stop_ticks) {
      ticker_cpu.store(ThreadCPUSeconds(), std::memory_order_relaxed);
      auto now = std::chrono::system_clock::now();
      std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now));
      const std::size_t n = TaskPeer::PendingCount(*task);
      auto t0 = Clock::now();
      TaskPeer::Tick(*task);
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      if (n > 0) {
        std::lock_guard lk(ticks_mu);
        ticks_ms.push_back(took * 1000);
        ticked_assets += static_cast<long>(n);
        ticked_seconds += took;
      }
    }
  });

  const auto cmds_before = d->first->CommandsStarted("update");
  double cpu_process = 0, cpu_main = 0, cpu_ticker = 0;
  long cpu_handled = 0;
  Clock::time_point first_sent, last_sent;
  double rss_end = 0, rss_1min = 0;
  int wrong = -1;
  bool send_failed = false;
  for (auto _ : state) {
    const double process0 = ProcessCPUSeconds(), main0 = ThreadCPUSeconds();
    const double ticker0 = ticker_cpu.load();
    const long handled0 = counting->handled.load();
    first_sent = Clock::now();
    for (long s = 0; s < seconds; ++s) {
      step(s);
      prepare();
      if (!pub.Send()) {
        send_failed = true;
        break;
      }
      last_sent = Clock::now();
      if (s == std::min(59L, seconds - 1)) rss_1min = RSSMegabytes();
      std::this_thread::sleep_until(first_sent + std::chrono::seconds(s + 1));
    }
    // One second after the last burst: its messages are handled and a tick
    // has taken them.
    std::this_thread::sleep_until(last_sent + 1s);
    cpu_process = ProcessCPUSeconds() - process0;
    cpu_main = ThreadCPUSeconds() - main0;
    cpu_ticker = ticker_cpu.load() - ticker0;
    cpu_handled = counting->handled.load() - handled0;
    rss_end = RSSMegabytes();
    // Until every document holds its asset's last status (at most 10 min);
    // a project found right stays right and is not read again.
    std::vector<char> settled(layout.projects.size(), 0);
    for (auto end = Clock::now() + 600s; Clock::now() < end;) {
      wrong = 0;
      for (std::size_t k = 0; k < layout.projects.size(); ++k) {
        if (settled[k]) continue;
        const int m = plain.Mismatches(layout.projects[k], running[k]);
        wrong += m < 0 ? layout.sizes[k] : m;
        settled[k] = m == 0;
      }
      if (wrong == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - first_sent).count());
  }
  const double settle = std::chrono::duration<double>(Clock::now() - last_sent).count();
  stop_ticks = true;
  ticker.join();
  const auto update_cmds = d->first->CommandsStarted("update") - cmds_before;
  (void)bus->UnSubscription(Context::Background().WithTimeout(5s), {"data", "#"});
  if (send_failed) state.SkipWithError("publisher write failed");

  const long sent = seconds * static_cast<long>(topics.size());
  const long handled = counting->handled.load();
  const auto last_handled = Clock::time_point(Clock::duration(counting->last_handled.load()));
  const double load_s = std::chrono::duration<double>(last_handled - first_sent).count();
  const double ref_after = plain.Reference(ref_layout, kRunning, chunk);
  const double grouped_after = plain.GroupedReference(ref_layout, kStopped, static_cast<int>(max_ids));
  const double ref = (ref_before + ref_after) / 2;
  const double grouped_ref = (grouped_before + grouped_after) / 2;
  const double flush_rate = ticked_seconds > 0 ? ticked_assets / ticked_seconds : 0;

  // The reference for settle_s: the plain client writes the last second's
  // changes, grouped as the flush groups them (moved away first).
  double ref_changes_s = 0;
  {
    for (std::size_t k = 0; k < layout.projects.size(); ++k) {
      std::vector<int> run, stop;
      for (int i : changed[k]) (running[k][static_cast<std::size_t>(i)] ? run : stop).push_back(i);
      (void)plain.SetGrouped(layout.projects[k], run, kStopped, static_cast<int>(max_ids));
      (void)plain.SetGrouped(layout.projects[k], stop, kRunning, static_cast<int>(max_ids));
    }
    const auto t0 = Clock::now();
    for (std::size_t k = 0; k < layout.projects.size(); ++k) {
      std::vector<int> run, stop;
      for (int i : changed[k]) (running[k][static_cast<std::size_t>(i)] ? run : stop).push_back(i);
      (void)plain.SetGrouped(layout.projects[k], run, kRunning, static_cast<int>(max_ids));
      (void)plain.SetGrouped(layout.projects[k], stop, kStopped, static_cast<int>(max_ids));
    }
    ref_changes_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }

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
  // A status the engine has not written in this run: every asset differs
  // from what it remembers, so all are written.
  const char* kCommLost = "通讯中断";
  for (int i = 0; i < quiet.total; ++i)
    TaskPeer::Queue(*task).Enqueue(app::entity::BatchUpdateCache{quiet.projects[0], Asset(i), {{"status", kCommLost}}});
  const std::size_t quiet_pending = TaskPeer::PendingCount(*task);
  const auto quiet_t0 = Clock::now();
  TaskPeer::Tick(*task);
  const double quiet_took = std::chrono::duration<double>(Clock::now() - quiet_t0).count();
  const std::size_t quiet_left = TaskPeer::PendingCount(*task);
  const int quiet_wrong = plain.Mismatches(quiet.projects[0], std::vector<char>(quiet.total, 1), kCommLost);
  // Reported, not fatal: the load's own figures stand without it.
  state.counters["quiet_pending"] = static_cast<double>(quiet_pending);
  state.counters["quiet_left"] = static_cast<double>(quiet_left);
  state.counters["quiet_wrong"] = quiet_wrong;
  const double quiet_ref_after = plain.Reference(quiet, kStopped, chunk);
  const double quiet_ref = (quiet_ref_before + quiet_ref_after) / 2;
  const double quiet_rate = quiet_took > 0 ? quiet.total / quiet_took : 0;

  state.counters["assets"] = layout.total;
  state.counters["max_ids"] = static_cast<double>(max_ids);
  state.counters["msgs_per_s"] = load_s > 0 ? handled / load_s : 0;
  state.counters["lost"] = static_cast<double>(sent - handled);
  state.counters["ticks"] = static_cast<double>(ticks_ms.size());
  state.counters["tick_p50_ms"] = Percentile(ticks_ms, 0.5);
  state.counters["tick_p99_ms"] = Percentile(ticks_ms, 0.99);
  state.counters["flush_upd_per_s"] = flush_rate;
  state.counters["ref_upd_per_s"] = ref;
  state.counters["ref_grouped_upd_per_s"] = grouped_ref;
  state.counters["flush_vs_ref"] = ref > 0 ? flush_rate / ref : 0;
  state.counters["flush_vs_grouped_ref"] = grouped_ref > 0 ? flush_rate / grouped_ref : 0;
  state.counters["update_cmds_per_project_tick"] =
      ticks_ms.empty()
          ? 0
          : static_cast<double>(update_cmds) / static_cast<double>(ticks_ms.size() * layout.projects.size());
  state.counters["quiet_assets"] = quiet.total;
  state.counters["quiet_flush_upd_per_s"] = quiet_rate;
  state.counters["quiet_ref_upd_per_s"] = quiet_ref;
  state.counters["quiet_flush_vs_ref"] = quiet_ref > 0 ? quiet_rate / quiet_ref : 0;
  state.counters["settle_s"] = settle;
  state.counters["wrong_at_end"] = wrong;
  state.counters["rss_mb"] = rss_end;
  state.counters["rss_growth_mb"] = rss_end - rss_base;
  state.counters["rss_growth_after_1min_mb"] = rss_end - rss_1min;
  state.counters["cpu_us_per_msg"] = cpu_handled > 0 ? (cpu_process - cpu_main) * 1e6 / double(cpu_handled) : 0;
  state.counters["tick_cpu_us_per_msg"] = cpu_handled > 0 ? cpu_ticker * 1e6 / double(cpu_handled) : 0;
  state.counters["update_cmds_per_tick"] =
      ticks_ms.empty() ? 0 : static_cast<double>(update_cmds) / static_cast<double>(ticks_ms.size());
  state.counters["refused"] = static_cast<double>(service::metrics::Default().refused.Value() - refused_before);
  state.counters["max_assets"] = static_cast<double>(TaskPeer::Queue(*task).MaxAssets());
  state.counters["ref_changes_s"] = ref_changes_s;

  for (auto& p : layout.projects) plain.Drop(p);
  bus_cleanup();
  d->second();
  r->second();
}

void BM_ScaleWorkingPlant(benchmark::State& state) { RunScale(state, Shape::kWorkingPlant); }
void BM_ScaleWorstCase(benchmark::State& state) { RunScale(state, Shape::kWorstCase); }
BENCHMARK(BM_ScaleWorkingPlant)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ScaleWorstCase)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The store alone: the first project's documents (STATUS_BENCH_BIG) written
// every document changing, as the flush writes them with a bound of
// state.range(0) ids, through the engine's own store client, against the
// per-asset writes the flush sent before (plain client, commands of
// STATUS_BENCH_REF_CHUNK, on the first STATUS_BENCH_QUIET documents) in the
// same run.
void BM_GroupedWriteBound(benchmark::State& state) {
  const std::string mongo = Env("STATUS_TEST_MONGO_URI");
  if (mongo.empty()) return state.SkipWithError("the stack is not running");
  const int n = static_cast<int>(EnvInt("STATUS_BENCH_BIG", 5000));
  const int chunk = static_cast<int>(
      EnvInt("STATUS_BENCH_REF_CHUNK", static_cast<long>(service::init::mongodb::Client::kDefaultBulkBatchSize)));
  const auto bound = static_cast<std::size_t>(state.range(0));
  service::logger::SetLevel(4);
  mongoc_init();
  Plain plain(mongo);
  if (!plain.ok()) return state.SkipWithError("plain client");
  Layout l = MakeLayout(n, 1, n);
  if (!plain.Insert(l.projects[0], n)) return state.SkipWithError("inserting the documents");
  service::config::Mongo dc;
  dc.Addr = mongo;
  dc.MaxIDsPerUpdate = static_cast<uint32_t>(bound);
  auto d = service::init::mongodb::NewMongoDB(dc);
  if (!d) return state.SkipWithError(d.error().Text().c_str());
  auto col = d->first->Database(l.projects[0]).Collection("node");
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(Asset(i));

  double command_ms = 0;  // summed over the iterations: mean time of one command
  long round = 0;
  for (auto _ : state) {
    const char* status = round++ % 2 ? kStopped : kRunning;
    service::init::mongodb::Value update(
        service::init::mongodb::Document{{"$set", service::init::mongodb::Document{{"status", status}}}});
    const auto before = d->first->CommandsStarted("update");
    const auto t0 = Clock::now();
    auto res = service::init::mongodb::UpdateManyByIDs(Context::Background().WithTimeout(120s), col, ids, update);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!res) return state.SkipWithError(res.error().Err.Text().c_str());
    if (plain.Wrong(l.projects[0], status) != 0) return state.SkipWithError("not every document written");
    const auto commands = d->first->CommandsStarted("update") - before;
    command_ms += took * 1000 / static_cast<double>(std::max<uint64_t>(1, commands));
    state.SetIterationTime(took);
  }
  // The reference, once: the first STATUS_BENCH_QUIET (2000) documents
  // moved per asset (its rate hardly depends on how many).
  Layout ref_part = l;
  ref_part.sizes[0] = std::min(n, static_cast<int>(EnvInt("STATUS_BENCH_QUIET", 2000)));
  const double ref = plain.Reference(ref_part, round % 2 ? kStopped : kRunning, chunk);
  state.counters["grouped_upd_per_s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["ref_per_asset_upd_per_s"] = ref;
  state.counters["command_ms"] =
      command_ms / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  plain.Drop(l.projects[0]);
  d->second();
}
BENCHMARK(BM_GroupedWriteBound)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
