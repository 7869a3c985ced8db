// The status engine's hot paths, each beside a reference measured in the
// same run:
//
//   BM_Intake_ComputeData       decode + decide + merge of one data message
//                               that carries its model id (the intake's bus
//                               handler, through TaskPeer::Deliver)
//   BM_Intake_RawReference      the least any intake can do with the same
//                               text: nlohmann::json::parse, read DCSTATUS,
//                               keep the asset's last status in a map under a
//                               mutex
//   BM_Path_Task                real Mosquitto: raw-socket publisher ->
//                               broker -> bus -> Task -> update queued, the
//                               engine's handler inline on the receiving
//                               thread
//   BM_Path_RawSocket           the same load into a raw socket that only
//                               parses the packet framing (the broker's own
//                               delivery limit; the first reference)
//   BM_Path_RawMosquitto        the same load into a bare libmosquitto
//                               client (mosquitto_loop_start, a counting
//                               callback; the second reference)
//   BM_Path_TaskPerMessageTask  the engine through Consume only: every
//                               message a task of its own on the executor
//                               (the earlier design)
//   BM_Path_Bus                 the same load into the bus alone, a handler
//                               that only counts, as a task of its own per
//                               message
//   BM_Path_BusInline           the bus alone, a counting inline handler on
//                               the receiving thread (splits the gap between
//                               the transport and the engine)
//   BM_Merge_Enqueue            100,000 updates for 10,000 assets in 10
//                               projects merged into the pending updates
//                               (Task::Enqueue with a number), then taken out
//   BM_Merge_FlatReference      a flat last-value-wins map of the same
//                               updates under a mutex
//
//   BM_Burst200k_Task           one burst of 200,000 data messages into the
//                               stack's second broker, at Debian's default
//                               limits (at most 1000 messages queued for a
//                               connection, the rest dropped); handled
//                               messages counted by the engine's
//                               status_messages_total counter
//   BM_Burst200k_RawSocket      the same burst into the raw-socket reader
//   BM_Burst200k_RawMosquitto   the same burst into the bare libmosquitto
//                               client
//
// The BM_Path_* and BM_Burst* runs need the stack (scripts/stack.sh):
// STATUS_TEST_MQTT_ADDR, STATUS_TEST_MQTT_DEFAULT_ADDR, STATUS_TEST_REDIS_ADDR
// and STATUS_TEST_MONGO_URI (the engine's look-up clients, unused by these
// messages, which carry their model id).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/bll/task.h"
#include "app/bll/task_peer.h"
#include "app/model/task.h"
#include "bench_env.h"
#include "mqtt_load.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace {

using namespace std::chrono_literals;
namespace bll = app::bll;
using app::bll::PendingPeer;
using app::bll::TaskPeer;
namespace entity = app::entity;
namespace json = service::util::json;
namespace mq = service::init::mq;
using service::context::Context;

std::vector<std::vector<std::string>> Topics() {
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < 64; ++i) out.push_back({"data", "proj-01", "pump-" + std::to_string(i)});
  return out;
}

// ---------------------------------------------------------------------------
// Intake on one core

void BM_Intake_ComputeData(benchmark::State& state) {
  service::logger::SetLevel(4);  // the debug line of a decision is not written in production
  // The store and Redis are never asked: the model id is given.
  auto task = std::make_shared<bll::Task>(
      bll::Task::Deps{.TaskModel = std::make_shared<app::model::Task>(nullptr, nullptr)}, bll::Task::Identity{});
  const auto payloads = bench_support::DevicePayloads();
  const auto topics = Topics();
  std::size_t i = 0;
  for (auto _ : state) {
    TaskPeer::Deliver(*task, topics[i % 64], payloads[i % 64]);
    if (++i % 65536 == 0) (void)TaskPeer::TakePending(*task);  // the tick swaps the updates out once a second
  }
  if (TaskPeer::PendingCount(*task) != std::min<std::size_t>(64, i % 65536))
    state.SkipWithError("a message was not merged");
  state.SetItemsProcessed(static_cast<int64_t>(i));
}

void BM_Intake_RawReference(benchmark::State& state) {
  std::shared_mutex mu;
  std::unordered_map<std::string, nlohmann::json> last;  // project + '\0' + asset -> item
  const auto payloads = bench_support::DevicePayloads();
  const auto topics = Topics();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& t = topics[i % 64];
    auto v = nlohmann::json::parse(payloads[i % 64], nullptr, false);
    if (!v.is_discarded() && v.is_object()) {
      auto f = v.find("fields");
      if (f != v.end() && f->is_object()) {
        auto d = f->find("DCSTATUS");
        if (d != f->end() && d->is_number()) {
          auto word = static_cast<int64_t>(d->get<double>());
          nlohmann::json item = {{"status", (word & 0x2000) ? "运行" : "停止"}};
          std::string key = t[1] + '\0' + t[2];
          std::unique_lock lk(mu);
          last[std::move(key)] = std::move(item);
        }
      }
    }
    if (++i % 65536 == 0) {
      std::unordered_map<std::string, nlohmann::json> out;
      std::unique_lock lk(mu);
      out.swap(last);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}

BENCHMARK(BM_Intake_RawReference);
BENCHMARK(BM_Intake_ComputeData);

// ---------------------------------------------------------------------------
// Whole path through the real broker

constexpr int kBurst = 20000;

using bench_support::Env;

// The engine's clients on the stack: the bus on the broker whose address the
// variable `mqtt_env` holds, Redis and the store. Closed when it goes.
struct EngineClients {
  std::string addr;
  std::shared_ptr<mq::MQ> bus;
  std::shared_ptr<app::model::Task> model;
  std::vector<std::function<void()>> cleanups;
  EngineClients() = default;
  EngineClients(const EngineClients&) = delete;
  EngineClients& operator=(const EngineClients&) = delete;
  ~EngineClients() {
    if (bus) (void)bus->UnSubscription(Context::Background().WithTimeout(5s), {"data", "#"});
    for (auto& c : cleanups) c();
  }
};

// Opens `out`; an error text, empty when every client is up.
std::string OpenEngineClients(const char* mqtt_env, EngineClients& out) {
  out.addr = Env(mqtt_env);
  std::string redis = Env("STATUS_TEST_REDIS_ADDR"), mongo = Env("STATUS_TEST_MONGO_URI");
  if (out.addr.empty() || redis.empty() || mongo.empty()) return "the stack is not running";
  service::logger::SetLevel(4);
  service::config::MQTT mc;
  mc.Host = out.addr.substr(0, out.addr.rfind(':'));
  mc.Port = std::stoi(out.addr.substr(out.addr.rfind(':') + 1));
  auto bus_built = mq::NewMQ({}, mc, {});
  if (!bus_built) return bus_built.error().Text();
  out.bus = bus_built->first;
  out.cleanups.push_back(bus_built->second);
  service::config::Redis rc;
  rc.Addrs = {redis};
  auto r = service::init::redisdb::NewRedisDB(rc);
  if (!r) return r.error().Text();
  out.cleanups.push_back(r->second);
  service::config::Mongo dc;
  dc.Addr = mongo;
  auto d = service::init::mongodb::NewMongoDB(dc);
  if (!d) return d.error().Text();
  out.cleanups.push_back(d->second);
  out.model = std::make_shared<app::model::Task>(d->first, r->first);
  return "";
}

std::string UniqueRoot() {
  static std::atomic<int> n{0};
  return "bllbench" + std::to_string(std::random_device{}() % 1000000) + "_" + std::to_string(n++);
}

using bench_support::Counter;
using bench_support::Publisher;
using bench_support::RawMosquitto;
using bench_support::RunBursts;

// The burst: kBurst packets cycling through 64 assets of the run's project
// and the realistic payloads.
void PrepareBurst(Publisher& pub, const std::string& root) {
  std::vector<std::string> topics;
  for (int i = 0; i < 64; ++i) topics.push_back("data/" + root + "/pump-" + std::to_string(i));
  pub.Prepare(topics, bench_support::DevicePayloads(), kBurst);
}

// The bus as the engine gets it, with a count of this run's messages taken
// after the engine's handler returned, i.e. once the update is queued. With
// `inline_handlers` off it offers only Consume, as a transport that knows
// nothing of inline handlers does: every message becomes a task of its own.
class CountingMQ : public mq::MQ {
 public:
  CountingMQ(std::shared_ptr<mq::MQ> inner, std::string prefix, Counter& c, bool inline_handlers = true)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), counter_(c), inline_(inline_handlers) {}
  service::errors::Status ConsumeInline(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                                        mq::InlineHandler h) override {
    if (!inline_) return MQ::ConsumeInline(ctx, topic, splitN, std::move(h));
    return inner_->ConsumeInline(
        ctx, topic, splitN,
        [this, h = std::move(h)](const std::string& t, const std::vector<std::string>& parts, const std::string& body,
                                 const mq::Continue& next) {
          // Every kSampleEvery-th message is timed, so that the clock reads
          // add next to nothing to the engine's side of the comparison.
          const std::uint64_t n = handled_.load(std::memory_order_relaxed) + 1;
          handled_.store(n, std::memory_order_relaxed);  // one writer: no locked instruction
          if (n % kSampleEvery == 0) {
            const auto start = std::chrono::steady_clock::now();
            h(t, parts, body, next);
            handler_ns_.store(
                handler_ns_.load(std::memory_order_relaxed) + (std::chrono::steady_clock::now() - start).count(),
                std::memory_order_relaxed);
            timed_.store(timed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
          } else {
            h(t, parts, body, next);  // these messages carry their model id: nothing is handed on
          }
          if (t.starts_with(prefix_)) counter_.Add();
        });
  }
  // Time spent in the engine's inline handler on the receiving thread, per
  // message (mean over the timed ones).
  double HandlerSecondsPerMessage() const {
    const auto timed = timed_.load();
    return timed ? static_cast<double>(handler_ns_.load()) / 1e9 / static_cast<double>(timed) : 0;
  }
  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  service::errors::Status Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                                  mq::Handler h) override {
    return inner_->Consume(
        ctx, topic, splitN,
        [this, h = std::move(h)](const std::string& t, const std::vector<std::string>& parts, const std::string& body) {
          h(t, parts, body);
          if (t.starts_with(prefix_)) counter_.Add();
        });
  }
  service::errors::Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                                  const std::string& payload) override {
    return inner_->Publish(ctx, topic, payload);
  }
  service::errors::Status PublishBatch(const Context& ctx, const std::vector<mq::Publication>& batch,
                                       const mq::PublishFailed& failed) override {
    return inner_->PublishBatch(ctx, batch, failed);
  }
  service::errors::Status UnSubscription(const Context& ctx, const std::vector<std::string>& topic) override {
    return inner_->UnSubscription(ctx, topic);
  }

 private:
  std::shared_ptr<mq::MQ> inner_;
  std::string prefix_;
  Counter& counter_;
  bool inline_;
  // Written only on the bus's receiving thread.
  static constexpr std::uint64_t kSampleEvery = 16;
  std::atomic<std::uint64_t> handled_{0}, timed_{0};
  std::atomic<std::int64_t> handler_ns_{0};
};

// The engine on the bus; `inline_handlers`: decided on the
// receiving thread, else a task of its own per message (the earlier design).
void PathTask(benchmark::State& state, bool inline_handlers) {
  EngineClients clients;
  if (auto err = OpenEngineClients("STATUS_TEST_MQTT_ADDR", clients); !err.empty())
    return state.SkipWithError(err.c_str());
  const std::string& addr = clients.addr;
  const auto& bus = clients.bus;

  Counter counter;
  std::string root = UniqueRoot();
  auto counting = std::make_shared<CountingMQ>(bus, "data/" + root + "/", counter, inline_handlers);
  auto task =
      std::make_shared<bll::Task>(bll::Task::Deps{.TaskModel = clients.model, .Mq = counting}, bll::Task::Identity{});
  if (auto st = task->ReceiveData(); !st) return state.SkipWithError(st.error().Text().c_str());

  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  PrepareBurst(pub, root);
  RunBursts(state, pub, counter, [&] { (void)TaskPeer::TakePending(*task); });
  // The engine's own work per message on the receiving thread (decode,
  // decision, merge), timed around its handler.
  if (inline_handlers) state.counters["handler_us_per_msg"] = counting->HandlerSecondsPerMessage() * 1e6;
}

void BM_Path_Task(benchmark::State& state) { PathTask(state, true); }
void BM_Path_TaskPerMessageTask(benchmark::State& state) { PathTask(state, false); }

void BM_Path_RawMosquitto(benchmark::State& state) {
  std::string addr = Env("STATUS_TEST_MQTT_ADDR");
  if (addr.empty()) return state.SkipWithError("STATUS_TEST_MQTT_ADDR is not set");
  Counter counter;
  std::string root = UniqueRoot();
  RawMosquitto client;
  if (auto err = client.Start(addr, "data/" + root + "/#", counter); !err.empty())
    return state.SkipWithError(err.c_str());
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  PrepareBurst(pub, root);
  RunBursts(state, pub, counter);
}

void BM_Path_RawSocket(benchmark::State& state) {
  std::string addr = Env("STATUS_TEST_MQTT_ADDR");
  if (addr.empty()) return state.SkipWithError("STATUS_TEST_MQTT_ADDR is not set");
  Counter counter;
  std::string root = UniqueRoot();
  bench_support::RawSubscriber sub;
  if (!sub.Connect(addr, "data/" + root + "/#")) return state.SkipWithError("raw subscriber cannot connect");
  sub.Start(counter);
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  PrepareBurst(pub, root);
  RunBursts(state, pub, counter);
}

void PathBus(benchmark::State& state, bool inline_handler) {
  std::string addr = Env("STATUS_TEST_MQTT_ADDR");
  if (addr.empty()) return state.SkipWithError("STATUS_TEST_MQTT_ADDR is not set");
  service::config::MQTT mc;
  mc.Host = addr.substr(0, addr.rfind(':'));
  mc.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto built = mq::NewMQ({}, mc, {});
  if (!built) return state.SkipWithError(built.error().Text().c_str());
  auto [bus, cleanup] = std::move(*built);
  Counter counter;
  std::string root = UniqueRoot();
  auto st = inline_handler ? bus->ConsumeInline(Context::Background(), {"data", root, "#"}, 3,
                                                [&](const std::string&, const std::vector<std::string>&,
                                                    const std::string&, const mq::Continue&) { counter.Add(); })
                           : bus->Consume(Context::Background(), {"data", root, "#"}, 3,
                                          [&](const std::string&, const std::vector<std::string>&, const std::string&) {
                                            counter.Add();
                                          });
  if (!st) return state.SkipWithError(st.error().Text().c_str());
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  PrepareBurst(pub, root);
  RunBursts(state, pub, counter);
  cleanup();
}

void BM_Path_Bus(benchmark::State& state) { PathBus(state, false); }
void BM_Path_BusInline(benchmark::State& state) { PathBus(state, true); }

BENCHMARK(BM_Path_RawSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Path_RawMosquitto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Path_Bus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Path_BusInline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Path_Task)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Path_TaskPerMessageTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---------------------------------------------------------------------------
// One 200,000-message burst into a broker at Debian's default limits

constexpr int kBigBurst = 200000;

// Messages handled by this process's engine so far: the sum over
// status_messages_total's results.
long HandledByEngine() {
  long n = 0;
  for (auto& c : service::metrics::Default().messages) n += static_cast<long>(c.Value());
  return n;
}

// Sends the burst once per iteration and waits until `count` reached the
// burst or stopped growing for two seconds (the broker dropped the rest).
void RunBigBursts(benchmark::State& state, Publisher& pub, const std::function<long()>& count,
                  const std::function<void()>& between = {}) {
  long handled = 0, sent = 0;
  double cpu0 = bench_support::ProcessCPUSeconds();
  for (auto _ : state) {
    const long before = count();
    if (!pub.Send()) return state.SkipWithError("publisher write failed");
    long last = before;
    auto quiet_since = std::chrono::steady_clock::now();
    while (count() - before < pub.size() && std::chrono::steady_clock::now() - quiet_since < 2s) {
      std::this_thread::sleep_for(1ms);
      if (long now = count(); now != last) {
        last = now;
        quiet_since = std::chrono::steady_clock::now();
      }
    }
    const long got = count() - before;
    sent += pub.size();
    handled += got;
    if (got < pub.size()) {
      state.PauseTiming();  // the two quiet seconds are not the subscriber's
      std::this_thread::sleep_for(10ms);
      state.ResumeTiming();
    }
    if (between) between();
  }
  double cpu = bench_support::ProcessCPUSeconds() - cpu0;
  state.SetItemsProcessed(handled);
  if (handled > 0) state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(handled);
  state.counters["handled"] = static_cast<double>(handled);
  state.counters["lost"] = static_cast<double>(sent - handled);
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
}

void PrepareBigBurst(Publisher& pub, const std::string& root) {
  std::vector<std::string> topics;
  for (int i = 0; i < 64; ++i) topics.push_back("data/" + root + "/pump-" + std::to_string(i));
  pub.Prepare(topics, bench_support::DevicePayloads(), kBigBurst);
}

void BM_Burst200k_Task(benchmark::State& state) {
  EngineClients clients;
  if (auto err = OpenEngineClients("STATUS_TEST_MQTT_DEFAULT_ADDR", clients); !err.empty())
    return state.SkipWithError(err.c_str());
  const std::string& addr = clients.addr;
  const auto& bus = clients.bus;
  // The engine as the service runs it: subscribed to data/#.
  auto task =
      std::make_shared<bll::Task>(bll::Task::Deps{.TaskModel = clients.model, .Mq = bus}, bll::Task::Identity{});
  if (auto st = task->ReceiveData(); !st) return state.SkipWithError(st.error().Text().c_str());
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  PrepareBigBurst(pub, UniqueRoot());
  RunBigBursts(state, pub, HandledByEngine, [&] { (void)TaskPeer::TakePending(*task); });
}

void BM_Burst200k_RawSocket(benchmark::State& state) {
  std::string addr = Env("STATUS_TEST_MQTT_DEFAULT_ADDR");
  if (addr.empty()) return state.SkipWithError("STATUS_TEST_MQTT_DEFAULT_ADDR is not set");
  Counter counter;
  counter.Reset(1L << 40);  // counts only; nobody waits on it
  std::string root = UniqueRoot();
  bench_support::RawSubscriber sub;
  if (!sub.Connect(addr, "data/" + root + "/#")) return state.SkipWithError("raw subscriber cannot connect");
  sub.Start(counter);
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  PrepareBigBurst(pub, root);
  RunBigBursts(state, pub, [&] { return counter.Count(); });
}

void BM_Burst200k_RawMosquitto(benchmark::State& state) {
  std::string addr = Env("STATUS_TEST_MQTT_DEFAULT_ADDR");
  if (addr.empty()) return state.SkipWithError("STATUS_TEST_MQTT_DEFAULT_ADDR is not set");
  Counter counter;
  counter.Reset(1L << 40);
  std::string root = UniqueRoot();
  RawMosquitto client;
  if (auto err = client.Start(addr, "data/" + root + "/#", counter); !err.empty())
    return state.SkipWithError(err.c_str());
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  PrepareBigBurst(pub, root);
  RunBigBursts(state, pub, [&] { return counter.Count(); });
}

BENCHMARK(BM_Burst200k_RawSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Burst200k_RawMosquitto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Burst200k_Task)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---------------------------------------------------------------------------
// Merge of one large tick

std::vector<entity::BatchUpdateCache> TickOf100k() {
  std::vector<entity::BatchUpdateCache> out;
  out.reserve(100000);
  std::mt19937 rng(42);
  for (int i = 0; i < 100000; ++i) {
    int asset = static_cast<int>(rng() % 10000);
    out.push_back({"project-" + std::to_string(asset % 10), "asset-" + std::to_string(asset),
                   json::Value{{"status", rng() % 2 ? "运行" : "停止"}}});
  }
  return out;
}

void BM_Merge_Enqueue(benchmark::State& state) {
  const auto tick = TickOf100k();
  std::size_t assets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = tick;  // the updates are handed over; copying them is not part of the merge
    auto task = std::make_shared<bll::Task>(bll::Task::Deps{}, bll::Task::Identity{});
    state.ResumeTiming();
    std::uint64_t seq = 0;
    for (auto& e : copy) PendingPeer::Enqueue(TaskPeer::Queue(*task), std::move(e), ++seq);
    auto pending = TaskPeer::TakePending(*task);  // what a tick takes
    state.PauseTiming();
    assets = 0;
    for (auto& [p, a] : pending) assets += a.size();
    benchmark::DoNotOptimize(pending);
    { auto drop = std::move(pending); }
    state.ResumeTiming();
  }
  state.counters["assets"] = static_cast<double>(assets);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}

void BM_Merge_FlatReference(benchmark::State& state) {
  const auto tick = TickOf100k();
  std::size_t assets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = tick;
    state.ResumeTiming();
    std::mutex mu;
    std::unordered_map<std::string, json::Value> last;
    for (auto& e : copy) {
      std::string key = e.ProjectID + '\0' + e.NodeID;
      std::lock_guard lk(mu);
      last[std::move(key)] = std::move(e.Item);
    }
    std::unordered_map<std::string, json::Value> taken;
    {
      std::lock_guard lk(mu);
      taken.swap(last);
    }
    state.PauseTiming();
    assets = taken.size();
    benchmark::DoNotOptimize(taken);
    { auto drop = std::move(taken); }
    state.ResumeTiming();
  }
  state.counters["assets"] = static_cast<double>(assets);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}

BENCHMARK(BM_Merge_FlatReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge_Enqueue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
