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
//   BM_Records/lib:N the records alone, without broker and kernel: an
//                    OpenSSL server in the process writes 200-byte records
//                    (one per write, TLS 1.3, TLS_AES_256_GCM_SHA384) into a
//                    loopback TCP connection as fast as it can, the
//                    library's session
//                    reads them; `cpu_ns_per_record` is the reading
//                    thread's own CPU. lib:0 reads the same bytes in clear.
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
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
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
  pub.Prepare(topics, bench_support::DevicePayloads(), kRate / 100);
  bench_support::RunPaced(state, pub, counter, kRate, kPacedSeconds);
}

BENCHMARK(BM_TLSLib)->ArgName("lib")->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A connected TCP pair on loopback (a Unix socket pair keeps every write as
// a buffer of its own, and its reads then cost more than the records).
bool LoopbackPair(int fds[2]) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  fds[0] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && fds[0] >= 0 && connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  fds[1] = ok ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (l >= 0) close(l);
  return ok && fds[1] >= 0;
}

void BM_Records(benchmark::State& state) {
  const int lib = static_cast<int>(state.range(0));
  constexpr long kRecords = 200000;
  constexpr std::size_t kRecordBytes = 200;
  const std::string dir = Env("STATUS_TEST_TLS_DIR");
  if (dir.empty()) return state.SkipWithError("stack not running (its test CA)");
  auto session = NewSession(lib);
  if (lib != 0 && !session) return state.SkipWithError("library not built in");
  int fds[2];
  if (!LoopbackPair(fds)) return state.SkipWithError("no loopback connection");
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(sctx, "TLS_AES_256_GCM_SHA384");
  SSL_CTX_set_max_proto_version(sctx, lib == 5 ? TLS1_2_VERSION : TLS1_3_VERSION);
  if (lib == 5) {
    SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(sctx, "ECDHE-RSA-AES256-GCM-SHA384");
  }
  if (SSL_CTX_use_certificate_chain_file(sctx, (dir + "/server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(sctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
    return state.SkipWithError("server certificate");
  SSL* server = SSL_new(sctx);
  SSL_set_fd(server, fds[1]);
  const long total = kRecords * static_cast<long>(state.max_iterations);
  std::thread writer([&] {
    if (lib == 0) {  // the same bytes in clear, a thousand records a write
      std::string block(1000 * kRecordBytes, 'x');
      for (long i = 0; i < total; i += 1000)
        if (send(fds[1], block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) return;
      return;
    }
    if (SSL_accept(server) != 1) return;
    std::string record(kRecordBytes, 'x');
    for (long i = 0; i < total; ++i)
      if (SSL_write(server, record.data(), static_cast<int>(record.size())) <= 0) return;
  });
  tls_bench::Socket sock;
  sock.Adopt(fds[0]);
  if (session) {
    if (auto e = session->Handshake(sock, dir + "/ca.pem", "localhost"); !e.empty()) {
      shutdown(fds[0], SHUT_RDWR);
      writer.join();
      return state.SkipWithError(e.c_str());
    }
    state.SetLabel(session->Version() + ", " + session->Negotiated());
  }
  sock.set_gather(true);
  std::vector<char> buf(1 << 20);
  double cpu = 0;
  long records = 0;
  for (auto _ : state) {
    const double t0 = ThreadCPUSeconds();
    for (std::size_t want = kRecords * kRecordBytes, got = 0; got < want;) {
      const std::size_t room = std::min(buf.size(), want - got);  // an iteration takes its own records only
      long n = session ? session->Read(buf.data(), room) : sock.Pull(buf.data(), room);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    cpu += ThreadCPUSeconds() - t0;
    records += kRecords;
  }
  shutdown(fds[0], SHUT_RDWR);
  writer.join();
  SSL_free(server);
  SSL_CTX_free(sctx);
  close(fds[1]);
  state.counters["cpu_ns_per_record"] = cpu * 1e9 / static_cast<double>(records);
}

BENCHMARK(BM_Records)->ArgName("lib")->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(3);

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
