// Throughput of the MQTT transport: messages per second from publication to
// the handler, through the bus (route matching, topic split, and either a
// task on the shared executor per message or, BM_BusTransportInline, the
// handler on the receiving thread) against two references: a raw socket that
// only parses the packet framing, and a bare libmosquitto client that counts
// in its own callback on the library's thread. All subscribe on the same
// broker and receive the same load from the same in-process publisher, which
// writes bursts of QoS 0 packets straight to its socket.
//
// Needs a broker: STATUS_TEST_MQTT_ADDR=host:port (scripts/stack.sh start).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "mqtt_load.h"
#include "service/init/mq/mq.h"

namespace {

using namespace std::chrono_literals;
namespace mq = service::init::mq;

constexpr int kBurst = 20000;
const std::string kPayload =
    R"({"id":"pump-0001","type":"data","time":"2026-12-16T10:21:42+08:00","fields":{"DCSTATUS":1,"IA":12.5}})";

std::string Addr() {
  const char* a = std::getenv("STATUS_TEST_MQTT_ADDR");
  return a ? a : "";
}

std::string UniqueRoot() {
  static std::atomic<int> n{0};
  return "bench" + std::to_string(std::random_device{}()) + "_" + std::to_string(n++);
}

using bench_support::Counter;
using bench_support::Publisher;
using bench_support::RunBursts;

// `inline_handler`: the counting handler runs on the receiving thread
// (ConsumeInline), else as a task of its own per message (Consume).
void BusTransport(benchmark::State& state, bool inline_handler) {
  std::string addr = Addr();
  if (addr.empty()) return state.SkipWithError("STATUS_TEST_MQTT_ADDR is not set");
  service::config::MQTT cfg;
  cfg.Host = addr.substr(0, addr.rfind(':'));
  cfg.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto built = mq::NewMQ({}, cfg, {});
  if (!built) return state.SkipWithError(built.error().Text().c_str());
  auto [bus, cleanup] = std::move(*built);
  Counter counter;
  std::string root = UniqueRoot();
  auto ctx = service::context::Context::Background();
  auto st = inline_handler ? bus->ConsumeInline(ctx, {"data", root, "#"}, 3,
                                                [&](const std::string&, const std::vector<std::string>&,
                                                    const std::string&, const mq::Continue&) { counter.Add(); })
                           : bus->Consume(ctx, {"data", root, "#"}, 3,
                                          [&](const std::string&, const std::vector<std::string>&, const std::string&) {
                                            counter.Add();
                                          });
  if (!st) return state.SkipWithError(st.error().Text().c_str());
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  pub.Prepare({"data/" + root + "/pump"}, {kPayload}, kBurst);
  RunBursts(state, pub, counter);
  cleanup();
}

void BM_BusTransport(benchmark::State& state) { BusTransport(state, false); }
void BM_BusTransportInline(benchmark::State& state) { BusTransport(state, true); }

void BM_RawSocketSubscriber(benchmark::State& state) {
  std::string addr = Addr();
  if (addr.empty()) return state.SkipWithError("STATUS_TEST_MQTT_ADDR is not set");
  Counter counter;
  std::string root = UniqueRoot();
  bench_support::RawSubscriber sub;
  if (!sub.Connect(addr, "data/" + root + "/#")) return state.SkipWithError("raw subscriber cannot connect");
  sub.Start(counter);
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  pub.Prepare({"data/" + root + "/pump"}, {kPayload}, kBurst);
  RunBursts(state, pub, counter);
}

void BM_RawMosquittoSubscriber(benchmark::State& state) {
  std::string addr = Addr();
  if (addr.empty()) return state.SkipWithError("STATUS_TEST_MQTT_ADDR is not set");
  Counter counter;
  std::string root = UniqueRoot();
  bench_support::RawMosquitto client;
  if (auto err = client.Start(addr, "data/" + root + "/#", counter); !err.empty())
    return state.SkipWithError(err.c_str());
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  pub.Prepare({"data/" + root + "/pump"}, {kPayload}, kBurst);
  RunBursts(state, pub, counter);
}

BENCHMARK(BM_RawSocketSubscriber)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RawMosquittoSubscriber)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BusTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BusTransportInline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
