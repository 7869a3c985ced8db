// The MQTT transport, against two references in the same run: a raw socket
// that only parses the packet framing, and a bare libmosquitto client that
// counts in its own callback on the library's thread. All subscribe on the
// same broker and receive the same load from the same in-process publisher,
// which writes prepared QoS 0 packets straight to its socket.
//
//   BM_Burst_*   bursts of 20,000 messages as fast as the broker delivers:
//                the rate, and the process CPU per message (publisher
//                included) on the stack's main broker.
//   BM_Paced_*   a steady 100,000 messages a second for 2 s per iteration,
//                on the stack's TLS broker, with /tls:0 on its plain
//                listener and /tls:1 on its TLS listener (the publisher
//                always on the plain one): the process CPU per message
//                without the publishing thread's own.
//   BM_*_Rate_*  the same TLS broker, bursts: the rate over TLS and over
//                plain TCP side by side.
//
// Subscribers: Bus (a counting inline handler on the receiving thread: the
// transport alone), BusTask (a task per message on the executor), Path (the
// status engine's intake on the bus: decode, decide, merge; the messages
// carry their model id, so no store is asked).
//
// Needs the stack: STATUS_TEST_MQTT_ADDR, STATUS_TEST_MQTT_TLS_ADDR,
// STATUS_TEST_MQTT_TLS_PLAIN_ADDR, STATUS_TEST_TLS_DIR (scripts/stack.sh).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/bll/task.h"
#include "app/bll/task_peer.h"
#include "app/model/task.h"
#include "mqtt_load.h"
#include "service/init/mq/mq.h"
#include "service/logger/logger.h"

namespace {

using namespace std::chrono_literals;
namespace mq = service::init::mq;
using app::bll::TaskPeer;
using service::context::Context;

constexpr int kBurst = 20000;
constexpr int kRate = 100000;
constexpr int kPacedSeconds = 2;

using bench_support::Counter;
using bench_support::Publisher;

std::string Env(const char* name) {
  const char* a = std::getenv(name);
  return a ? a : "";
}

std::string UniqueRoot() {
  static std::atomic<int> n{0};
  return "bench" + std::to_string(std::random_device{}()) + "_" + std::to_string(n++);
}

std::vector<std::string> TopicsUnder(const std::string& root) {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) out.push_back("data/" + root + "/pump-" + std::to_string(i));
  return out;
}

// Where a benchmark subscribes and publishes.
struct Where {
  std::string sub;  // subscriber's address
  std::string pub;  // publisher's address (plain TCP)
  std::string ca;   // "" for plain TCP
};

// Burst runs on the main broker; the others on the TLS broker, plain or TLS.
bool Locate(benchmark::State& state, bool burst, Where& w) {
  if (burst) {
    w.sub = w.pub = Env("STATUS_TEST_MQTT_ADDR");
  } else {
    w.pub = Env("STATUS_TEST_MQTT_TLS_PLAIN_ADDR");
    w.sub = state.range(0) ? Env("STATUS_TEST_MQTT_TLS_ADDR") : w.pub;
    if (state.range(0)) w.ca = Env("STATUS_TEST_TLS_DIR") + "/ca.pem";
  }
  if (w.sub.empty() || w.pub.empty()) {
    state.SkipWithError("the stack is not running (scripts/stack.sh start)");
    return false;
  }
  return true;
}

service::config::MQTT BusConfig(const Where& w) {
  service::config::MQTT cfg;
  cfg.Host = w.sub.substr(0, w.sub.rfind(':'));
  cfg.Port = std::stoi(w.sub.substr(w.sub.rfind(':') + 1));
  cfg.TLS = !w.ca.empty();
  cfg.TLSCAFile = w.ca;
  return cfg;
}

enum class Mode { kBurst, kPaced };

void Load(benchmark::State& state, Mode mode, const Where& w, const std::string& root, Counter& counter,
          const std::function<void()>& between = {}) {
  Publisher pub;
  if (!pub.Connect(w.pub)) return state.SkipWithError("publisher cannot connect");
  pub.Prepare(TopicsUnder(root), bench_support::DevicePayloads(), mode == Mode::kBurst ? kBurst : kRate / 100);
  if (mode == Mode::kBurst)
    bench_support::RunBursts(state, pub, counter, between);
  else
    bench_support::RunPaced(state, pub, counter, kRate, kPacedSeconds, between);
}

// The bus with a counting handler: inline (the transport alone) or a task
// per message.
void Bus(benchmark::State& state, Mode mode, bool burst_broker, bool inline_handler) {
  Where w;
  if (!Locate(state, burst_broker, w)) return;
  auto built = mq::NewMQ({}, BusConfig(w), {});
  if (!built) return state.SkipWithError(built.error().Text().c_str());
  auto [bus, cleanup] = std::move(*built);
  Counter counter;
  std::string root = UniqueRoot();
  auto ctx = Context::Background();
  auto st = inline_handler ? bus->ConsumeInline(ctx, {"data", root, "#"}, 3,
                                                [&](const std::string&, const std::vector<std::string>&,
                                                    const std::string&, const mq::Continue&) { counter.Add(); })
                           : bus->Consume(ctx, {"data", root, "#"}, 3,
                                          [&](const std::string&, const std::vector<std::string>&, const std::string&) {
                                            counter.Add();
                                          });
  if (!st) return state.SkipWithError(st.error().Text().c_str());
  Load(state, mode, w, root, counter);
  cleanup();
}

// Counts what the engine's intake handled, after it handled it.
class CountingBus : public mq::MQ {
 public:
  CountingBus(std::shared_ptr<mq::MQ> inner, std::string prefix, Counter& c)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), counter_(c) {}
  service::errors::Status ConsumeInline(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                                        mq::InlineHandler h) override {
    return inner_->ConsumeInline(ctx, topic, splitN,
                                 [this, h = std::move(h)](const std::string& t, const std::vector<std::string>& parts,
                                                          const std::string& body, const mq::Continue& next) {
                                   h(t, parts, body, next);
                                   if (t.starts_with(prefix_)) counter_.Add();
                                 });
  }
  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  service::errors::Status Consume(const Context& ctx, const std::vector<std::string>& topic, int splitN,
                                  mq::Handler h) override {
    return inner_->Consume(ctx, topic, splitN, std::move(h));
  }
  service::errors::Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                                  const std::string& payload) override {
    return inner_->Publish(ctx, topic, payload);
  }
  service::errors::Status UnSubscription(const Context& ctx, const std::vector<std::string>& topic) override {
    return inner_->UnSubscription(ctx, topic);
  }

 private:
  std::shared_ptr<mq::MQ> inner_;
  std::string prefix_;
  Counter& counter_;
};

// The engine's intake on the bus.
void Path(benchmark::State& state, Mode mode, bool burst_broker) {
  service::logger::SetLevel(4);  // the debug line of a decision is not written in production
  Where w;
  if (!Locate(state, burst_broker, w)) return;
  auto built = mq::NewMQ({}, BusConfig(w), {});
  if (!built) return state.SkipWithError(built.error().Text().c_str());
  auto [bus, cleanup] = std::move(*built);
  Counter counter;
  std::string root = UniqueRoot();
  auto counting = std::make_shared<CountingBus>(bus, "data/" + root + "/", counter);
  auto task = std::make_shared<app::bll::Task>(
      app::bll::Task::Deps{.TaskModel = std::make_shared<app::model::Task>(nullptr, nullptr), .Mq = counting},
      app::bll::Task::Identity{});
  if (auto st = task->ReceiveData(); !st) return state.SkipWithError(st.error().Text().c_str());
  Load(state, mode, w, root, counter, [&] { (void)TaskPeer::TakePending(*task); });
  cleanup();
}

void RawSocket(benchmark::State& state, Mode mode, bool burst_broker) {
  Where w;
  if (!Locate(state, burst_broker, w)) return;
  Counter counter;
  std::string root = UniqueRoot();
  bench_support::RawSubscriber sub;
  if (!sub.Connect(w.sub, "data/" + root + "/#", w.ca)) return state.SkipWithError("raw subscriber cannot connect");
  sub.Start(counter);
  Load(state, mode, w, root, counter);
}

void RawMosquitto(benchmark::State& state, Mode mode, bool burst_broker) {
  Where w;
  if (!Locate(state, burst_broker, w)) return;
  Counter counter;
  std::string root = UniqueRoot();
  bench_support::RawMosquitto client;
  if (auto err = client.Start(w.sub, "data/" + root + "/#", counter, w.ca); !err.empty())
    return state.SkipWithError(err.c_str());
  Load(state, mode, w, root, counter);
}

void BM_Burst_RawSocket(benchmark::State& s) { RawSocket(s, Mode::kBurst, true); }
void BM_Burst_RawMosquitto(benchmark::State& s) { RawMosquitto(s, Mode::kBurst, true); }
void BM_Burst_Bus(benchmark::State& s) { Bus(s, Mode::kBurst, true, true); }
void BM_Burst_BusTask(benchmark::State& s) { Bus(s, Mode::kBurst, true, false); }
void BM_Burst_Path(benchmark::State& s) { Path(s, Mode::kBurst, true); }

void BM_Paced_RawSocket(benchmark::State& s) { RawSocket(s, Mode::kPaced, false); }
void BM_Paced_RawMosquitto(benchmark::State& s) { RawMosquitto(s, Mode::kPaced, false); }
void BM_Paced_Bus(benchmark::State& s) { Bus(s, Mode::kPaced, false, true); }
void BM_Paced_Path(benchmark::State& s) { Path(s, Mode::kPaced, false); }

void BM_Rate_RawSocket(benchmark::State& s) { RawSocket(s, Mode::kBurst, false); }
void BM_Rate_RawMosquitto(benchmark::State& s) { RawMosquitto(s, Mode::kBurst, false); }
void BM_Rate_Bus(benchmark::State& s) { Bus(s, Mode::kBurst, false, true); }
void BM_Rate_Path(benchmark::State& s) { Path(s, Mode::kBurst, false); }

#define BURST(f) BENCHMARK(f)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)
#define TLS(f, n) \
  BENCHMARK(f)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(n)

BURST(BM_Burst_RawSocket);
BURST(BM_Burst_RawMosquitto);
BURST(BM_Burst_Bus);
BURST(BM_Burst_BusTask);
BURST(BM_Burst_Path);
TLS(BM_Paced_RawSocket, 3);
TLS(BM_Paced_RawMosquitto, 3);
TLS(BM_Paced_Bus, 3);
TLS(BM_Paced_Path, 3);
TLS(BM_Rate_RawSocket, 5);
TLS(BM_Rate_RawMosquitto, 5);
TLS(BM_Rate_Bus, 5);
TLS(BM_Rate_Path, 5);

}  // namespace

BENCHMARK_MAIN();
