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
#include <vector>

namespace bench_support {

// Counts deliveries and wakes the waiting benchmark thread at the target.
class Counter {
 public:
  void Reset(long target);
  void Add();
  // The count once it reached the target, or when `limit` has passed.
  long Wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<long> count_{0};
  long target_ = 0;
};

class Publisher {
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

// User and system time of the whole process so far.
double ProcessCPUSeconds();

// Sends the prepared burst once per iteration and waits until the
// subscriber counted it; `between` runs after each burst and is timed.
// Reports items, the process CPU per delivered message (library threads and
// executor workers included; the broker runs elsewhere), losses and the rate.
void RunBursts(benchmark::State& state, Publisher& pub, Counter& counter, const std::function<void()>& between = {});

}  // namespace bench_support
