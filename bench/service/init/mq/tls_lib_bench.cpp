// What a TLS library costs per received record on the MQTT intake: a
// subscriber that reads in large blocks, over plain TCP and over TLS with
// each TLS library built in, at a steady 100,000 messages a second.
//
//   BM_TLSLib/lib:0  plain TCP (the reference of the run)
//   BM_TLSLib/lib:1  OpenSSL
//   BM_TLSLib/lib:2  GnuTLS   (when built with it)
//   BM_TLSLib/lib:3  wolfSSL  (when built with it)
//   BM_TLSLib/lib:4  OpenSSL with its read-ahead (64 KiB)
//   BM_TLSLib/lib:5  Mbed TLS (when built with it; TLS 1.2 only in its
//                    Debian build, so a stream of TLS 1.2 records)
//
// The broker sends each PUBLISH as a record of its own. Every reader
// verifies the broker's certificate against the test CA and its name
// ("localhost"), and counts the PUBLISH packets it frames.
//
// With --refusals the program only connects each library to the stack's
// listeners that must be refused (an expired certificate, a wrong name, a
// CA the reader does not trust, plain TCP) and prints each library's text.
//
// Needs the stack: STATUS_TEST_MQTT_TLS_ADDR, STATUS_TEST_MQTT_TLS_PLAIN_ADDR,
// STATUS_TEST_TLS_DIR (scripts/stack.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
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
    case 1: return tls_bench::NewOpenSSL(false);
    case 4: return tls_bench::NewOpenSSL(true);
#ifdef STATUS_BENCH_GNUTLS
    case 2: return tls_bench::NewGnuTLS();
#endif
#ifdef STATUS_BENCH_WOLFSSL
    case 3: return tls_bench::NewWolfSSL();
#endif
#ifdef STATUS_BENCH_MBEDTLS
    case 5: return tls_bench::NewMbedTLS();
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

BENCHMARK(BM_TLSLib)->ArgName("lib")->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void Refusals() {
  const std::string dir = Env("STATUS_TEST_TLS_DIR");
  // An untrusted CA: the test client's certificate (not a CA) offered as the
  // only root, so the broker's chain ends in a CA the reader does not trust.
  const struct {
    const char* name;
    std::string addr;
    std::string ca;
  } cases[] = {
      {"expired", Env("STATUS_TEST_MQTT_TLS_EXPIRED_ADDR"), dir + "/ca.pem"},
      {"wrong name", Env("STATUS_TEST_MQTT_TLS_WRONG_NAME_ADDR"), dir + "/ca.pem"},
      {"untrusted CA", Env("STATUS_TEST_MQTT_TLS_ADDR"), dir + "/client.pem"},
      {"plain port", Env("STATUS_TEST_MQTT_TLS_PLAIN_ADDR"), dir + "/ca.pem"},
  };
  for (int lib = 1; lib <= 5; ++lib) {
    for (const auto& c : cases) {
      auto session = NewSession(lib);
      if (!session) break;
      std::string version = session->Version();
      tls_bench::Reader reader;
      std::string e = reader.Connect(c.addr, "refusal/#", std::move(session), c.ca, "localhost");
      std::printf("%-28s %-13s %s\n", version.c_str(), c.name, e.empty() ? "ACCEPTED" : e.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--refusals") {
      Refusals();
      return 0;
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
