// Throughput of the AMQP transport against a bare librabbitmq client on the
// same broker, with the same load, in one run.
//
// Consume: a queue bound with "data.#" is filled with kMessages messages
// first; the time runs from starting the consumer (declare, bind, prefetch,
// consume) until the last message was counted. The bus counts in its
// handler, the routing key split into three parts: a Consume handler (a task
// on the shared executor per message) or a ConsumeInline one (on the
// receiving thread, as the status engine subscribes); the bare client counts
// in its own receive loop.
//
// Publish: kMessages publications of the same payload to a topic exchange
// whose one bound queue collects them; the time runs from the first
// publication until the broker reports all of them in the queue. The bus
// publishes through Publish (context look-up, key joining, the lock around
// the shared channel); the bare client calls amqp_basic_publish in a loop.
//
// Needs a broker: STATUS_TEST_AMQP_ADDR=host:port (scripts/stack.sh start).
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "service/context/context.h"
#include "service/init/mq/mq.h"

namespace {

using namespace std::chrono_literals;
namespace mq = service::init::mq;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 20000;
const std::string kPayload =
    R"({"id":"pump-0001","type":"data","time":"2026-12-16T10:21:42+08:00","fields":{"DCSTATUS":1,"IA":12.5}})";

amqp_bytes_t B(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string Unique(const char* base) {
  static std::atomic<int> n{0};
  static const unsigned seed = std::random_device{}();
  return std::string(base) + "-" + std::to_string(seed) + "-" + std::to_string(n++);
}

bool Target(std::string& host, int& port) {
  const char* a = std::getenv("STATUS_TEST_AMQP_ADDR");
  if (!a || !*a) return false;
  std::string s = a;
  host = s.substr(0, s.rfind(':'));
  port = std::stoi(s.substr(s.rfind(':') + 1));
  return true;
}

// A bare client: one connection, channel 1.
struct Bare {
  amqp_connection_state_t c = nullptr;
  ~Bare() {
    if (!c) return;
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }
  bool Connect(const std::string& host, int port) {
    c = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(c);
    timeval tv{10, 0};
    if (amqp_socket_open_noblock(s, host.c_str(), port, &tv) != AMQP_STATUS_OK) return false;
    if (amqp_login(c, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type !=
        AMQP_RESPONSE_NORMAL)
      return false;
    return amqp_channel_open(c, 1) != nullptr;
  }
  bool Exchange(const std::string& ex) {
    return amqp_exchange_declare(c, 1, B(ex), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
  }
  // The queue as the bus declares it (durable, auto-deleted), bound.
  bool Queue(const std::string& q, const std::string& ex, const std::string& key) {
    return amqp_queue_declare(c, 1, B(q), 0, 1, 0, 1, amqp_empty_table) &&
           amqp_queue_bind(c, 1, B(q), B(ex), B(key), amqp_empty_table);
  }
  // Messages ready in `q`, or -1.
  long Count(const std::string& q) {
    auto* ok = amqp_queue_declare(c, 1, B(q), 1, 0, 0, 0, amqp_empty_table);
    return ok ? static_cast<long>(ok->message_count) : -1;
  }
  bool WaitCount(const std::string& q, long n) {
    auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      if (Count(q) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  void Delete(const std::string& q) { amqp_queue_delete(c, 1, B(q), 0, 0); }
  void DeleteExchange(const std::string& ex) { amqp_exchange_delete(c, 1, B(ex), 0); }
  bool Publish(const std::string& ex, const std::string& key) {
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    return amqp_basic_publish(c, 1, B(ex), B(key), 0, 0, &props, B(kPayload)) == AMQP_STATUS_OK;
  }
};

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long n = 0;
  void Add() {
    std::lock_guard lk(mu);
    if (++n >= kMessages) cv.notify_all();
  }
  bool WaitAll() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 120s, [&] { return n >= kMessages; });
  }
};

// Fills a fresh queue bound with "data.#" on `ex` with kMessages messages.
bool Fill(Bare& admin, const std::string& ex, const std::string& q) {
  if (!admin.Queue(q, ex, "data.#")) return false;
  for (int i = 0; i < kMessages; ++i)
    if (!admin.Publish(ex, "data.proj.pump-" + std::to_string(i % 100))) return false;
  return admin.WaitCount(q, kMessages);
}

// state.range(0): 0 counts in a Consume handler (a task on the executor per
// message), 1 in a ConsumeInline handler (on the receiving thread).
void BM_Consume_Bus(benchmark::State& state) {
  const bool inline_handler = state.range(0) == 1;
  std::string host;
  int port = 0;
  if (!Target(host, port)) return state.SkipWithError("STATUS_TEST_AMQP_ADDR is not set");
  Bare admin;
  if (!admin.Connect(host, port)) return state.SkipWithError("cannot connect");
  service::config::MQ m;
  m.MQType = "rabbit";
  service::config::RabbitMQ cfg;
  cfg.Host = host;
  cfg.Port = port;
  cfg.Username = cfg.Password = "guest";
  auto built = mq::NewMQ(m, {}, cfg);
  if (!built) return state.SkipWithError(built.error().Text().c_str());
  auto [bus, cleanup] = std::move(*built);
  const std::string ex = Unique("bench-ex");
  if (!admin.Exchange(ex)) return state.SkipWithError("exchange");
  for (auto _ : state) {
    const std::string q = Unique("bench-qu");
    if (!Fill(admin, ex, q)) return state.SkipWithError("filling the queue failed");
    Counter counter;
    auto ctx = service::context::Context::Background().WithValue("exchange", ex).WithValue("queue", q);
    auto t0 = Clock::now();
    auto st = inline_handler ? bus->ConsumeInline(ctx, {"data", "#"}, 3,
                                                  [&](const std::string&, const std::vector<std::string>&,
                                                      const std::string&, const mq::Continue&) { counter.Add(); })
                             : bus->Consume(ctx, {"data", "#"}, 3,
                                            [&](const std::string&, const std::vector<std::string>&,
                                                const std::string&) { counter.Add(); });
    if (!st) return state.SkipWithError(st.error().Text().c_str());
    if (!counter.WaitAll()) return state.SkipWithError("not every message arrived");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    (void)bus->UnSubscription(service::context::Context::Background(), {"data", "#"});
    admin.Delete(q);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  cleanup();
  admin.DeleteExchange(ex);
}

void BM_Consume_BareClient(benchmark::State& state) {
  std::string host;
  int port = 0;
  if (!Target(host, port)) return state.SkipWithError("STATUS_TEST_AMQP_ADDR is not set");
  Bare admin;
  if (!admin.Connect(host, port)) return state.SkipWithError("cannot connect");
  const std::string ex = Unique("bench-ex");
  if (!admin.Exchange(ex)) return state.SkipWithError("exchange");
  for (auto _ : state) {
    const std::string q = Unique("bench-qu");
    if (!Fill(admin, ex, q)) return state.SkipWithError("filling the queue failed");
    Bare rx;
    if (!rx.Connect(host, port)) return state.SkipWithError("cannot connect");
    auto t0 = Clock::now();
    if (!rx.Queue(q, ex, "data.#") || !amqp_basic_qos(rx.c, 1, 0, 1, 0) ||
        !amqp_basic_consume(rx.c, 1, B(q), amqp_cstring_bytes("data.#"), 0, 1, 0, amqp_empty_table))
      return state.SkipWithError("consume");
    long n = 0;
    while (n < kMessages) {
      amqp_envelope_t env;
      amqp_maybe_release_buffers(rx.c);
      timeval tv{10, 0};
      auto r = amqp_consume_message(rx.c, &env, &tv, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) return state.SkipWithError("receive failed");
      benchmark::DoNotOptimize(env.message.body.len);
      amqp_destroy_envelope(&env);
      ++n;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    admin.Delete(q);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  admin.DeleteExchange(ex);
}

void BM_Publish_Bus(benchmark::State& state) {
  std::string host;
  int port = 0;
  if (!Target(host, port)) return state.SkipWithError("STATUS_TEST_AMQP_ADDR is not set");
  Bare admin;
  if (!admin.Connect(host, port)) return state.SkipWithError("cannot connect");
  service::config::MQ m;
  m.MQType = "rabbit";
  service::config::RabbitMQ cfg;
  cfg.Host = host;
  cfg.Port = port;
  cfg.Username = cfg.Password = "guest";
  auto built = mq::NewMQ(m, {}, cfg);
  if (!built) return state.SkipWithError(built.error().Text().c_str());
  auto [bus, cleanup] = std::move(*built);
  const std::string ex = Unique("bench-ex");
  if (!admin.Exchange(ex)) return state.SkipWithError("exchange");
  auto ctx = service::context::Context::Background().WithValue("exchange", ex);
  for (auto _ : state) {
    const std::string q = Unique("bench-qu");
    if (!admin.Queue(q, ex, "node.#")) return state.SkipWithError("queue");
    auto t0 = Clock::now();
    for (int i = 0; i < kMessages; ++i)
      if (!bus->Publish(ctx, {"node", "proj", "pump-" + std::to_string(i % 100)}, kPayload))
        return state.SkipWithError("publish failed");
    if (!admin.WaitCount(q, kMessages)) return state.SkipWithError("not every message arrived");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    admin.Delete(q);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  cleanup();
  admin.DeleteExchange(ex);
}

void BM_Publish_BareClient(benchmark::State& state) {
  std::string host;
  int port = 0;
  if (!Target(host, port)) return state.SkipWithError("STATUS_TEST_AMQP_ADDR is not set");
  Bare admin, tx;
  if (!admin.Connect(host, port) || !tx.Connect(host, port)) return state.SkipWithError("cannot connect");
  const std::string ex = Unique("bench-ex");
  if (!admin.Exchange(ex)) return state.SkipWithError("exchange");
  for (auto _ : state) {
    const std::string q = Unique("bench-qu");
    if (!admin.Queue(q, ex, "node.#")) return state.SkipWithError("queue");
    auto t0 = Clock::now();
    for (int i = 0; i < kMessages; ++i)
      if (!tx.Publish(ex, "node.proj.pump-" + std::to_string(i % 100))) return state.SkipWithError("publish failed");
    if (!admin.WaitCount(q, kMessages)) return state.SkipWithError("not every message arrived");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    admin.Delete(q);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  admin.DeleteExchange(ex);
}

BENCHMARK(BM_Consume_BareClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Consume_Bus)
    ->ArgName("inline")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Publish_BareClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Publish_Bus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
