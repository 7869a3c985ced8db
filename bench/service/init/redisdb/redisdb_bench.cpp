// A pipeline of 10,000 HGETs through the facade, side by side with the same
// pipeline written directly on hiredis (append everything, then read every
// reply), on the same servers in the same run. Single server and cluster.
//
//   eval "$(scripts/stack.sh start)"
//   build/bench/service/init/redisdb/bench_service_init_redisdb
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/init/redisdb/client.h"
#include "service/init/redisdb/slot.h"

namespace {

using service::context::Context;
namespace redisdb = service::init::redisdb;

// Every index gets its own field, so the 64 hashes share 10,000 fields: h0 to h15 hold 157 each,
// the others 156.
constexpr int kCommands = 10000;
constexpr int kHashes = 64;  // spread over every master in cluster mode

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Empty pieces are dropped, so "a,,b" gives a and b, and a trailing separator adds nothing.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string p; std::getline(in, p, sep);)
    if (!p.empty()) out.push_back(p);
  return out;
}

// Index 70 gives h6 (70 % 64). The fill, both pipelines and the removal in main all derive keys
// here, so they must keep using the same function.
std::string KeyOf(int i) { return "redisdb-bench:h" + std::to_string(i % kHashes); }
std::string FieldOf(int i) { return "f" + std::to_string(i); }

struct RawConn {
  redisContext* c = nullptr;
  // The split is at the last colon, so the address must end in ":port"; std::stoi throws if no
  // number follows it.
  explicit RawConn(const std::string& addr) {
    auto colon = addr.rfind(':');
    c = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
  }
  ~RawConn() {
    if (c) redisFree(c);
  }
  // hiredis formats the command into the context's output buffer during the call, so the pointer
  // arrays need not outlive it. Nothing is sent yet; the lengths let arguments hold any bytes.
  void Append(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> len;
    for (auto& a : args) {
      argv.push_back(a.data());
      len.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(args.size()), argv.data(), len.data());
  }
  // When no reply is buffered, redisGetReply first writes out all appended commands, then blocks
  // for one reply. The caller frees the result; null means the connection failed.
  redisReply* Get() {
    void* r = nullptr;
    if (redisGetReply(c, &r) != REDIS_OK) return nullptr;
    return static_cast<redisReply*>(r);
  }
};

// Everything the two sides of one mode need, built once.
struct Setup {
  std::shared_ptr<redisdb::Client> client;
  service::errors::CleanupFunc cleanup;
  std::vector<std::unique_ptr<RawConn>> raw;  // one per master
  std::vector<int> node_of;                   // command index -> raw connection
  std::string error;
};

// Failures are reported through `error`, which the benchmarks test before touching anything else.
// The client and its cleanup are already set if the fill fails, so main can still remove what was
// written.
Setup Build(bool cluster) {
  Setup s;
  std::string addrs = Env(cluster ? "STATUS_TEST_REDIS_CLUSTER_ADDRS" : "STATUS_TEST_REDIS_ADDR");
  if (addrs.empty()) {
    s.error = "server addresses not set: start the stack (scripts/stack.sh)";
    return s;
  }
  auto seeds = Split(addrs, ',');
  auto built = redisdb::NewRedisDB({.Type = cluster ? "cluster" : "", .Addrs = seeds});
  if (!built) {
    s.error = built.error().Text();
    return s;
  }
  s.client = built->first;
  s.cleanup = built->second;

  // Fill the hashes through the facade (routing included), then map every
  // command to its master for the hand-written reference.
  auto fill = s.client->Pipeline();
  for (int i = 0; i < kCommands; ++i) fill->Do({"HSET", KeyOf(i), FieldOf(i), "value-" + std::to_string(i)});
  if (auto r = fill->Exec(Context::Background()); !r) {
    s.error = r.error().Text();
    return s;
  }
  // CLUSTER SLOTS returns one entry per slot range: first slot, last slot, then the master as host
  // and port, with replicas after it. A master may own several ranges, so by_addr keeps it to one
  // connection.
  std::map<int, int> slot_owner;  // slot -> index into s.raw
  if (cluster) {
    RawConn probe(seeds[0]);
    auto* slots = static_cast<redisReply*>(redisCommand(probe.c, "CLUSTER SLOTS"));
    std::map<std::string, int> by_addr;
    for (size_t i = 0; slots && i < slots->elements; ++i) {
      auto* range = slots->element[i];
      auto* master = range->element[2];
      std::string addr = std::string(master->element[0]->str) + ":" + std::to_string(master->element[1]->integer);
      if (!by_addr.contains(addr)) {
        by_addr[addr] = static_cast<int>(s.raw.size());
        s.raw.push_back(std::make_unique<RawConn>(addr));
      }
      for (long long sl = range->element[0]->integer; sl <= range->element[1]->integer; ++sl)
        slot_owner[static_cast<int>(sl)] = by_addr[addr];
    }
    freeReplyObject(slots);
  } else {
    s.raw.push_back(std::make_unique<RawConn>(seeds[0]));
  }
  // KeySlot must agree with the servers' own slot hashing, or a raw HGET would get a redirect
  // instead of its value. at() throws for a slot that no range covered.
  for (int i = 0; i < kCommands; ++i) s.node_of.push_back(cluster ? slot_owner.at(redisdb::KeySlot(KeyOf(i))) : 0);
  return s;
}

// Built on the first call and shared by the facade benchmark, the raw one and main. The benchmarks
// call it before their timed loop, so connecting and filling are not measured.
Setup& Single() {
  static Setup s = Build(false);
  return s;
}
Setup& Cluster() {
  static Setup s = Build(true);
  return s;
}

void FacadePipeline(benchmark::State& state, Setup& s) {
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto p = s.client->Pipeline();
    for (int i = 0; i < kCommands; ++i) p->HGet(KeyOf(i), FieldOf(i));
    auto r = p->Exec(Context::Background().WithTimeout(std::chrono::seconds(60)));
    // The size test comes first so that indexing the last reply stays in range.
    if (!r || r->size() != kCommands || !(*r)[kCommands - 1]) {
      state.SkipWithError("pipeline failed");
      return;
    }
    bytes += (*r)[kCommands - 1]->str.size();
    benchmark::DoNotOptimize(r);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kCommands);
}

// The reference: the same commands appended on plain hiredis connections
// (one per master), then every reply read back into the caller's order.
void RawPipeline(benchmark::State& state, Setup& s) {
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<redisReply*> replies(kCommands);
  for (auto _ : state) {
    // Appending only fills the buffers. Each server answers in the order it was asked, so reading
    // back by the same index through the same node_of entry pairs reply i with command i: commands
    // 0 and 64 both use h0, and their replies arrive in that order.
    for (int i = 0; i < kCommands; ++i) s.raw[s.node_of[i]]->Append({"HGET", KeyOf(i), FieldOf(i)});
    for (int i = 0; i < kCommands; ++i) replies[i] = s.raw[s.node_of[i]]->Get();
    // The verdict is taken before the replies are freed, since it reads the last one.
    bool ok = replies[kCommands - 1] && replies[kCommands - 1]->type == REDIS_REPLY_STRING;
    for (auto* r : replies)
      if (r) freeReplyObject(r);
    if (!ok) {
      state.SkipWithError("raw pipeline failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
}

void BM_Single_Facade(benchmark::State& state) { FacadePipeline(state, Single()); }
void BM_Single_RawHiredis(benchmark::State& state) { RawPipeline(state, Single()); }
void BM_Cluster_Facade(benchmark::State& state) { FacadePipeline(state, Cluster()); }
void BM_Cluster_RawHiredis(benchmark::State& state) { RawPipeline(state, Cluster()); }

// Much of the work is waiting on sockets, which the thread's CPU time leaves out, so rates are
// based on wall time.
BENCHMARK(BM_Single_Facade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Single_RawHiredis)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cluster_Facade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cluster_RawHiredis)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Remove the benchmark's hashes.
  for (Setup* s : {&Single(), &Cluster()}) {
    // Both setups are built here if no benchmark did so. A mode without an address, or whose
    // client could not be created, has no client and no cleanup to call.
    if (!s->client) continue;
    std::vector<std::string> keys;
    // The first 64 indexes already name every hash, as KeyOf repeats after that.
    for (int i = 0; i < kHashes; ++i) keys.push_back(KeyOf(i));
    (void)s->client->Del(Context::Background(), keys);
    // Runs after Del, which still needs the client.
    s->cleanup();
  }
  benchmark::Shutdown();
  return 0;
}
