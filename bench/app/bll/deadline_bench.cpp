// Deadlines of silent assets, each beside a reference measured in the same
// run:
//
//   BM_Deadline_Intake         what keeping deadlines adds to the intake of
//                              a data message of the model (head reading,
//                              decision, merge into the pending updates),
//                              100,000 assets in 10 projects, every asset
//                              once per round as one second of a plant's
//                              messages: one engine's pending updates fed
//                              by an intake without deadlines and one with
//                              them, round by round; /0 the control (both
//                              without: the method's zero), /1 with
//                              deadlines, /2 with deadlines and 1,000 other
//                              assets reported offline, so that every
//                              message is checked for a return
//   BM_Deadline_HandOver       what the hand-over adds to the tick: taking
//                              100,000 pending updates out, /0 of assets
//                              without deadlines (the reference), /1 with
//                              each asset's time moving its deadline
//   BM_Pending_Memory          what the pending updates keep per asset at
//                              100,000 assets (the engine's memory
//                              setting counts with it)
//   BM_Deadline_Seen           the tracker's own work for one asset's time
//                              (what the hand-over does per asset, and the
//                              intake for an asset that may be back), at
//                              100,000 tracked assets in 10 projects (ids
//                              of 24 hexadecimal digits, as the platform
//                              makes them)
//   BM_Deadline_SeenInCache    the same with 1,000 assets only, the table
//                              in the nearest caches: the tracker's own
//                              work without the wait for memory
//   BM_Deadline_MapReference   the same messages into a plain
//                              std::unordered_map<std::string, int64_t>
//                              keyed "project/asset" (looked up with the
//                              "<project>/<asset>" part of the topic),
//                              assigning the latest time
//   BM_Deadline_ArrayFloor     the floor of any table of 100,000 assets:
//                              one write per message into a plain array
//                              of 40 bytes per asset, same order
//   BM_Deadline_TakeDue        one second of the one-second job's wheel with
//                              100,000 assets whose deadlines spread over six
//                              minutes (about 280 due per second), settled
//                              as refreshed
//   BM_Detection_Deadline      end to end on the stack: 1,000 assets in 10
//                              projects send one message each through the
//                              real broker over about a second, their
//                              latest values in the real Redis, then fall
//                              silent; the time from each
//                              asset's deadline (threshold 2 s here) to its
//                              offline data message leaving the engine
//   BM_Detection_ReadReference the floor of that work: one pipelined HGET of
//                              the same 1,000 fields per project and 1,000
//                              publications, timed alone
//
// The first three read their messages as the intake does: the topics
// "data/<project>/<asset>" lie one after another in one buffer in the order
// they arrive, as a socket buffer holds them, and each message's project and
// asset are cut out of its topic. Argument 0: the assets in a shuffled
// order; 1: in the order they were first seen.
//
// Memory per tracked asset is reported as counters: bytes_per_asset (the
// heap the process gained while the assets were added, from mallinfo2) and
// the tracker's own count (tracker_bytes_per_asset).
//
// The BM_Detection_* pair needs the stack (scripts/stack.sh):
// STATUS_TEST_MQTT_ADDR, STATUS_TEST_REDIS_ADDR, STATUS_TEST_MONGO_URI.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/bll/deadline.h"
#include "app/bll/intake.h"
#include "app/bll/pending.h"
#include "app/bll/task.h"
#include "app/bll/task_peer.h"
#include "app/model/task.h"
#include "service/executor/executor.h"
#include "service/init/cron/cron.h"
#include "service/init/mongodb/client.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/client.h"
#include "service/logger/logger.h"

namespace {

using namespace std::chrono_literals;
namespace bll = app::bll;
namespace mq = service::init::mq;
using service::context::Context;

constexpr int kAssets = 100'000;
constexpr int kProjects = 10;

// Blocks from the heap's arenas and large blocks mapped on their own (a
// table of megabytes is one of those).
std::size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Asset ids as the platform makes them: 24 hexadecimal digits.
std::string ObjectId(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s(24, '0');
  for (auto& c : s) c = hex[rng() % 16];
  return s;
}

// The messages of one round, every asset once, as the intake receives them.
struct Stream {
  std::string bytes;                  // the topics one after another
  std::vector<std::uint32_t> starts;  // where each topic begins, and the end
  std::vector<int> index;             // the asset of each message (the array floor's place)

  std::size_t Size() const { return index.size(); }
  // Message n's topic "data/<project>/<asset>".
  std::string_view Topic(std::size_t n) const {
    return std::string_view(bytes).substr(starts[n], starts[n + 1] - starts[n]);
  }
};

// Project and asset cut out of a topic, as the intake splits it.
struct Parts {
  std::string_view project, asset, key;  // key: "<project>/<asset>"
};
Parts Split(std::string_view topic) {
  const std::string_view key = topic.substr(5);
  const std::size_t slash = key.find('/');
  return {key.substr(0, slash), key.substr(slash + 1), key};
}

struct Load {
  std::vector<std::string> projects, assets;
  Stream in_turn, shuffled;
  Load() {
    std::mt19937_64 rng(42);
    for (int p = 0; p < kProjects; ++p) projects.push_back("62" + ObjectId(rng).substr(2));
    for (int i = 0; i < kAssets; ++i) assets.push_back(ObjectId(rng));
    std::vector<int> order(kAssets);
    for (int i = 0; i < kAssets; ++i) order[i] = i;
    in_turn = StreamOf(order);
    std::shuffle(order.begin(), order.end(), rng);
    shuffled = StreamOf(order);
  }
  const std::string& ProjectOf(int i) const { return projects[i % kProjects]; }
  Stream StreamOf(const std::vector<int>& order) const {
    Stream s;
    for (int a : order) {
      s.starts.push_back(static_cast<std::uint32_t>(s.bytes.size()));
      s.bytes += "data/" + ProjectOf(a) + "/" + assets[a];
      s.index.push_back(a);
    }
    s.starts.push_back(static_cast<std::uint32_t>(s.bytes.size()));
    return s;
  }
  // Argument 1: in turn, 0: shuffled.
  const Stream& For(const benchmark::State& state) const { return state.range(0) == 1 ? in_turn : shuffled; }
};
const Load& TheLoad() {
  static const Load load;
  return load;
}

constexpr std::int64_t kStart = 1'800'000'000;

void BM_Deadline_Seen(benchmark::State& state) {
  const Load& load = TheLoad();
  const std::size_t before = HeapInUse();
  auto tracker = std::make_unique<bll::DeadlineTracker>();
  for (int i = 0; i < kAssets; ++i) tracker->Seen(load.ProjectOf(i), load.assets[i], kStart * 1000, kStart);
  const std::size_t gained = HeapInUse() - before;
  const Stream& stream = load.For(state);
  std::int64_t ms = kStart * 1000;
  std::size_t n = 0, at = 0;
  for (auto _ : state) {
    const Parts m = Split(stream.Topic(at));
    benchmark::DoNotOptimize(tracker->Seen(m.project, m.asset, ms, ms / 1000));
    ms += 7;
    ++n;
    if (++at == stream.Size()) at = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["bytes_per_asset"] = static_cast<double>(gained) / kAssets;
  state.counters["tracker_bytes_per_asset"] = static_cast<double>(tracker->MemoryBytes()) / kAssets;
}
BENCHMARK(BM_Deadline_Seen)->Arg(0)->Arg(1);

// The tracker's own work per message with its table in the nearest caches:
// 1,000 assets (a table of 24 KiB) in a shuffled order. What separates
// BM_Deadline_Seen/0 from this is the wait for the asset's table slot.
void BM_Deadline_SeenInCache(benchmark::State& state) {
  const Load& load = TheLoad();
  constexpr int kFew = 1000;
  std::vector<int> order(kFew);
  for (int i = 0; i < kFew; ++i) order[i] = i;
  std::mt19937_64 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  const Stream stream = load.StreamOf(order);
  bll::DeadlineTracker tracker;
  for (int i = 0; i < kFew; ++i) tracker.Seen(load.ProjectOf(i), load.assets[i], kStart * 1000, kStart);
  std::int64_t ms = kStart * 1000;
  std::size_t n = 0, at = 0;
  for (auto _ : state) {
    const Parts m = Split(stream.Topic(at));
    benchmark::DoNotOptimize(tracker.Seen(m.project, m.asset, ms, ms / 1000));
    ms += 7;
    ++n;
    if (++at == stream.Size()) at = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Deadline_SeenInCache);

// CPU time of the calling thread, in nanoseconds.
double ThreadNanos() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * double(v.size() - 1) + 0.5)];
}

const std::string& Payload(int round) {
  static const std::int64_t now_ms =
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  static const std::string payloads[2] = {
      R"({"modelId":"m-yj","nodeId":"","fields":{"IA":12.5,"DCSTATUS":8192},"time":)" + std::to_string(now_ms) + "}",
      R"({"modelId":"m-yj","nodeId":"","fields":{"IA":0,"DCSTATUS":0},"time":)" + std::to_string(now_ms) + "}"};
  return payloads[round & 1];
}

// One engine's pending updates and deadlines as the wiring builds them,
// with two intakes: `plain` keeps no deadlines, `watched` does (both none
// for the control).
struct Engine {
  std::shared_ptr<bll::PendingQueue> pending = std::make_shared<bll::PendingQueue>();
  std::shared_ptr<bll::DeadlineWatch> watch;
  std::shared_ptr<bll::Intake> plain, watched;

  explicit Engine(bool deadlines) {
    watch = std::make_shared<bll::DeadlineWatch>(bll::DeadlineWatch::Options{},
                                                 bll::DeadlineWatch::Deps{.Pending = pending, .YJID = "m-yj"});
    pending->OnHandOver([w = watch.get()](std::span<const bll::PendingTime> t) { w->Absorb(t); });
    plain = intake(nullptr);
    watched = intake(deadlines ? watch : nullptr);
  }
  std::shared_ptr<bll::Intake> intake(std::shared_ptr<bll::DeadlineWatch> w) {
    return std::make_shared<bll::Intake>(
        bll::Intake::Deps{.TaskModel = std::make_shared<app::model::Task>(nullptr, nullptr),
                          .Pending = pending,
                          .Deadlines = std::move(w)},
        "m-yj", "");
  }
};

// The rounds alternate A B B A between the two intakes (B A A B in every
// other quad), so that what one leaves in the caches is paid as often by
// the other; each round's pending updates are taken out as the tick does
// (outside the timing, the hand-over included). A difference of a few per
// cent of the intake's cost is smaller than what the machine's state moves
// a run by; within a quad both share that state. Reported: the medians
// over the quads of each intake per message and of the difference
// (added_ns_per_msg), with its 10th and 90th percentiles.
void BM_Deadline_Intake(benchmark::State& state) {
  service::logger::SetLevel(4);
  const Load& load = TheLoad();
  Engine engine(state.range(0) != 0);
  if (state.range(0) == 2) {
    // Silent assets reported at their deadline; they send nothing here.
    auto& t = app::bll::TaskPeer::Tracker(*engine.watch);
    const std::int64_t now = engine.watch->NowSecond();
    std::mt19937_64 rng(99);
    for (int i = 0; i < 1000; ++i) t.Seen(load.ProjectOf(i), ObjectId(rng), (now - 400) * 1000, now);
    for (const auto& due : t.TakeDue(now))
      t.Settle(due, {bll::DeadlineTracker::Read::Kind::kValue, (now - 400) * 1000}, now);
    if (!t.AnyReported()) state.SkipWithError("no asset reported");
  }
  const Stream& stream = load.in_turn;
  std::vector<std::string> parts{"data", "", ""};
  const mq::Continue inline_only;
  int rounds = 0;
  const auto round = [&](bll::Intake& in) {
    const std::string& payload = Payload(rounds++);
    const double t0 = ThreadNanos();
    for (std::size_t at = 0; at < stream.Size(); ++at) {
      const Parts m = Split(stream.Topic(at));
      parts[1].assign(m.project);
      parts[2].assign(m.asset);
      in.OnMessage(parts, payload, inline_only);
    }
    const double t1 = ThreadNanos();
    benchmark::DoNotOptimize(engine.pending->Take());
    return (t1 - t0) / double(stream.Size());
  };
  // The first rounds meet every asset for the first time: not timed.
  round(*engine.watched);
  round(*engine.plain);
  std::vector<double> without, with, added;
  std::size_t quad = 0;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (quad % 2 == 0) {
      a += round(*engine.plain), b += round(*engine.watched), b += round(*engine.watched), a += round(*engine.plain);
    } else {
      b += round(*engine.watched), a += round(*engine.plain), a += round(*engine.plain), b += round(*engine.watched);
    }
    without.push_back(a / 2);
    with.push_back(b / 2);
    added.push_back((b - a) / 2);
    state.SetIterationTime((a + b) * double(stream.Size()) / 1e9);
    ++quad;
  }
  const std::size_t tracked = app::bll::TaskPeer::Tracker(*engine.watch).Size();
  if (state.range(0) != 0 && tracked < static_cast<std::size_t>(kAssets))
    state.SkipWithError("an asset's deadline was not kept");
  state.SetItemsProcessed(static_cast<std::int64_t>(4 * quad * stream.Size()));
  state.counters["without_ns_per_msg"] = Quantile(without, 0.5);
  state.counters["with_ns_per_msg"] = Quantile(with, 0.5);
  state.counters["added_ns_per_msg"] = Quantile(added, 0.5);
  state.counters["added_p10"] = Quantile(added, 0.1);
  state.counters["added_p90"] = Quantile(added, 0.9);
  state.counters["tracked"] = static_cast<double>(tracked);
}
BENCHMARK(BM_Deadline_Intake)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The tick's side: one take of the pending updates of 100,000 assets, /0
// without deadline times (the reference), /1 with every asset's time handed
// over to the deadlines (known assets whose deadlines move, as in a plant
// that runs).
void BM_Deadline_HandOver(benchmark::State& state) {
  const Load& load = TheLoad();
  const bool deadlines = state.range(0) == 1;
  Engine engine(deadlines);
  const std::int64_t now_ms = engine.watch->NowMillis();
  std::int64_t ms = now_ms;
  const auto fill = [&] {
    for (int i = 0; i < kAssets; ++i)
      engine.pending->EnqueueStatus(load.ProjectOf(i), load.assets[i], "运行", engine.pending->NextSeq(),
                                    deadlines ? ms : -1);
    ms += 1000;
  };
  fill();
  (void)engine.pending->Take();
  std::vector<double> per_asset;
  for (auto _ : state) {
    fill();
    const double t0 = ThreadNanos();
    auto batch = engine.pending->Take();
    const double t1 = ThreadNanos();
    state.SetIterationTime((t1 - t0) / 1e9);
    per_asset.push_back((t1 - t0) / kAssets);
    benchmark::DoNotOptimize(batch);
  }
  if (deadlines && app::bll::TaskPeer::Tracker(*engine.watch).DeadlineOf(load.ProjectOf(7), load.assets[7]) !=
                       (ms - 1000) / 1000 + 361)
    state.SkipWithError("the times were not handed over");
  state.counters["ns_per_asset"] = Quantile(per_asset, 0.5);
}
BENCHMARK(BM_Deadline_HandOver)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// What the engine keeps per asset (the memory setting's measure): the heap
// the pending updates gain for 100,000 assets of 24-character ids in 10
// projects, each with its update and deadline time pending as in a running
// plant (after a take, so the lists hold the room the intake reuses), and
// the slots' own count.
void BM_Pending_Memory(benchmark::State& state) {
  const Load& load = TheLoad();
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    auto pending = std::make_unique<bll::PendingQueue>();
    const auto fill = [&] {
      for (int i = 0; i < kAssets; ++i)
        pending->EnqueueStatus(load.ProjectOf(i), load.assets[i], "运行", pending->NextSeq(), kStart * 1000);
    };
    fill();
    (void)pending->Take();
    fill();
    const std::size_t gained = HeapInUse() - before;
    state.counters["bytes_per_asset"] = static_cast<double>(gained) / kAssets;
    state.counters["setting_bytes_per_asset"] = static_cast<double>(bll::kBytesPerAsset);
    benchmark::DoNotOptimize(pending);
  }
}
BENCHMARK(BM_Pending_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keys looked up by the view of the topic, without making a string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

void BM_Deadline_MapReference(benchmark::State& state) {
  const Load& load = TheLoad();
  std::vector<std::string> keys;
  for (int i = 0; i < kAssets; ++i) keys.push_back(load.ProjectOf(i) + "/" + load.assets[i]);
  const std::size_t before = HeapInUse();
  auto map = std::make_unique<std::unordered_map<std::string, std::int64_t, KeyHash, std::equal_to<>>>();
  for (int i = 0; i < kAssets; ++i) (*map)[keys[i]] = kStart * 1000;
  const std::size_t gained = HeapInUse() - before;
  keys.clear();
  keys.shrink_to_fit();
  const Stream& stream = load.For(state);
  std::int64_t ms = kStart * 1000;
  std::size_t n = 0, at = 0;
  for (auto _ : state) {
    const Parts m = Split(stream.Topic(at));
    // Every asset is in the map: what operator[] does for a known key.
    map->find(m.key)->second = ms;
    benchmark::ClobberMemory();
    ms += 7;
    ++n;
    if (++at == stream.Size()) at = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["bytes_per_asset"] = static_cast<double>(gained) / kAssets;
}
BENCHMARK(BM_Deadline_MapReference)->Arg(0)->Arg(1);

// The floor of any per-asset table of this size: one 8-byte write per
// message at the asset's place in an array of 40 bytes per asset, in the
// same order as above, the topic cut as above.
void BM_Deadline_ArrayFloor(benchmark::State& state) {
  const Load& load = TheLoad();
  std::vector<std::int64_t> slots(static_cast<std::size_t>(kAssets) * 5, 0);
  const Stream& stream = load.For(state);
  std::int64_t ms = kStart * 1000;
  std::size_t n = 0, at = 0;
  for (auto _ : state) {
    const Parts m = Split(stream.Topic(at));
    benchmark::DoNotOptimize(m);
    slots[static_cast<std::size_t>(stream.index[at]) * 5] = ms;
    benchmark::ClobberMemory();
    ms += 7;
    ++n;
    if (++at == stream.Size()) at = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Deadline_ArrayFloor)->Arg(0)->Arg(1);

void BM_Deadline_TakeDue(benchmark::State& state) {
  const Load& load = TheLoad();
  bll::DeadlineTracker tracker;
  // Latest values spread over the last six minutes.
  for (int i = 0; i < kAssets; ++i)
    tracker.Seen(load.ProjectOf(i), load.assets[i], (kStart - 360) * 1000 + (i * 3600LL) % 360'000, kStart);
  std::int64_t now = kStart;
  std::size_t due = 0;
  for (auto _ : state) {
    auto taken = tracker.TakeDue(now);
    for (const auto& d : taken) tracker.Settle(d, {bll::DeadlineTracker::Read::Kind::kValue, now * 1000}, now);
    due += taken.size();
    ++now;
  }
  state.counters["due_per_second"] = benchmark::Counter(static_cast<double>(due) / state.iterations());
}
BENCHMARK(BM_Deadline_TakeDue);

// ---------------------------------------------------------------- end to end

constexpr int kE2EAssets = 1000;
constexpr int kE2EProjects = 10;
constexpr std::int64_t kE2EThreshold = 2;

struct Stack {
  std::shared_ptr<service::init::redisdb::Client> redis;
  std::shared_ptr<service::init::mongodb::Client> db;
  service::config::MQTT mqtt;
  std::vector<std::function<void()>> cleanups;
  bool ok = false;

  Stack() {
    const char* r = std::getenv("STATUS_TEST_REDIS_ADDR");
    const char* m = std::getenv("STATUS_TEST_MONGO_URI");
    const char* q = std::getenv("STATUS_TEST_MQTT_ADDR");
    if (!r || !m || !q) return;
    service::config::Redis rc;
    rc.Addrs = {r};
    auto redis_built = service::init::redisdb::NewRedisDB(rc);
    service::config::Mongo mc;
    mc.Addr = m;
    auto db_built = service::init::mongodb::NewMongoDB(mc);
    if (!redis_built || !db_built) return;
    std::tie(redis, std::ignore) = *redis_built;
    std::tie(db, std::ignore) = *db_built;
    std::string addr = q;
    mqtt.Host = addr.substr(0, addr.rfind(':'));
    mqtt.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
    ok = true;
  }
};

// The bus as the engine gets it, noting when each offline data message
// leaves; its subscription is narrowed to the benchmark's projects.
class TimingMQ : public mq::MQ {
 public:
  TimingMQ(std::shared_ptr<mq::MQ> inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  service::errors::Status Consume(const Context& ctx, const std::vector<std::string>& t, int n,
                                  mq::Handler h) override {
    return inner_->Consume(ctx, t, n, std::move(h));
  }
  service::errors::Status ConsumeInline(const Context& ctx, const std::vector<std::string>& t, int n,
                                        mq::InlineHandler h) override {
    (void)t;
    // One subscription per benchmark project: "data/<prefix>*" cannot be
    // expressed, so the handler is shared by the ten filters.
    for (int p = 0; p < kE2EProjects; ++p)
      if (auto st = inner_->ConsumeInline(ctx, {"data", prefix_ + std::to_string(p), "#"}, n, h); !st) return st;
    return {};
  }
  service::errors::Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                                  const std::string& payload) override {
    if (topic.size() == 3 && payload.find("\"OFFLINEFLAG\":1") != std::string::npos) {
      std::lock_guard lk(mu_);
      offline_at_[topic[1] + "/" + topic[2]] = std::chrono::system_clock::now();
    }
    return inner_->Publish(ctx, topic, payload);
  }
  service::errors::Status UnSubscription(const Context& ctx, const std::vector<std::string>& topic) override {
    return inner_->UnSubscription(ctx, topic);
  }
  std::unordered_map<std::string, std::chrono::system_clock::time_point> OfflineAt() {
    std::lock_guard lk(mu_);
    return offline_at_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    offline_at_.clear();
  }

 private:
  std::shared_ptr<mq::MQ> inner_;
  std::string prefix_;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> offline_at_;
};

std::int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void BM_Detection_Deadline(benchmark::State& state) {
  static Stack stack;
  if (!stack.ok) {
    state.SkipWithError("the stack is not running (STATUS_TEST_* unset)");
    return;
  }
  service::logger::SetLevel(2);
  const std::string prefix = "dlbench" + std::to_string(std::random_device{}() % 100000) + "_";
  const std::string model = "yjbench";
  auto [bus, bus_cleanup] = *mq::NewMQ({}, stack.mqtt, {});
  auto [publisher, publisher_cleanup] = *mq::NewMQ({}, stack.mqtt, {});
  auto timing = std::make_shared<TimingMQ>(bus, prefix);
  auto [scheduler, stop] = *service::init::cron::InitCron();
  auto task = std::make_shared<bll::Task>(
      bll::Task::Deps{
          .TaskModel = std::make_shared<app::model::Task>(stack.db, stack.redis), .C = scheduler, .Mq = timing},
      bll::Task::Identity{.YJID = model});
  task->WatchDeadlines({.Threshold = kE2EThreshold});
  (void)task->ReceiveData();
  // The flush tick, as the service runs it: its takes hand the messages'
  // times to the deadlines (the assets have no documents, so nothing is
  // written).
  if (!task->CheckDeadlineTask("0/1 * * * * ?") || !task->CheckFreshUpdateTask("0/1 * * * * ?")) {
    state.SkipWithError("a job was not registered");
    stop();
    publisher_cleanup();
    bus_cleanup();
    return;
  }
  std::this_thread::sleep_for(300ms);  // the subscriptions are in place

  std::vector<double> late_ms;
  std::size_t missed = 0;
  for (auto _ : state) {
    timing->Reset();
    // Every asset sends once, spread over about a second so that the
    // deadlines fall anywhere in their second; its latest value is written
    // as the platform does, just before.
    std::unordered_map<std::string, std::int64_t> sent;
    for (int i = 0; i < kE2EAssets; ++i) {
      const std::string project = prefix + std::to_string(i % kE2EProjects);
      const std::string asset = "a" + std::to_string(i);
      const std::int64_t t = Millis(std::chrono::system_clock::now());
      auto ctx = Context::Background().WithTimeout(10s);
      (void)stack.redis->HSet(ctx, project + "/data", {{asset + "|DCSTATUS", R"({"time":)" + std::to_string(t) + "}"}});
      (void)publisher->Publish(
          ctx, {"data", project, asset},
          R"({"modelId":")" + model + R"(","fields":{"DCSTATUS":8192},"time":)" + std::to_string(t) + "}");
      sent[project + "/" + asset] = t;
      std::this_thread::sleep_for(1ms);
    }
    // Silence: wait past the last deadline.
    std::this_thread::sleep_for(std::chrono::seconds(kE2EThreshold + 4));
    auto at = timing->OfflineAt();
    for (auto& [key, t] : sent) {
      auto it = at.find(key);
      if (it == at.end()) {
        ++missed;
        continue;
      }
      late_ms.push_back(static_cast<double>(Millis(it->second) - (t + kE2EThreshold * 1000)));
    }
  }
  stop();
  publisher_cleanup();
  bus_cleanup();
  for (int p = 0; p < kE2EProjects; ++p)
    (void)stack.redis->Del(Context::Background().WithTimeout(10s), {prefix + std::to_string(p) + "/data"});
  std::sort(late_ms.begin(), late_ms.end());
  if (!late_ms.empty()) {
    double sum = 0;
    for (double v : late_ms) sum += v;
    state.counters["late_ms_min"] = late_ms.front();
    state.counters["late_ms_mean"] = sum / late_ms.size();
    state.counters["late_ms_p99"] = late_ms[late_ms.size() * 99 / 100];
    state.counters["late_ms_max"] = late_ms.back();
  }
  state.counters["assets"] = static_cast<double>(kE2EAssets);
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_Detection_Deadline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Detection_ReadReference(benchmark::State& state) {
  static Stack stack;
  if (!stack.ok) {
    state.SkipWithError("the stack is not running (STATUS_TEST_* unset)");
    return;
  }
  const std::string prefix = "dlref" + std::to_string(std::random_device{}() % 100000) + "_";
  auto [bus, bus_cleanup] = *mq::NewMQ({}, stack.mqtt, {});
  for (int p = 0; p < kE2EProjects; ++p) {
    std::vector<std::pair<std::string, std::string>> latest;
    for (int i = p; i < kE2EAssets; i += kE2EProjects)
      latest.emplace_back("a" + std::to_string(i) + "|DCSTATUS", R"({"time":1})");
    (void)stack.redis->HSet(Context::Background().WithTimeout(10s), prefix + std::to_string(p) + "/data", latest);
  }
  const std::string body = bll::OnlineDataMessage("yjbench", "a0", true);
  for (auto _ : state) {
    service::executor::TaskGroup group;
    for (int p = 0; p < kE2EProjects; ++p) {
      group.Go([&, p] {
        const std::string project = prefix + std::to_string(p);
        auto ctx = Context::Background().WithTimeout(10s);
        auto pipe = stack.redis->Pipeline();
        for (int i = p; i < kE2EAssets; i += kE2EProjects)
          pipe->HGet(project + "/data", "a" + std::to_string(i) + "|DCSTATUS");
        benchmark::DoNotOptimize(pipe->Exec(ctx));
        for (int i = p; i < kE2EAssets; i += kE2EProjects)
          (void)bus->Publish(ctx, {"dlref", project, "a" + std::to_string(i)}, body);
      });
    }
    group.Wait();
  }
  for (int p = 0; p < kE2EProjects; ++p)
    (void)stack.redis->Del(Context::Background().WithTimeout(10s), {prefix + std::to_string(p) + "/data"});
  bus_cleanup();
  state.counters["assets"] = static_cast<double>(kE2EAssets);
}
BENCHMARK(BM_Detection_ReadReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
