// What a TLS library costs per received record on the MQTT intake: a
// subscriber that reads in large blocks, over plain TCP and over TLS with
// each TLS library built in, at a steady 100,000 messages a second.
//
//   BM_TLSLib/lib:0  plain TCP (the reference of the run)
//   BM_TLSLib/lib:1  OpenSSL
//   BM_TLSLib/lib:2  GnuTLS   (when built with it)
//   BM_TLSLib/lib:3  wolfSSL  (when built with it)
//
// The broker sends each PUBLISH as a record of its own. Every reader
// verifies the broker's certificate against the test CA and its name
// ("localhost"), and counts the PUBLISH packets it frames.
//
// Needs the stack: STATUS_TEST_MQTT_TLS_ADDR, STATUS_TEST_MQTT_TLS_PLAIN_ADDR,
// STATUS_TEST_TLS_DIR (scripts/stack.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mqtt_load.h"
#include "tls_reader.h"

namespace {

constexpr int kRate = 100000;
constexpr int kPacedSeconds = 2;

std::string Env(const char* name) {
  const char* a = std::getenv(name);
  return a ? a : "";
}

std::vector<std::string> Payloads() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    out.push_back(R"({"modelId":"pump","nodeId":"pump-)" + std::to_string(i) +
                  R"(","fields":{"IA":12.5,"IB":12.25,"IC":12.75,"UA":380.1,"CC1":)" + std::to_string(1000 + i) +
                  R"(,"DCSTATUS":)" + std::to_string(i % 2 ? 8192 + i : i) +
                  R"(},"uid":"","time":0,"source":"gw-01","onlineType":""})");
  }
  return out;
}

std::unique_ptr<tls_bench::Session> NewSession(int lib) {
  switch (lib) {
    case 1: return tls_bench::NewOpenSSL();
#ifdef STATUS_BENCH_GNUTLS
    case 2: return tls_bench::NewGnuTLS();
#endif
#ifdef STATUS_BENCH_WOLFSSL
    case 3: return tls_bench::NewWolfSSL();
#endif
    default: return nullptr;
  }
}

void BM_TLSLib(benchmark::State& state) {
  const int lib = static_cast<int>(state.range(0));
  const std::string plain = Env("STATUS_TEST_MQTT_TLS_PLAIN_ADDR"), tls = Env("STATUS_TEST_MQTT_TLS_ADDR");
  const std::string dir = Env("STATUS_TEST_TLS_DIR");
  if (plain.empty() || tls.empty() || dir.empty()) return state.SkipWithError("stack not running");
  auto session = NewSession(lib);
  if (lib != 0 && !session) return state.SkipWithError("library not built in");
  const std::string root = "tlslib" + std::to_string(std::random_device{}());
  tls_bench::Reader reader;
  if (auto e =
          reader.Connect(lib ? tls : plain, "data/" + root + "/#", std::move(session), dir + "/ca.pem", "localhost");
      !e.empty())
    return state.SkipWithError(e.c_str());
  if (reader.session()) state.SetLabel(reader.session()->Version() + ", " + reader.session()->Negotiated());
  bench_support::Counter counter;
  reader.Start(counter);
  bench_support::Publisher pub;
  if (!pub.Connect(plain)) return state.SkipWithError("publisher cannot connect");
  std::vector<std::string> topics;
  for (int i = 0; i < 64; ++i) topics.push_back("data/" + root + "/pump-" + std::to_string(i));
  pub.Prepare(topics, Payloads(), kRate / 100);
  bench_support::RunPaced(state, pub, counter, kRate, kPacedSeconds);
}

BENCHMARK(BM_TLSLib)->ArgName("lib")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
