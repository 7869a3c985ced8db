// A load for the MQTT benchmarks: a publisher that writes QoS 0 PUBLISH
// packets straight to its socket, a counter the subscriber under test adds
// to, and the timed loop of bursts between the two.
//
// A burst is encoded once into one buffer and written with a few large
// writes, so that the broker and the subscriber set the pace, never the
// sender (a client library's sending thread writes one packet per system
// call and made the publisher itself the bottleneck).
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct ssl_st;
struct ssl_ctx_st;

namespace bench_support {

// Counts deliveries and wakes the waiting benchmark thread at the target.
class Counter {
 public:
  void Reset(long target);
  void Add();
  // The count once it reached the target, or when `limit` has passed.
  long Wait(std::chrono::milliseconds limit);
  long Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<long> count_{0};
  long target_ = 0;
};

class Publisher {
  friend class RawSubscriber;  // takes over a connected socket

 public:
  ~Publisher();
  // Connects to host:port (an IPv4 address) as an MQTT 3.1.1 client with a
  // clean session and an empty client id.
  bool Connect(const std::string& addr);
  // Encodes a burst of `n` packets; packet i goes to topics[i % size] with
  // payloads[i % size].
  void Prepare(const std::vector<std::string>& topics, const std::vector<std::string>& payloads, int n);
  int size() const { return n_; }
  bool Send();

 private:
  bool WriteAll(const std::string& data);
  int fd_ = -1;
  int n_ = 0;
  std::string burst_;
};

// The least a subscriber can do: a raw socket subscribed at QoS 0 and a
// thread that reads large chunks and only parses the packet framing,
// counting PUBLISH packets. It takes what the broker delivers at the
// broker's own pace.
class RawSubscriber {
 public:
  ~RawSubscriber();
  // Connects like Publisher::Connect and subscribes to `filter`; with
  // `ca_file`, over TLS verified against it (blocking reads of up to a
  // record's worth each, OpenSSL read-ahead on).
  bool Connect(const std::string& addr, const std::string& filter, const std::string& ca_file = "");
  // Starts the reading thread; every PUBLISH adds to `counter`.
  void Start(Counter& counter);

 private:
  long Read(unsigned char* buf, std::size_t len);
  bool WriteAll(const std::string& data);
  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A bare libmosquitto client as the library's own examples run it: its
// network thread (mosquitto_loop_start) and a message callback that counts.
class RawMosquitto {
 public:
  RawMosquitto() = default;
  ~RawMosquitto();
  RawMosquitto(const RawMosquitto&) = delete;
  RawMosquitto& operator=(const RawMosquitto&) = delete;
  // Connects, subscribes to `filter` at QoS 0 and counts every message into
  // `counter`; "" on success, else what failed. With `ca_file`, over TLS
  // verified against it.
  std::string Start(const std::string& addr, const std::string& filter, Counter& counter,
                    const std::string& ca_file = "");

 private:
  struct mosquitto* m_ = nullptr;
  Counter* counter_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
};

// User and system time of the whole process so far.
double ProcessCPUSeconds();

// 64 data messages as devices send them: a model id, a handful of measured
// values and the status word, alternating between running and stopped.
std::vector<std::string> DevicePayloads();

// Sends the prepared burst once per iteration and waits until the
// subscriber counted it; `between` runs after each burst and is timed.
// Reports items, the process CPU per delivered message (library threads and
// executor workers included; the broker runs elsewhere), losses and the rate.
void RunBursts(benchmark::State& state, Publisher& pub, Counter& counter, const std::function<void()>& between = {});

// A steady load instead of bursts: `rate` messages a second for `seconds`,
// sent as a prepared burst of rate / 100 messages every 10 ms (Prepare the
// publisher with that size), once per iteration; waits until the counter
// reached what was sent. Reports the process CPU per delivered message
// without the sending thread's own (`cpu_us_per_msg`), losses and the rate
// from the first send to the last arrival.
void RunPaced(benchmark::State& state, Publisher& pub, Counter& counter, int rate, int seconds,
              const std::function<void()>& between = {});

}  // namespace bench_support
