/*
 * Keeps the service's counters, gauges and timings, and writes them out in the Prometheus text
 * form. Other code updates an Engine through atomics, and Render reads them one after another, so
 * its answer is not a snapshot of a single instant. JobStats follows a job run through a
 * per-thread state, while FlushTick records the end of each flush tick. Check judges health from
 * that tick time and the bus gauge.
 */
#include "service/metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "service/init/mq/mq.h"
#include "service/metrics/process.h"

namespace service::metrics {

namespace detail {
// Building the flush histogram allocates memory, so this object is set up by dynamic
// initialisation; static initialisers in other source files must not rely on it being ready.
Engine g_engine;
}

namespace {

// Indexed by the numeric value of Message, so the order must follow that enum. An extra label
// fails to compile, but a missing one would silently leave an empty label at the end.
constexpr std::array<std::string_view, kMessageResults> kMessageLabels = {
    "rejected", "bad_topic", "lookup_failed", "no_model", "no_fields", "no_status", "queued"};
constexpr std::array<std::string_view, kPublishKinds> kPublishLabels = {"status", "online", "offline", "running_time"};

// The run under way on this thread: 0 none, 1 running, 2 failed.
thread_local int t_run = 0;

// Flush ticks: a few milliseconds when the stores are near, seconds when not.
std::vector<double> FlushBuckets() { return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}; }

// Steady-clock times have no calendar meaning; these numbers are only for comparing with each
// other, as Check does with the time FlushTick stored.
int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Mirrors the bus connection into the gauge that Render reports and Check tests first.
class BusWatch : public service::init::mq::Callback {
 public:
  errors::Status Connect(service::init::mq::MQ&) override {
    SetBusConnected(true);
    return {};
  }
  errors::Status Lost(service::init::mq::MQ&, const errors::Error&) override {
    SetBusConnected(false);
    return {};
  }
};

}  // namespace

// There is no range check: the value must be a real enumerator below kMessageResults.
std::string_view MessageLabel(Message m) { return kMessageLabels[static_cast<std::size_t>(m)]; }
std::string_view PublishLabel(Publish p) { return kPublishLabels[static_cast<std::size_t>(p)]; }

void FailRun() noexcept {
  // Does nothing outside a run. The state belongs to the thread, so a failure met on a helper
  // thread does not mark the run that started it.
  if (t_run != 0) t_run = 2;
}

// A run inside a run (a job calling another job's body) reports to the
// outer one.
bool JobStats::BeginRun() noexcept {
  // The result tells whether this call opened the run, and the caller must hand it back to EndRun
  // as `outer`.
  if (t_run != 0) return false;
  t_run = 1;
  return true;
}
bool JobStats::EndRun(bool outer) noexcept {
  // A failure stays until the outer run ends. If an inner run fails, its EndRun(false) returns
  // true and leaves the state at 2, so the outer EndRun(true) also returns true and then resets it
  // to 0.
  const bool failed = t_run == 2;
  if (outer) t_run = 0;
  return failed;
}

// There is one counter more than there are bounds, for durations above the last. Bounds must be in
// ascending order for the search in Observe, and bounds_ must be declared before counts_, whose
// size is taken from it.
Histogram::Histogram(std::vector<double> bounds_seconds)
    : bounds_(std::move(bounds_seconds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  bounds_ns_.reserve(bounds_.size());
  // Rounds instead of truncating, so that a bound such as 0.0025 s becomes exactly 2500000 ns
  // despite binary fractions.
  for (double b : bounds_) bounds_ns_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(std::chrono::nanoseconds d) noexcept {
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  // Finds the first bound not below the duration; bounds are inclusive. With the flush buckets,
  // exactly 5 ms lands in index 2 and 7 ms in index 3, while anything over 10 s ends at index 13,
  // the extra counter.
  std::size_t i = 0;
  while (i < bounds_ns_.size() && ns > bounds_ns_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Observe counts a duration in one bucket only, and the running total is made here: counts 2,
    // 1, 0, 4 become 2, 3, 3, 7.
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// The start is wall-clock time because it is exported as Unix time; the duration is measured by
// the caller and passed in separately.
void JobStats::Ran(std::chrono::system_clock::time_point start, std::chrono::nanoseconds took, bool fail) noexcept {
  last_start_unix_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count(),
                           std::memory_order_relaxed);
  last_duration_ns.store(took.count(), std::memory_order_relaxed);
  (fail ? failed : ok).Inc();
}

Engine::Engine() : flush(FlushBuckets()) {}

FlushTick::~FlushTick() {
  const auto end = std::chrono::steady_clock::now();
  // Ticks without updates are kept out of the histogram, where their near-zero times would hide
  // the real flushes. Their end is still stored below, so an idle flusher does not look stalled to
  // Check.
  if (batch_ > 0) Default().flush.Observe(end - start_);
  Default().last_tick_end_ns.store(SteadyNanos(end), std::memory_order_relaxed);
}

JobStats& ForJob(std::string_view name) {
  Engine& e = Default();
  std::lock_guard lk(e.jobs_mu);
  for (auto& j : e.jobs)
    if (j.name == name) return j;
  return e.jobs.emplace_back(std::string(name));
}

void WatchBus(service::init::mq::MQ& bus) {
  bus.Callback(std::make_shared<BusWatch>());
  // The gauge is set without asking the bus, so call this once the bus is connected.
  SetBusConnected(true);
}

// ---- text form ----

std::string FormatValue(double v) {
  // Handled by hand because to_chars would write "nan" and "inf", not the spellings used here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Gives the shortest text that reads back as the same double, independent of the locale: 0.0025
  // stays "0.0025".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Unlike a label value, help text is not enclosed in quotes, so a double quote stays as it is.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Must be called before the samples of the same name, which then follow without another family in
// between.
void TextWriter::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void TextWriter::Head(std::string_view name, const Labels& labels,
                      const std::pair<std::string_view, std::string>* extra) {
  out_ += name;
  // Without labels the braces are left out, giving a line such as "status_pending_updates 3". Only
  // label values are escaped, so label names must already be valid.
  if (!labels.empty() || extra) {
    out_ += '{';
    bool first = true;
    auto add = [&](std::string_view k, std::string_view v) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      out_ += EscapeLabelValue(v);
      out_ += '"';
    };
    for (const auto& [k, v] : labels) add(k, v);
    if (extra) add(extra->first, extra->second);
    out_ += '}';
  }
  out_ += ' ';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, double value) {
  Head(name, labels, nullptr);
  out_ += FormatValue(value);
  out_ += '\n';
}

// Integers have their own overloads so that they are written with all their digits; a double loses
// exactness above 2^53.
void TextWriter::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  Head(name, labels, nullptr);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, int64_t value) {
  Head(name, labels, nullptr);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::HistogramSamples(std::string_view name, const Labels& labels, const Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < h.cumulative.size(); ++i) {
    // The snapshot has one count more than it has bounds, and that last one gets the label "+Inf".
    std::pair<std::string_view, std::string> le{"le", i < h.bounds.size() ? FormatValue(h.bounds[i]) : "+Inf"};
    Head(bucket, labels, &le);
    out_ += std::to_string(h.cumulative[i]);
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", labels, h.sum);
  // The count is taken from the last bucket, so the two agree even while durations are being
  // recorded.
  Sample(std::string(name) + "_count", labels, h.cumulative.empty() ? uint64_t{0} : h.cumulative.back());
}

std::string Render(Engine& e) {
  TextWriter w;
  w.Family("status_messages_total",
           "Data messages handled, by how each ended (every message once): rejected, bad_topic, lookup_failed, "
           "no_model, no_fields, no_status, queued.",
           "counter");
  for (std::size_t i = 0; i < kMessageResults; ++i)
    w.Sample("status_messages_total", {{"result", kMessageLabels[i]}}, e.messages[i].Value());

  w.Family("status_model_lookups_total", "Data messages without a model whose model was looked up in the asset cache.",
           "counter");
  w.Sample("status_model_lookups_total", {}, e.model_lookups.Value());

  w.Family("status_pending_updates", "Status updates queued and not yet taken by a flush.", "gauge");
  w.Sample("status_pending_updates", {}, e.pending.Value());

  w.Family("status_flush_duration_seconds", "Duration of the flush ticks that had updates to write.", "histogram");
  w.HistogramSamples("status_flush_duration_seconds", {}, e.flush.Read());

  w.Family("status_store_errors_total", "Bulk writes of the flush to the document store that failed.", "counter");
  w.Sample("status_store_errors_total", {}, e.store_errors.Value());

  w.Family("status_bus_connected", "1 while the message bus is connected, else 0.", "gauge");
  w.Sample("status_bus_connected", {}, e.bus_connected.Value());

  w.Family("status_updates_refused_total",
           "Status updates refused because the pending updates were at their bound (the assets keep their old "
           "status until their next message).",
           "counter");
  w.Sample("status_updates_refused_total", {}, e.refused.Value());

  w.Family("status_publish_failures_total",
           "Publications on the bus that failed, by kind: status (announcements on node/...), online and offline "
           "(the online check's data messages), running_time.",
           "counter");
  for (std::size_t i = 0; i < kPublishKinds; ++i)
    w.Sample("status_publish_failures_total", {{"kind", kPublishLabels[i]}}, e.publish_failures[i].Value());

  w.Family("status_server_errors_total",
           "Calls a server did not answer, or answered with a server-side failure, by server: redis, store (the "
           "flush's writes), influxdb, gateway.",
           "counter");
  for (std::size_t i = 0; i < kServers; ++i) {
    const auto s = static_cast<Upstream>(i);
    // These counts are not read from `e`: ServerErrors takes only the server.
    w.Sample("status_server_errors_total", {{"server", ServerLabel(s)}}, ServerErrors(s));
  }

  std::vector<const JobStats*> jobs;
  {
    std::lock_guard lk(e.jobs_mu);
    // Only the pointers are gathered under the lock; the numbers are read after it is released, so
    // rendering does not hold up ForJob.
    for (const auto& j : e.jobs) jobs.push_back(&j);
  }
  // Samples of one family must stay together, hence a separate pass over the jobs for each family.
  w.Family("status_job_last_run_timestamp_seconds", "Start of the job's last run on this instance (Unix time).",
           "gauge");
  for (const auto* j : jobs)
    w.Sample("status_job_last_run_timestamp_seconds", {{"task", j->name}},
             static_cast<double>(j->last_start_unix_ns.load(std::memory_order_relaxed)) / 1e9);
  w.Family("status_job_last_duration_seconds", "Duration of the job's last run on this instance.", "gauge");
  for (const auto* j : jobs)
    w.Sample("status_job_last_duration_seconds", {{"task", j->name}},
             static_cast<double>(j->last_duration_ns.load(std::memory_order_relaxed)) / 1e9);
  w.Family("status_job_runs_total",
           "Periods of each job (label task): ran here and ok, ran here and failed, taken by another instance of "
           "the group, or skipped because the lock could not be asked for.",
           "counter");
  for (const auto* j : jobs) {
    w.Sample("status_job_runs_total", {{"task", j->name}, {"result", "ok"}}, j->ok.Value());
    w.Sample("status_job_runs_total", {{"task", j->name}, {"result", "failed"}}, j->failed.Value());
    // Ran counts only the ok and failed results; this one and the next stand for periods in which
    // the job did not run here.
    w.Sample("status_job_runs_total", {{"task", j->name}, {"result", "other_instance"}}, j->other_instance.Value());
    w.Sample("status_job_runs_total", {{"task", j->name}, {"result", "lock_failed"}}, j->lock_failed.Value());
  }
  RenderProcess(w, ReadProcess(), BuildVersion());
  return w.Take();
}

Health Check(const Engine& e, std::chrono::steady_clock::time_point now, std::chrono::nanoseconds max_tick_age) {
  if (e.bus_connected.Value() == 0) return {false, "bus not connected"};
  const int64_t last = e.last_tick_end_ns.load(std::memory_order_relaxed);
  // Zero marks that no tick has ended yet, which keeps the service unhealthy until the first one
  // does.
  if (last == 0) return {false, "no flush tick yet"};
  // A tick that hangs never stores a new end, so the age keeps growing. It is signed: a tick
  // ending just after `now` was taken gives a negative age, which passes.
  const int64_t age = SteadyNanos(now) - last;
  // An age equal to the limit still passes. With a limit of 30 s, an age of 42.37 s fails with
  // "last flush tick ended 42.4s ago".
  if (age > max_tick_age.count()) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "last flush tick ended %.1fs ago", static_cast<double>(age) / 1e9);
    return {false, buf};
  }
  return {true, "ok"};
}

}  // namespace service::metrics
