// The in-process asset cache: what a fresh hit costs (the data intake makes
// one per bus message) and how much memory one cached asset holds (its
// compact entry: the JSON text and the index of the members callers read).
//
// Hits go through the real Get with clients pointed at closed ports: a hit
// that reached for the network would fail the run. The clock is frozen so
// entries stay fresh however long the run takes.
//
// References measured in the same run:
//   - a mutex-guarded std::unordered_map<std::string, json::Value>: find and
//     copy the value (what a cache handing out copies would cost);
//   - the same map of shared_ptr<const json::Value>: find and copy the pointer.
// Memory: live heap bytes (counted by replacing operator new/delete) per
// cached asset, beside the asset's JSON size and the same assets held as a
// plain map of decoded values or of JSON texts.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "service/init/cache/entity/node.h"
#include "service/init/cache/node/clock.h"
#include "service/init/cache/node/node.h"
#include "service/init/redisdb/clients.h"

namespace {
std::atomic<int64_t> g_live{0};
}

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
// These replace the global pair, so malloc/free are the matching calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

namespace node = service::init::cache::node;
namespace json = service::util::json;
namespace mongodb = service::init::mongodb;
namespace redisdb = service::init::redisdb;
using service::context::Context;

// A typical asset document as the cache holds it: a few tags with limits.
std::string AssetJSON(int i) {
  std::string tags;
  for (int t = 0; t < 8; ++t) {
    if (t > 0) tags += ",";
    tags += R"({"id":"tag)" + std::to_string(t) + R"(","name":"温度)" + std::to_string(t) +
            R"(","dataType":"number","unit":"℃","rules":{"high":80,"hhigh":95},"interval":60})";
  }
  return R"({"child":[],"createTime":"2024-03-01T08:00:00Z","custom":{"YPMC":"一号泵","intervalTime":30},)"
         R"("department":["d1"],"device":{"driver":"modbus","tags":[)" +
         tags + R"(]},"hasChild":false,"id":"65e1a0c4b1d2e3f4a5b6)" + std::to_string(1000 + i) +
         R"(","model":"65e1a0c4b1d2e3f4a5b6c7d8","name":"泵)" + std::to_string(i) +
         R"(","offlined":false,"parent":["65e1a0c4b1d2e3f4a5b6c7d9"],"status":"运行",)"
         R"("timeoutTime":"2024-03-01T09:00:00Z","type":"device","uid":"u)" +
         std::to_string(i) + R"("})";
}

std::string AssetID(int i) { return "65e1a0c4b1d2e3f4a5b6" + std::to_string(1000 + i); }
const std::string kProject = "65e1a0c4b1d2e3f4a5b6c700";

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Clients {
  std::shared_ptr<redisdb::Client> redis;
  std::shared_ptr<mongodb::Client> mongo;
};

Clients& Offline() {
  static Clients c = [] {
    Clients out;
    redisdb::EngineOptions opts;
    opts.seeds.push_back(*redisdb::ParseAddr("127.0.0.1:" + std::to_string(ClosedPort())));
    out.redis = std::make_shared<redisdb::RedisClient>(std::make_shared<redisdb::Engine>(std::move(opts)),
                                                       redisdb::UnlockScript());
    service::config::Mongo cfg;
    cfg.Addr = "mongodb://127.0.0.1:" + std::to_string(ClosedPort()) + "/?serverSelectionTimeoutMS=100";
    out.mongo = *mongodb::Client::Open(cfg);
    return out;
  }();
  return c;
}

node::Clock::time_point Frozen() {
  static const node::Clock::time_point t = node::Clock::now();
  return t;
}

// Puts asset `i` in `cache` as Get would: its text and index.
void Prime(node::NodeCache& cache, int i) {
  auto asset = node::Asset::Parse(AssetJSON(i));
  if (!asset) std::abort();
  cache.Put(kProject, AssetID(i),
            std::make_shared<const node::NodeTime>(node::NodeTime{node::Now() + node::kFreshFor, std::move(*asset)}));
}

constexpr int kAssets = 1000;

void PrimeShared() {
  static bool done = [] {
    node::SetClock(&Frozen);
    for (int i = 0; i < kAssets; ++i) Prime(node::Cache(), i);
    return true;
  }();
  (void)done;
}

void BM_GetFreshHit(benchmark::State& state) {
  PrimeShared();
  Context ctx;
  std::vector<std::string> ids;
  for (int i = 0; i < kAssets; ++i) ids.push_back(AssetID(i));
  int i = 0;
  for (auto _ : state) {
    auto v = node::Get(ctx, *Offline().redis, *Offline().mongo, kProject, ids[i++ % kAssets]);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize((*v)->Status());
  }
}
BENCHMARK(BM_GetFreshHit)->Threads(1)->Threads(2);

// A fresh entry asked for as a whole generic object: decoded from the text.
void BM_GetFreshWholeMap(benchmark::State& state) {
  PrimeShared();
  Context ctx;
  std::string id = AssetID(0);
  for (auto _ : state) {
    auto v = node::GetAs<json::Value>(ctx, *Offline().redis, *Offline().mongo, kProject, id);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetFreshWholeMap);

// A fresh entry asked for as a record: decoded from the cached text.
void BM_GetFreshOtherType(benchmark::State& state) {
  PrimeShared();
  Context ctx;
  std::string id = AssetID(0);
  for (auto _ : state) {
    auto v = node::GetAs<service::init::cache::entity::Node>(ctx, *Offline().redis, *Offline().mongo, kProject, id);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetFreshOtherType);

template <class V>
struct RefMap {
  std::mutex mu;
  std::unordered_map<std::string, V> map;
};

void BM_ReferenceMapFindCopyValue(benchmark::State& state) {
  static RefMap<json::Value> ref;
  if (ref.map.empty())
    for (int i = 0; i < kAssets; ++i) ref.map[kProject + "/" + AssetID(i)] = *json::Parse(AssetJSON(i));
  std::vector<std::string> keys;
  for (int i = 0; i < kAssets; ++i) keys.push_back(kProject + "/" + AssetID(i));
  int i = 0;
  for (auto _ : state) {
    json::Value copy;
    {
      std::lock_guard lock(ref.mu);
      copy = ref.map.find(keys[i++ % kAssets])->second;
    }
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ReferenceMapFindCopyValue);

void BM_ReferenceMapFindCopyPointer(benchmark::State& state) {
  static RefMap<std::shared_ptr<const json::Value>> ref;
  if (ref.map.empty())
    for (int i = 0; i < kAssets; ++i)
      ref.map[kProject + "/" + AssetID(i)] = std::make_shared<const json::Value>(*json::Parse(AssetJSON(i)));
  std::vector<std::string> keys;
  for (int i = 0; i < kAssets; ++i) keys.push_back(kProject + "/" + AssetID(i));
  int i = 0;
  for (auto _ : state) {
    std::shared_ptr<const json::Value> p;
    {
      std::lock_guard lock(ref.mu);
      p = ref.map.find(keys[i++ % kAssets])->second;
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ReferenceMapFindCopyPointer);

// Live heap bytes per asset for 10,000 distinct assets.
void BM_MemoryPerCachedAsset(benchmark::State& state) {
  constexpr int kN = 10000;
  double per_asset = 0, per_value = 0, per_text = 0, json_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    json_size = static_cast<double>(AssetJSON(kN / 2).size());
    {
      auto cache = std::make_unique<node::NodeCache>();
      int64_t empty = g_live.load();
      for (int i = 0; i < kN; ++i) Prime(*cache, i);
      per_asset = static_cast<double>(g_live.load() - empty) / kN;
    }
    {
      int64_t before = g_live.load();
      std::unordered_map<std::string, json::Value> values;
      for (int i = 0; i < kN; ++i) values[kProject + "/" + AssetID(i)] = *json::Parse(AssetJSON(i));
      per_value = static_cast<double>(g_live.load() - before) / kN;
    }
    {
      int64_t before = g_live.load();
      std::unordered_map<std::string, std::string> texts;
      for (int i = 0; i < kN; ++i) texts[kProject + "/" + AssetID(i)] = AssetJSON(i);
      per_text = static_cast<double>(g_live.load() - before) / kN;
    }
    state.ResumeTiming();
  }
  state.counters["bytes_per_cached_asset"] = per_asset;
  state.counters["ref_bytes_per_decoded_value"] = per_value;
  state.counters["ref_bytes_per_json_text"] = per_text;
  state.counters["json_text_size"] = json_size;
}
BENCHMARK(BM_MemoryPerCachedAsset)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
