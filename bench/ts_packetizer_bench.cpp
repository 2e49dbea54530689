// TS packetizer cost: PES and section packets per second into a null receiver, the CRC-32, a
// full table set, and the PES parser; each beside a plain memcpy of the same bytes. Every
// operator new of the process is counted: a measured loop that allocates fails its benchmark.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/alloc_counter.h"
#include "plugin/ts/ts_packetizer.h"
#include "plugin/ts/ts_payload_parser.h"
#include "plugin/ts/ts_table_builder.h"

namespace {

class NullReceiver : public ITSPacketReceiver {
 public:
  void OnTSPacket(const uint8_t* packet) override { sum += packet[kTSPacketSize - 1]; }
  uint32_t sum = 0;
};

std::vector<uint8_t> MakePes(size_t size) {
  std::vector<uint8_t> pes(size, 0x5A);
  pes[0] = 0;
  pes[1] = 0;
  pes[2] = 1;
  pes[3] = 0xE0;
  pes[4] = static_cast<uint8_t>((size - 6) >> 8);
  pes[5] = static_cast<uint8_t>(size - 6);
  return pes;
}

void FinishAllocations(benchmark::State& state, long before) {
  const long allocations = qm::bench::AllocationCount() - before;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("the measured loop allocated memory");
}

void BM_PESPacketizer(benchmark::State& state) {
  const auto pes = MakePes(static_cast<size_t>(state.range(0)));
  const bool withPcr = state.range(1) != 0;
  NullReceiver out;
  uint8_t work[kTSPacketSize];
  uint16_t cc = 0;
  int64_t packets = 0;
  const long before = qm::bench::AllocationCount();
  for (auto _ : state) {
    packets += CTSPacketizer::PacketizePES(pes.data(), pes.size(), cc, 0x100,
                                           withPcr ? 27000000 : -1, work, out);
    benchmark::DoNotOptimize(out.sum);
  }
  FinishAllocations(state, before);
  state.SetItemsProcessed(packets);  // items: TS packets
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pes.size()));
}
BENCHMARK(BM_PESPacketizer)->Args({2048, 0})->Args({2048, 1})->Args({65000, 0});

void BM_SectionPacketizer(benchmark::State& state) {
  std::vector<uint8_t> section(static_cast<size_t>(state.range(0)), 0x33);
  NullReceiver out;
  uint8_t work[kTSPacketSize];
  uint16_t cc = 0;
  int64_t packets = 0;
  const long before = qm::bench::AllocationCount();
  for (auto _ : state) {
    packets += CTSPacketizer::PacketizeSection(section.data(), section.size(), cc, 0x12, work, out);
    benchmark::DoNotOptimize(out.sum);
  }
  FinishAllocations(state, before);
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(section.size()));
}
BENCHMARK(BM_SectionPacketizer)->Arg(29)->Arg(4096);

// The copy that any packetizer must make, for scale: 188-byte packets out of a PES buffer.
void BM_MemcpyPackets(benchmark::State& state) {
  const auto pes = MakePes(static_cast<size_t>(state.range(0)));
  uint8_t work[kTSPacketSize];
  NullReceiver out;
  int64_t packets = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < pes.size(); pos += 184) {
      const size_t n = pes.size() - pos < 184 ? pes.size() - pos : 184;
      std::memcpy(work + 4, pes.data() + pos, n);
      out.OnTSPacket(work);
      ++packets;
    }
    benchmark::DoNotOptimize(out.sum);
  }
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pes.size()));
}
BENCHMARK(BM_MemcpyPackets)->Arg(2048)->Arg(65000);

void BM_CRC32(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0xA5);
  uint32_t crc = 0;
  for (auto _ : state) {
    crc ^= CTSProcessRoutines::CalculateCRC32(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_CRC32)->Arg(184)->Arg(4096);

void BM_TableSet(benchmark::State& state) {
  StreamInfo si{};
  si.programNumber = 0x0101;
  si.transportStreamId = si.networkId = 520;
  si.pmtPid = 0x100;
  si.programType = 1;
  si.pcrPid = si.videoPid = 0x200;
  si.audioPid = 0x201;
  si.audioStreamType = 3;
  si.serviceName[0] = si.providerName[0] = 0x11;
  si.serviceNameLength = 41;
  si.providerNameLength = 21;
  const TuningParams tp = QMDefaultTuningParams();
  uint8_t packet[kTSPacketSize];
  uint8_t pmt[CTSTableBuilder::kPMTBufferSize];
  uint16_t cc = 0;
  NullReceiver out;
  const long before = qm::bench::AllocationCount();
  for (auto _ : state) {
    CTSTableBuilder::BuildPAT(si, 2, cc, packet);
    out.OnTSPacket(packet);
    CTSTableBuilder::BuildNIT(si, tp, 2, cc, packet);
    out.OnTSPacket(packet);
    CTSTableBuilder::BuildSDT(si, 2, cc, packet);
    out.OnTSPacket(packet);
    const int n = CTSTableBuilder::BuildPMT(si, nullptr, 0, 2, pmt);
    CTSPacketizer::PacketizeSection(pmt, static_cast<size_t>(n), cc, 0x100, packet, out);
    benchmark::DoNotOptimize(out.sum);
  }
  FinishAllocations(state, before);
  state.SetItemsProcessed(state.iterations() * 4);  // items: tables
}
BENCHMARK(BM_TableSet);

// Reassembly of PES packets from their TS packets (the radio path's intake).
void BM_PESParser(benchmark::State& state) {
  const auto pes = MakePes(static_cast<size_t>(state.range(0)));
  class Collect : public ITSPacketReceiver {
   public:
    void OnTSPacket(const uint8_t* packet) override {
      packets.insert(packets.end(), packet, packet + kTSPacketSize);
    }
    std::vector<uint8_t> packets;
  } in;
  uint8_t work[kTSPacketSize];
  uint16_t cc = 0;
  CTSPacketizer::PacketizePES(pes.data(), pes.size(), cc, 0x100, -1, work, in);
  const size_t count = in.packets.size() / kTSPacketSize;
  CTSPESPayloadParser parser;
  parser.Init(0x100);
  int64_t packets = 0;
  const long before = qm::bench::AllocationCount();
  for (auto _ : state) {
    parser.Reset();
    for (size_t i = 0; i < count; ++i) parser.AddPacket(in.packets.data() + i * kTSPacketSize);
    packets += static_cast<int64_t>(count);
    benchmark::DoNotOptimize(parser.GetCollected());
  }
  FinishAllocations(state, before);
  if (parser.GetState() != CTSPayloadParser::kStateComplete) state.SkipWithError("no unit");
  state.SetItemsProcessed(packets);
}
BENCHMARK(BM_PESParser)->Arg(2048)->Arg(65000);

}  // namespace

BENCHMARK_MAIN();
