// Filter hub delivery cost per transport stream buffer with 1 and 8 subscribers, and proof that
// delivery allocates nothing: every operator new in the process is counted, and a benchmark
// fails when the delivery loop made one.
#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "plugin/core/source_control_base.h"

namespace {

int32_t QM_STDCALL Consume(const uint8_t* data, int32_t length, void* context) {
  auto* sum = static_cast<uint32_t*>(context);
  *sum += data[length - 1];
  return 0;
}

void BM_HubDelivery(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  CQMTSSourceControlBase hub;
  uint32_t sums[8] = {};
  for (int i = 0; i < subscribers; ++i) hub.SetTSFilter(Consume, &sums[i], 8);
  alignas(64) static uint8_t buffer[188 * 7] = {0x47};
  const long before = qm::bench::AllocationCount();
  for (auto _ : state) {
    hub.CallAllStreamFilters(buffer, sizeof(buffer));
    benchmark::ClobberMemory();
  }
  const long allocations = qm::bench::AllocationCount() - before;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("delivery allocated memory");
  benchmark::DoNotOptimize(sums);
}
BENCHMARK(BM_HubDelivery)->Arg(1)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
