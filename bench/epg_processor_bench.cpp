// The EPG processor's delivery path and the memory a stalled processor holds: the host hands
// it sections while its workers take none, so the EIT queue fills to its 64 entries and every
// further section is dropped. Reported: the cost of AddEPGSection while the queue has room and
// once it is full, and the heap held by the 64 queued copies (bytes of the blocks allocated), for
// sections of the real capture's typical schedule size and of the largest size possible.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <memory>
#include <vector>

#include "common/lib_settings.h"
#include "plugin/epg/epg_processor.h"

namespace {

class BenchSettings : public CQMGELibSettings {
 public:
  uint32_t GetChChangeTimeout() override { return 1000; }
  uint32_t GetWaitForSignalTimeout() override { return 1000; }
  int32_t GetFrequencyMapFile(std::u16string&) override { return 0; }
};

// Takes nothing: the processor is never started, as if both workers were stalled.
class IdleAssembly : public IQMTSEPGAssembly {
 public:
  int32_t AddSection(const uint8_t*, int32_t) override { return 0; }
  bool IsCompleted() override { return false; }
  std::optional<std::u16string> GetEPGData(const EPGServiceKey&, const EPGServiceInfo&,
                                           const std::atomic<int32_t>&) override {
    return std::nullopt;
  }
  void Reset() override {}
};

// Bytes of the heap blocks that operator new handed out and that are not deleted yet (as the
// allocator sized them).
std::atomic<long> g_liveBytes{0};
std::size_t HeapInUse() { return static_cast<std::size_t>(g_liveBytes.load()); }

void BM_StalledProcessorMemory(benchmark::State& state) {
  const std::vector<uint8_t> section(static_cast<std::size_t>(state.range(0)), 0x50);
  BenchSettings settings;
  std::size_t held = 0;
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    auto processor =
        std::make_unique<CQMTSEPGProcessor>(&settings, std::make_unique<IdleAssembly>());
    const std::size_t empty = HeapInUse();
    for (std::size_t i = 0; i < CQMTSEPGProcessor::kEITQueueLimit + 16; ++i)
      processor->AddEPGSection(section.data(), static_cast<int32_t>(section.size()));
    held = HeapInUse() - empty;
    benchmark::DoNotOptimize(before);
    processor.reset();
  }
  state.counters["queued"] = static_cast<double>(CQMTSEPGProcessor::kEITQueueLimit);
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["bytes_per_section"] =
      static_cast<double>(held) / CQMTSEPGProcessor::kEITQueueLimit;
}
// 4,096 bytes is the largest EIT section; the capture's schedule sections average about 1 kB.
BENCHMARK(BM_StalledProcessorMemory)->Arg(1024)->Arg(4096)->Iterations(20);

void BM_AddEPGSection(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const std::vector<uint8_t> section(1024, 0x50);
  BenchSettings settings;
  CQMTSEPGProcessor processor(&settings, std::make_unique<IdleAssembly>());
  if (full)
    for (std::size_t i = 0; i < CQMTSEPGProcessor::kEITQueueLimit; ++i)
      processor.AddEPGSection(section.data(), static_cast<int32_t>(section.size()));
  for (auto _ : state) {
    if (!full && processor.QueuedSections() == CQMTSEPGProcessor::kEITQueueLimit) {
      state.PauseTiming();
      processor.StopEPGProcessing();  // empties the queue
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(
        processor.AddEPGSection(section.data(), static_cast<int32_t>(section.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
// 0: the queue has room (a copy under the lock); 1: full (dropped, with its warning logged).
BENCHMARK(BM_AddEPGSection)->Arg(0)->Arg(1);

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_liveBytes += static_cast<long>(malloc_usable_size(p));
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  if (p != nullptr) g_liveBytes -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

BENCHMARK_MAIN();
