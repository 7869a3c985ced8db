// Throughput of the MQTT transport: messages per second from publication to
// the handler, through the bus (route matching, topic split, a task on the
// shared executor per message) against a raw Paho subscriber that counts in
// its own callback on the library thread. Both subscribe on the same broker
// and receive the same load from the same in-process publisher, which writes
// bursts of QoS 0 packets straight to its socket.
//
// Needs a broker: STATUS_TEST_MQTT_ADDR=host:port (scripts/stack.sh start).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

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

// Counts deliveries and wakes the waiting benchmark thread at the target.
class Counter {
 public:
  void Reset(long target) {
    std::lock_guard lk(mu_);
    count_.store(0);
    target_ = target;
  }
  void Add() {
    if (count_.fetch_add(1, std::memory_order_relaxed) + 1 >= target_) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }
  long Wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return count_.load() >= target_; });
    return count_.load();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<long> count_{0};
  long target_ = 0;
};

// The load generator: MQTT 3.1.1 packets written straight to a socket. A
// burst is encoded once into one buffer and written with a few large writes,
// so the broker and the subscriber are the limit, not the sender (a client
// library's sending thread writes one packet per system call and made the
// publisher itself the bottleneck).
class Publisher {
 public:
  ~Publisher() {
    if (fd_ >= 0) {
      const unsigned char disconnect[] = {0xE0, 0x00};
      (void)!write(fd_, disconnect, sizeof disconnect);
      close(fd_);
    }
  }
  bool Connect(const std::string& addr) {
    auto colon = addr.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr) != 1) return false;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // CONNECT: protocol "MQTT" level 4, clean session, keep-alive 60 s, empty client id.
    const unsigned char connect_pkt[] = {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60, 0, 0};
    if (!WriteAll(std::string(reinterpret_cast<const char*>(connect_pkt), sizeof connect_pkt))) return false;
    unsigned char connack[4];
    std::size_t got = 0;
    while (got < sizeof connack) {
      ssize_t n = read(fd_, connack + got, sizeof connack - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return connack[0] == 0x20 && connack[3] == 0;
  }
  // Writes `n` QoS 0 PUBLISH packets; returns how many went out.
  int Burst(const std::string& topic, int n) {
    if (burst_topic_ != topic || burst_n_ != n) {
      std::string one;
      std::size_t rem = 2 + topic.size() + kPayload.size();
      one.push_back(static_cast<char>(0x30));
      do {  // remaining length, variable-length encoding
        unsigned char b = rem % 128;
        rem /= 128;
        if (rem > 0) b |= 0x80;
        one.push_back(static_cast<char>(b));
      } while (rem > 0);
      one.push_back(static_cast<char>(topic.size() >> 8));
      one.push_back(static_cast<char>(topic.size() & 0xFF));
      one += topic;
      one += kPayload;
      burst_.clear();
      burst_.reserve(one.size() * static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) burst_ += one;
      burst_topic_ = topic;
      burst_n_ = n;
    }
    return WriteAll(burst_) ? n : 0;
  }

 private:
  bool WriteAll(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t w = write(fd_, data.data() + off, data.size() - off);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }
  int fd_ = -1;
  std::string burst_, burst_topic_;
  int burst_n_ = 0;
};

// User and system time of the whole process so far.
double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Runs the timed bursts once a subscriber counts into `counter`.
void RunBursts(benchmark::State& state, Publisher& pub, const std::string& topic, Counter& counter) {
  long delivered = 0, sent_total = 0;
  double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    counter.Reset(kBurst);
    int sent = pub.Burst(topic, kBurst);
    long got = counter.Wait(30s);
    sent_total += sent;
    delivered += got;
    if (got < sent) {
      // QoS 0 lets the broker drop; give stragglers a moment so that they do
      // not count into the next burst.
      std::this_thread::sleep_for(500ms);
    }
  }
  double cpu = ProcessCPUSeconds() - cpu_start;
  state.SetItemsProcessed(delivered);
  // What receiving costs this process (library threads and executor workers
  // included; the broker runs elsewhere): the transport's overhead even when
  // the broker bounds the rate.
  if (delivered > 0) state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(delivered);
  state.counters["lost"] = static_cast<double>(sent_total - delivered);
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}

void BM_BusTransport(benchmark::State& state) {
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
  auto st = bus->Consume(service::context::Context::Background(), {"data", root, "#"}, 3,
                         [&](const std::string&, const std::vector<std::string>&, const std::string&) { counter.Add(); });
  if (!st) return state.SkipWithError(st.error().Text().c_str());
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  RunBursts(state, pub, "data/" + root + "/pump", counter);
  cleanup();
}

void BM_RawPahoSubscriber(benchmark::State& state) {
  std::string addr = Addr();
  if (addr.empty()) return state.SkipWithError("STATUS_TEST_MQTT_ADDR is not set");
  Counter counter;
  mqtt::async_client client("tcp://" + addr, "");
  client.set_message_callback([&](mqtt::const_message_ptr) { counter.Add(); });
  mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_clean_session(true);
  std::string root = UniqueRoot();
  try {
    client.connect(opts)->wait();
    client.subscribe("data/" + root + "/#", 0)->wait();
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  Publisher pub;
  if (!pub.Connect(addr)) return state.SkipWithError("publisher cannot connect");
  RunBursts(state, pub, "data/" + root + "/pump", counter);
  try {
    client.disconnect(250ms)->wait();
  } catch (const std::exception&) {
  }
}

BENCHMARK(BM_RawPahoSubscriber)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BusTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
