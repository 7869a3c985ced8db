// The service's metrics and their Prometheus text form.
//
// The engine reports through a handful of free functions; each costs one or
// two relaxed atomic increments or stores, nothing else (no lock, no
// allocation, no look-up):
//
//   metrics::CountMessage(metrics::Message::kQueued);   // intake outcome
//   metrics::CountModelLookup();                        // model taken from the asset cache
//   metrics::AddPending(1);                             // one update queued
//   { metrics::FlushTick tick; ...; tick.Batch(n); ... } // one flush tick
//   metrics::CountStoreError();                         // a document-store write failed
//   metrics::CountRefused(n);                           // updates refused at the engine's memory bound
//   metrics::CountPublishFailure(metrics::Publish::kStatus);  // a publication that failed
//   metrics::FailRun();                                 // the job run on this thread failed
//
// Per-job figures (last run time and duration, runs by result) go through a
// JobStats that a job takes once, at registration: metrics::ForJob("flush").
// The job's label is "task" (a label "job" would clash with the one
// Prometheus gives every target). The bus state is set by the watcher that
// WatchBus registers on the bus. Errors of each server are counted by the
// clients themselves (servers/servers.h).
//
// Render() writes everything in the Prometheus text exposition format
// (version 0.0.4), with the process figures and the build information of
// process.h; Check() is the health verdict served on /healthz. The listener
// itself is server.h.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/metrics/servers/servers.h"

namespace service::init::mq {
class MQ;
}

namespace service::metrics {

// A count that only goes up.
class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Durations counted into fixed buckets (upper bounds in seconds, ascending).
// Observe is two relaxed increments; a scrape may see one of them without the
// other, which the text form tolerates (the count is the sum of the buckets).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds_seconds);
  void Observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::vector<double> bounds;        // upper bounds in seconds
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum = 0;                    // seconds
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::vector<int64_t> bounds_ns_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<uint64_t> sum_ns_{0};
};

// How one data message ended. Every message is counted once, under the
// first of these that applies.
enum class Message : uint8_t {
  kRejected,      // the payload did not decode
  kBadTopic,      // fewer than three topic levels
  kLookupFailed,  // the model had to be looked up and the look-up failed
  kNoModel,       // the asset has no model
  kNoFields,      // no "fields"
  kNoStatus,      // no numeric "DCSTATUS": nothing to queue
  kQueued,        // a status update was queued
};
inline constexpr std::size_t kMessageResults = 7;
// The label value of each result, in enum order.
std::string_view MessageLabel(Message m);

// What a publication that failed was.
enum class Publish : uint8_t {
  kStatus,       // an asset's status announcement (node/<project>/<asset>)
  kOnline,       // the online check's data message of an asset that answers
  kOffline,      // the online check's data message of a silent asset
  kRunningTime,  // the running-time job's data message
};
inline constexpr std::size_t kPublishKinds = 4;
// The label value of each kind, in enum order.
std::string_view PublishLabel(Publish p);

// Marks the job run under way on this thread as failed (JobStats::Run). A
// call outside a run does nothing.
void FailRun() noexcept;

// One periodic job's figures.
struct JobStats {
  explicit JobStats(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::atomic<int64_t> last_start_unix_ns{0};  // wall clock; 0: never ran
  std::atomic<int64_t> last_duration_ns{0};
  Counter ok;              // runs on this instance that did not fail
  Counter failed;          // runs on this instance that called FailRun
  Counter other_instance;  // periods taken by another instance of the group
  Counter lock_failed;     // periods skipped because the lock could not be asked for

  // Runs `fn` on this thread as one run that started at `start` (wall
  // clock): its duration is recorded, and it counts as failed when `fn`
  // called FailRun.
  template <class Fn>
  void Run(std::chrono::system_clock::time_point start, const Fn& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool outer = BeginRun();
    fn();
    Ran(start, std::chrono::steady_clock::now() - t0, EndRun(outer));
  }
  // Records one run that started at `start` and took `took`.
  void Ran(std::chrono::system_clock::time_point start, std::chrono::nanoseconds took, bool failed = false) noexcept;

 private:
  static bool BeginRun() noexcept;
  static bool EndRun(bool outer) noexcept;
};

// Everything the service reports, process-wide.
struct Engine {
  Engine();
  std::array<Counter, kMessageResults> messages;
  Counter model_lookups;
  Gauge pending;  // queued updates not yet taken by a flush
  Histogram flush;
  Counter store_errors;
  Counter refused;  // updates refused at the engine's memory bound
  std::array<Counter, kPublishKinds> publish_failures;
  Gauge bus_connected;                       // 0 or 1
  std::atomic<int64_t> last_tick_end_ns{0};  // steady clock; 0: no tick yet

  // Registered jobs; the deque keeps references stable.
  std::mutex jobs_mu;
  std::deque<JobStats> jobs;
};

namespace detail {
extern Engine g_engine;
}
inline Engine& Default() noexcept { return detail::g_engine; }

inline void CountMessage(Message m) noexcept { Default().messages[static_cast<std::size_t>(m)].Inc(); }
inline void CountModelLookup() noexcept { Default().model_lookups.Inc(); }
inline void AddPending(int64_t n) noexcept { Default().pending.Add(n); }
inline void CountStoreError() noexcept {
  Default().store_errors.Inc();
  CountServerError(Upstream::kStore);
}
inline void CountRefused(uint64_t n) noexcept { Default().refused.Inc(n); }
inline void CountPublishFailure(Publish p) noexcept { Default().publish_failures[static_cast<std::size_t>(p)].Inc(); }
inline void SetBusConnected(bool up) noexcept { Default().bus_connected.Set(up ? 1 : 0); }

// One flush tick, from construction to destruction. Batch(n) tells that n
// queued updates were taken (they leave the pending gauge); only ticks that
// took something are timed into the histogram. The end of every tick is
// recorded for the health check.
class FlushTick {
 public:
  FlushTick() noexcept : start_(std::chrono::steady_clock::now()) {}
  FlushTick(const FlushTick&) = delete;
  FlushTick& operator=(const FlushTick&) = delete;
  ~FlushTick();
  void Batch(std::size_t n) noexcept {
    batch_ = n;
    AddPending(-static_cast<int64_t>(n));
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::size_t batch_ = 0;
};

// The figures of the job named `name`, created on first use. Call it when
// the job is registered, not on every run.
JobStats& ForJob(std::string_view name);

// Registers a watcher on `bus` that keeps status_bus_connected up to date,
// and marks the bus connected (a bus is handed out connected).
void WatchBus(service::init::mq::MQ& bus);

// The Prometheus text form of `e`.
std::string Render(Engine& e);
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The health verdict: healthy while the bus is connected and the last flush
// tick ended at most `max_tick_age` before `now`; otherwise the reason.
struct Health {
  bool ok = false;
  std::string reason;
};
Health Check(const Engine& e, std::chrono::steady_clock::time_point now, std::chrono::nanoseconds max_tick_age);

// Building blocks of the text form, usable for any metric.
class TextWriter {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;
  // "# HELP" and "# TYPE" lines of one metric family.
  void Family(std::string_view name, std::string_view help, std::string_view type);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  // The _bucket (with "le"), _sum and _count lines of a histogram.
  void HistogramSamples(std::string_view name, const Labels& labels, const Histogram::Snapshot& h);
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Head(std::string_view name, const Labels& labels, const std::pair<std::string_view, std::string>* extra);
  std::string out_;
};

// A value as the text form writes it: integers without a fraction, other
// numbers in the shortest form that reads back the same, "+Inf", "-Inf",
// "NaN".
std::string FormatValue(double v);
// Escapes a label value ('\\', '"', line feed) or a help text ('\\', line feed).
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);

}  // namespace service::metrics
