// What the engine's metric hooks cost on the hot path, beside the reference:
// a plain relaxed atomic increment of a counter of our own, in the same run.
// One thread, and two threads hitting the same counter (the intake's tasks
// run on the shared executor side by side).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "service/metrics/metrics.h"
#include "service/metrics/process.h"

namespace {

namespace metrics = service::metrics;

std::atomic<uint64_t> plain{0};

// Reference: one relaxed fetch_add.
void BM_PlainRelaxedIncrement(benchmark::State& state) {
  for (auto _ : state) plain.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_PlainRelaxedIncrement)->Threads(1)->Threads(2);

// An intake outcome (status_messages_total{result=...}).
void BM_CountMessage(benchmark::State& state) {
  for (auto _ : state) metrics::CountMessage(metrics::Message::kQueued);
}
BENCHMARK(BM_CountMessage)->Threads(1)->Threads(2);

// A queued update (status_pending_updates).
void BM_AddPending(benchmark::State& state) {
  for (auto _ : state) metrics::AddPending(1);
}
BENCHMARK(BM_AddPending)->Threads(1)->Threads(2);

// What one queued message pays in all: its outcome and the pending gauge.
void BM_QueuedMessageHooks(benchmark::State& state) {
  for (auto _ : state) {
    metrics::AddPending(1);
    metrics::CountMessage(metrics::Message::kQueued);
  }
}
BENCHMARK(BM_QueuedMessageHooks)->Threads(1)->Threads(2);

// Reference for the line above: two plain relaxed increments.
std::atomic<uint64_t> plain2{0};
void BM_TwoPlainRelaxedIncrements(benchmark::State& state) {
  for (auto _ : state) {
    plain.fetch_add(1, std::memory_order_relaxed);
    plain2.fetch_add(1, std::memory_order_relaxed);
  }
}
BENCHMARK(BM_TwoPlainRelaxedIncrements)->Threads(1)->Threads(2);

// Once a second, not per message: a flush tick with a batch (two clock
// reads, the histogram and the tick time).
void BM_FlushTick(benchmark::State& state) {
  for (auto _ : state) {
    metrics::FlushTick tick;
    tick.Batch(1);
    metrics::AddPending(1);
  }
}
BENCHMARK(BM_FlushTick);

// Per scrape, not per message: the process figures read from /proc
// (stat, limits, the fd listing and /proc/stat's boot time) ...
void BM_ReadProcess(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::ReadProcess());
}
BENCHMARK(BM_ReadProcess);

// ... beside the reference: reading the one file /proc/self/stat whole.
void BM_ReadProcSelfStat(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in("/proc/self/stat");
    std::ostringstream s;
    s << in.rdbuf();
    benchmark::DoNotOptimize(s.str());
  }
}
BENCHMARK(BM_ReadProcSelfStat);

// One whole scrape of /metrics as the listener renders it (the engine's
// families, three jobs, the process figures and the build information).
void BM_RenderScrape(benchmark::State& state) {
  for (const char* job : {"flush", "online_check", "running_time"}) metrics::ForJob(job);
  metrics::SetBuildVersion("v3.0.4");
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Render(metrics::Default()));
}
BENCHMARK(BM_RenderScrape);

}  // namespace

BENCHMARK_MAIN();
