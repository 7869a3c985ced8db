// Making errors with a recorded call stack (New / WithStack), as the API
// client and the data-access layer do for every failed call, against a plain
// error and against resolving the stack to text at once.
#include <benchmark/benchmark.h>

#include "service/errors/error.h"
#include "service/errors/response.h"

namespace {

namespace errors = service::errors;

void BM_PlainError(benchmark::State& state) {
  for (auto _ : state) {
    errors::Error e("bad status: 502");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_PlainError);

void BM_NewWithStack(benchmark::State& state) {
  for (auto _ : state) {
    errors::Error e = errors::New("bad status: 502");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_NewWithStack);

// Reference: the stack resolved to names and lines when recorded.
void BM_ReferenceResolvedStack(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = errors::CaptureStack();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReferenceResolvedStack)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
