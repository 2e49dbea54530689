// Converter throughput: television mode (program stream bytes per second through the hub and the
// converter to an output that discards the packets), radio mode (transport stream bytes per
// second, ticks driven by the benchmark every 100 ms of input), and a plain memcpy of the same
// program stream bytes as the machine's yardstick. Every global operator new is counted: the
// measured loops must allocate nothing.
//
// Inputs: QM_CONVERTER_PS (an MPEG-2 program stream) and QM_CONVERTER_RADIO_TS (an audio-only
// transport stream whose audio PID is QM_CONVERTER_RADIO_PID, default 0x101, lasting
// QM_CONVERTER_RADIO_SECONDS, default 4). Without QM_CONVERTER_PS the real capture sample is used.
// bench/compare_converter.sh makes both inputs and sets these variables.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "plugin/ts/bda_converter.h"
#include "plugin/ts/converter_test_support.h"

namespace {

using qm::test::NullOutput;

struct Input {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> packs;
};

const Input& ProgramStream() {
  static const Input input = [] {
    Input in;
    const char* path = std::getenv("QM_CONVERTER_PS");
    in.bytes = qm::test::ReadFileBytes(
        path != nullptr ? path : QM_REAL_TESTDATA "/androidx-ps/sample_h262_mpeg_audio.ps");
    in.packs = qm::test::SplitProgramStreamPacks(in.bytes);
    return in;
  }();
  return input;
}

const std::vector<uint8_t>& RadioStream() {
  static const std::vector<uint8_t> ts = [] {
    const char* path = std::getenv("QM_CONVERTER_RADIO_TS");
    return path != nullptr ? qm::test::ReadFileBytes(path) : std::vector<uint8_t>();
  }();
  return ts;
}

void BM_TelevisionConvert(benchmark::State& state) {
  const Input& in = ProgramStream();
  if (in.packs.empty()) {
    state.SkipWithError("no program stream input");
    return;
  }
  CQMTSSourceControlBase hub;
  NullOutput output;
  CQMTSBDAConverter converter(false);
  converter.Init(&output, &hub);
  const StreamInfo info =
      qm::test::MakeStreamInfo(0x0401, 0x0100, 0x0101, 0x0102, 3, u"Quill One", u"Marsh Media");
  converter.Start(info, QMDefaultTuningParams());
  // One warm-up pass, then the measured passes.
  for (const auto& [offset, length] : in.packs) {
    hub.CallAllProgramStreamFilters(in.bytes.data() + offset, static_cast<int32_t>(length));
  }
  const long before = qm::bench::AllocationCount();
  for (auto _ : state) {
    for (const auto& [offset, length] : in.packs) {
      hub.CallAllProgramStreamFilters(in.bytes.data() + offset, static_cast<int32_t>(length));
    }
  }
  const long allocations = qm::bench::AllocationCount() - before;
  converter.Stop();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.bytes.size()));
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["out_ratio"] =
      static_cast<double>(output.bytes) /
      (static_cast<double>(state.iterations() + 1) * static_cast<double>(in.bytes.size()));
  if (allocations != 0) state.SkipWithError("the television path allocated memory");
}
BENCHMARK(BM_TelevisionConvert);

void BM_Memcpy(benchmark::State& state) {
  const Input& in = ProgramStream();
  std::vector<uint8_t> destination(in.bytes.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), in.bytes.data(), in.bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.bytes.size()));
}
BENCHMARK(BM_Memcpy);

void BM_RadioConvert(benchmark::State& state) {
  const std::vector<uint8_t>& ts = RadioStream();
  if (ts.size() < 188 * 10) {
    state.SkipWithError("no radio input (QM_CONVERTER_RADIO_TS)");
    return;
  }
  const char* pidText = std::getenv("QM_CONVERTER_RADIO_PID");
  const char* secondsText = std::getenv("QM_CONVERTER_RADIO_SECONDS");
  const uint16_t pid =
      static_cast<uint16_t>(pidText != nullptr ? std::strtol(pidText, nullptr, 0) : 0x101);
  const double seconds = secondsText != nullptr ? std::atof(secondsText) : 4.0;
  const size_t packets = ts.size() / 188;
  // Packets per 100 ms of input: one tick after each such run, as the timer would.
  const size_t perTick = std::max<size_t>(1, static_cast<size_t>(packets / (seconds * 10)));
  constexpr size_t kChunk = 7;  // packets per hub delivery

  CQMTSSourceControlBase hub;
  NullOutput output;
  CQMTSBDAConverter converter(false);
  converter.Init(&output, &hub);
  converter.Start(qm::test::MakeStreamInfo(0x0401, 0x0100, 0, pid, 3, u"Quill Radio", u"Marsh"),
                  QMDefaultTuningParams());
  auto pass = [&] {
    size_t sinceTick = 0;
    for (size_t i = 0; i < packets; i += kChunk) {
      const size_t n = std::min(kChunk, packets - i);
      hub.CallAllStreamFilters(ts.data() + i * 188, static_cast<int32_t>(n * 188));
      sinceTick += n;
      if (sinceTick >= perTick) {
        converter.Tick();
        sinceTick = 0;
      }
    }
  };
  pass();  // warm-up: fills the parser pool
  const long before = qm::bench::AllocationCount();
  for (auto _ : state) pass();
  const long allocations = qm::bench::AllocationCount() - before;
  converter.Stop();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(packets * 188));
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("the radio path allocated memory");
}
BENCHMARK(BM_RadioConvert);

}  // namespace

BENCHMARK_MAIN();
