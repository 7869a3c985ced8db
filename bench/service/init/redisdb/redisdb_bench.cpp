// A pipeline of 10,000 HGETs through the facade, side by side with the same
// pipeline written directly on hiredis (append everything, then read every
// reply), on the same servers in the same run. Single server and cluster;
// and over TLS (the stack's TLS server) beside a bare blocking OpenSSL
// connection that writes the same bytes and reads the replies with hiredis's
// reader.
//
//   eval "$(scripts/stack.sh start)"
//   build/bench/service/init/redisdb/bench_service_init_redisdb
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The work of one iteration, and also the number of fields written by the setup, so each command
// finds a value.
constexpr int kCommands = 10000;
constexpr int kHashes = 64;  // spread over every master in cluster mode

// An unset variable and an empty one look the same to the callers, which treat both as a server
// that is not available.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Empty parts are dropped, so a doubled or trailing separator adds no empty address: "a,,b," gives
// a and b.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string p; std::getline(in, p, sep);)
    if (!p.empty()) out.push_back(p);
  return out;
}

// Command 65 uses hash 65 % 64 = 1, so key redisdb-bench:h1, and field f65. The fill and each
// measured side must build names through these two functions, or the reads would miss.
std::string KeyOf(int i) { return "redisdb-bench:h" + std::to_string(i % kHashes); }
std::string FieldOf(int i) { return "f" + std::to_string(i); }

// A blocking hiredis connection used as a pipeline: Append only queues a command in the output
// buffer, and a Get with no reply at hand sends what is queued and then waits.
struct RawConn {
  redisContext* c = nullptr;
  explicit RawConn(const std::string& addr) {
    auto colon = addr.rfind(':');
    c = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
  }
  ~RawConn() {
    if (c) redisFree(c);
  }
  void Append(const std::vector<std::string>& args) {
    // The lengths are passed along, so arguments may hold any bytes. The pointers refer to args
    // and are needed only during the call, because hiredis copies the formatted command.
    std::vector<const char*> argv;
    std::vector<size_t> len;
    for (auto& a : args) {
      argv.push_back(a.data());
      len.push_back(a.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(args.size()), argv.data(), len.data());
  }
  // The caller owns the reply and frees it with freeReplyObject; null means that no reply could be
  // read.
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

// A failure fills error and returns early, which the benchmarks turn into a skip. Once the client
// exists it stays in the result even after a failed fill, so main can still delete the keys and
// run the cleanup.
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
  std::map<int, int> slot_owner;  // slot -> index into s.raw
  if (cluster) {
    // Any node can describe the whole cluster, so a short-lived connection to the first seed is
    // enough.
    RawConn probe(seeds[0]);
    auto* slots = static_cast<redisReply*>(redisCommand(probe.c, "CLUSTER SLOTS"));
    std::map<std::string, int> by_addr;
    for (size_t i = 0; slots && i < slots->elements; ++i) {
      auto* range = slots->element[i];
      // A range entry holds its first slot, its last slot and then its nodes, the master first; a
      // node starts with its address and port.
      auto* master = range->element[2];
      std::string addr = std::string(master->element[0]->str) + ":" + std::to_string(master->element[1]->integer);
      // A master can own several ranges, so its connection is opened once, and a later range at
      // the same address reuses the index.
      if (!by_addr.contains(addr)) {
        by_addr[addr] = static_cast<int>(s.raw.size());
        s.raw.push_back(std::make_unique<RawConn>(addr));
      }
      // Both ends belong to the range: an entry from 0 to 5460 adds 5461 slots.
      for (long long sl = range->element[0]->integer; sl <= range->element[1]->integer; ++sl)
        slot_owner[static_cast<int>(sl)] = by_addr[addr];
    }
    freeReplyObject(slots);
  } else {
    s.raw.push_back(std::make_unique<RawConn>(seeds[0]));
  }
  // Worked out ahead of the timed loop, so the raw side spends nothing on routing there. at()
  // throws for a slot without an owner instead of quietly choosing connection 0.
  for (int i = 0; i < kCommands; ++i) s.node_of.push_back(cluster ? slot_owner.at(redisdb::KeySlot(KeyOf(i))) : 0);
  return s;
}

// Built on the first call and then shared by both benchmarks of the mode and by main. As main
// calls it too, the setup is built there if no benchmark of the mode ran.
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
    // Keys and fields are built inside the timed loop here and in the raw pipelines, so that cost
    // falls on both sides.
    for (int i = 0; i < kCommands; ++i) p->HGet(KeyOf(i), FieldOf(i));
    auto r = p->Exec(Context::Background().WithTimeout(std::chrono::seconds(60)));
    // The number of replies and the last of them stand for the batch, which keeps checking out of
    // the measured work.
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
    for (int i = 0; i < kCommands; ++i) s.raw[s.node_of[i]]->Append({"HGET", KeyOf(i), FieldOf(i)});
    // Redis answers each connection in the order of its commands, so reading in the order of the
    // appends gives every command its own reply. With node_of 0, 1, 0 the third Get takes the
    // second reply of connection 0.
    for (int i = 0; i < kCommands; ++i) replies[i] = s.raw[s.node_of[i]]->Get();
    bool ok = replies[kCommands - 1] && replies[kCommands - 1]->type == REDIS_REPLY_STRING;
    // ok is worked out before this because it reads a reply that is freed here, and the freeing
    // comes before the early return so that a failed pass leaves no replies behind.
    for (auto* r : replies)
      if (r) freeReplyObject(r);
    if (!ok) {
      state.SkipWithError("raw pipeline failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
}

// The TLS reference: one blocking TLS connection to the server, verified
// against the test CA.
struct RawTls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  redisReader* reader = nullptr;
  std::string error;

  // A failed CA load, connect or handshake is reported in error, and the destructor releases what
  // had been made by then. Only the port of addr is used, as the connection goes to the loopback
  // address.
  RawTls(const std::string& addr, const std::string& ca) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
      error = "cannot load " + ca;
      return;
    }
    auto colon = addr.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = "cannot connect to " + addr;
      return;
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) error = "TLS handshake with " + addr + " failed";
    reader = redisReaderCreate();
  }
  ~RawTls() {
    if (reader) redisReaderFree(reader);
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (ctx) SSL_CTX_free(ctx);
  }
  bool WriteAll(const std::string& out) {
    for (std::size_t done = 0; done < out.size();) {
      int n = SSL_write(ssl, out.data() + done, static_cast<int>(out.size() - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  redisReply* Get() {
    char buf[64 * 1024];
    // Replies already parsed come first, and the connection is read only when the reader holds no
    // whole one. A single SSL_read may bring many replies or part of one; the reader keeps the
    // rest for later calls.
    while (true) {
      void* r = nullptr;
      if (redisReaderGetReply(reader, &r) != REDIS_OK) return nullptr;
      if (r) return static_cast<redisReply*>(r);
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || redisReaderFeed(reader, buf, static_cast<size_t>(n)) != REDIS_OK) return nullptr;
    }
  }
};

// Wraps a Setup so that FacadePipeline and the removal in main treat TLS like the other modes. The
// raw list inside it stays empty, as the reference here is RawTls.
struct TlsSetup {
  Setup facade;
  std::unique_ptr<RawTls> raw;
};

TlsSetup& SingleTls() {
  static TlsSetup s = [] {
    TlsSetup t;
    const std::string addr = Env("STATUS_TEST_REDIS_TLS_ADDR"), dir = Env("STATUS_TEST_TLS_DIR");
    if (addr.empty() || dir.empty()) {
      t.facade.error = "TLS server not set: start the stack (scripts/stack.sh)";
      return t;
    }
    auto built = redisdb::NewRedisDB({.Addrs = {addr}, .TLS = true, .TLSCAFile = dir + "/ca.pem"});
    if (!built) {
      t.facade.error = built.error().Text();
      return t;
    }
    t.facade.client = built->first;
    t.facade.cleanup = built->second;
    auto fill = t.facade.client->Pipeline();
    for (int i = 0; i < kCommands; ++i) fill->Do({"HSET", KeyOf(i), FieldOf(i), "value-" + std::to_string(i)});
    if (auto r = fill->Exec(Context::Background()); !r) t.facade.error = r.error().Text();
    t.raw = std::make_unique<RawTls>(addr, dir + "/ca.pem");
    // An error from the fill is kept, since it came first; either error makes both TLS benchmarks
    // skip.
    if (t.facade.error.empty()) t.facade.error = t.raw->error;
    return t;
  }();
  return s;
}

void RawTlsPipeline(benchmark::State& state, TlsSetup& s) {
  if (!s.facade.error.empty()) {
    state.SkipWithError(s.facade.error.c_str());
    return;
  }
  std::string wire;
  for (auto _ : state) {
    // Encoded as hiredis encodes (keys and fields made per command, as the
    // other sides do), written in one go, then every reply read: the socket
    // buffers hold a batch of this size.
    wire.clear();
    for (int i = 0; i < kCommands; ++i) {
      const std::string k = KeyOf(i), f = FieldOf(i);
      const char* argv[] = {"HGET", k.data(), f.data()};
      const size_t len[] = {4, k.size(), f.size()};
      char* cmd = nullptr;
      long long n = redisFormatCommandArgv(&cmd, 3, argv, len);
      wire.append(cmd, static_cast<std::size_t>(n));
      redisFreeCommand(cmd);
    }
    if (!s.raw->WriteAll(wire)) {
      state.SkipWithError("TLS write failed");
      return;
    }
    bool ok = true;
    for (int i = 0; i < kCommands; ++i) {
      redisReply* r = s.raw->Get();
      ok = ok && r && r->type == REDIS_REPLY_STRING;
      if (r) freeReplyObject(r);
      // Null means that the stream ended or could not be parsed, so the remaining reads are given
      // up. A reply of another type only clears ok, and the rest are still drained.
      if (!r) break;
    }
    if (!ok) {
      state.SkipWithError("TLS pipeline failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
}

void BM_Single_Facade(benchmark::State& state) { FacadePipeline(state, Single()); }
void BM_Single_RawHiredis(benchmark::State& state) { RawPipeline(state, Single()); }
void BM_Cluster_Facade(benchmark::State& state) { FacadePipeline(state, Cluster()); }
void BM_Cluster_RawHiredis(benchmark::State& state) { RawPipeline(state, Cluster()); }
void BM_SingleTls_Facade(benchmark::State& state) { FacadePipeline(state, SingleTls().facade); }
void BM_SingleTls_RawOpenSSL(benchmark::State& state) { RawTlsPipeline(state, SingleTls()); }

// Wall time is the measure because a pass spends part of its time waiting for the server, which
// CPU time would leave out.
BENCHMARK(BM_Single_Facade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Single_RawHiredis)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cluster_Facade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cluster_RawHiredis)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleTls_Facade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleTls_RawOpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Remove the benchmark's hashes.
  for (Setup* s : {&Single(), &Cluster(), &SingleTls().facade}) {
    // A mode whose setup made no client has nothing to remove. Otherwise the keys are deleted
    // before the cleanup, while the client is still in use.
    if (!s->client) continue;
    std::vector<std::string> keys;
    for (int i = 0; i < kHashes; ++i) keys.push_back(KeyOf(i));
    (void)s->client->Del(Context::Background(), keys);
    s->cleanup();
  }
  benchmark::Shutdown();
  return 0;
}
