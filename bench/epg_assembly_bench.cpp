// Cost per EIT schedule section of assembly plus XMLTV writing, side by side with decoding the
// same sections with libdvbpsi (section to EIT structure with its events and descriptor lists,
// then the short event and content descriptors of every event), over the schedule sections of a
// real capture in arrival order (repeats included). Also reports the memory the parser holds
// after the whole capture. Needs the real test data (QM_REAL_TESTDATA).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <dvbpsi/dvbpsi.h>
// The table and descriptor headers need dvbpsi.h first.
#include <dvbpsi/descriptor.h>
#include <dvbpsi/dr_4d.h>
#include <dvbpsi/dr_54.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/psi.h>
// Exported by libdvbpsi (the decoder's own step from sections to the table) but not declared in
// its headers.
void dvbpsi_eit_sections_decode(dvbpsi_eit_t* eit, dvbpsi_psi_section_t* section);
}

#include "common/log_writer.h"
#include "host/mtsim/section_assembler.h"
#include "plugin/epg/epg_parser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The capture's CRC-valid schedule sections (table 0x50-0x5F) of PID 0x12 in arrival order.
const std::vector<Bytes>& ScheduleSections() {
  static const std::vector<Bytes> sections = [] {
    std::vector<Bytes> out;
    std::ifstream in(std::string(QM_REAL_TESTDATA) + "/tsduck-test-184/test-184.ts",
                     std::ios::binary);
    const std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qm::host::SectionAssembler assembler([&](const uint8_t* s, std::size_t n) {
      if (s[0] >= 0x50 && s[0] <= 0x5F && qm::host::Crc32Mpeg2(s, n) == 0)
        out.emplace_back(s, s + n);
    });
    for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
      const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + at);
      if (p[0] == 0x47 && (((p[1] & 0x1F) << 8) | p[2]) == 0x12) assembler.Push(p);
    }
    return out;
  }();
  return sections;
}

void DrainLog() {
  LogRecord r;
  while (CQMGELogWriter::GetInstance()->PopMessage(&r) == 1) {
  }
}

// Assembly of every section, then one listing per completed service.
void BM_AssemblyAndXmltv(benchmark::State& state) {
  const auto& sections = ScheduleSections();
  if (sections.empty()) {
    state.SkipWithError("real capture absent");
    return;
  }
  std::size_t listingUnits = 0;
  for (auto _ : state) {
    CQMTSEPGParser parser;
    for (const Bytes& s : sections) parser.AddSection(s.data(), static_cast<int32_t>(s.size()));
    for (int32_t i = 0; i < parser.GetServiceCount(); ++i) {
      int32_t length = 0;
      auto listing = parser.GetService(i)->GetEPGData({u"Channel", 474000000}, &length, nullptr);
      listingUnits += static_cast<std::size_t>(length);
      benchmark::DoNotOptimize(listing);
    }
    DrainLog();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sections.size()));
  state.counters["sections"] = static_cast<double>(sections.size());
  state.counters["listing_units"] =
      static_cast<double>(listingUnits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AssemblyAndXmltv)->Unit(benchmark::kMicrosecond);

// Assembly alone (copying and completion), for the split of the cost.
void BM_AssemblyOnly(benchmark::State& state) {
  const auto& sections = ScheduleSections();
  for (auto _ : state) {
    CQMTSEPGParser parser;
    for (const Bytes& s : sections) parser.AddSection(s.data(), static_cast<int32_t>(s.size()));
    benchmark::DoNotOptimize(parser.IsCompleted());
    DrainLog();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sections.size()));
}
BENCHMARK(BM_AssemblyOnly)->Unit(benchmark::kMicrosecond);

// libdvbpsi: each section into an EIT structure, then the short event and content descriptors.
void BM_LibdvbpsiDecode(benchmark::State& state) {
  const auto& sections = ScheduleSections();
  if (sections.empty()) {
    state.SkipWithError("real capture absent");
    return;
  }
  std::vector<dvbpsi_psi_section_t*> psi;
  for (const Bytes& s : sections) {
    dvbpsi_psi_section_t* p = dvbpsi_NewPSISection(static_cast<int>(s.size()));
    std::memcpy(p->p_data, s.data(), s.size());
    p->i_table_id = s[0];
    p->b_syntax_indicator = true;
    p->i_length = static_cast<uint16_t>(s.size() - 3);
    p->i_extension = static_cast<uint16_t>((s[3] << 8) | s[4]);
    p->i_version = (s[5] >> 1) & 0x1F;
    p->b_current_next = s[5] & 1;
    p->i_number = s[6];
    p->i_last_number = s[7];
    p->p_payload_start = p->p_data + 8;
    p->p_payload_end = p->p_data + s.size() - 4;
    psi.push_back(p);
  }
  std::size_t events = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < psi.size(); ++i) {
      const Bytes& s = sections[i];
      dvbpsi_eit_t* eit = dvbpsi_eit_new(s[0], psi[i]->i_extension, psi[i]->i_version, true,
                                         static_cast<uint16_t>((s[8] << 8) | s[9]),
                                         static_cast<uint16_t>((s[10] << 8) | s[11]), s[12], s[13]);
      dvbpsi_eit_sections_decode(eit, psi[i]);
      for (dvbpsi_eit_event_t* e = eit->p_first_event; e != nullptr; e = e->p_next) {
        ++events;
        for (dvbpsi_descriptor_t* d = e->p_first_descriptor; d != nullptr; d = d->p_next) {
          if (d->i_tag == 0x4D) benchmark::DoNotOptimize(dvbpsi_DecodeShortEventDr(d));
          if (d->i_tag == 0x54) benchmark::DoNotOptimize(dvbpsi_DecodeContentDr(d));
        }
      }
      dvbpsi_eit_delete(eit);  // frees the events, descriptors and their decoded forms
    }
  }
  for (dvbpsi_psi_section_t* p : psi) dvbpsi_DeletePSISections(p);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sections.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LibdvbpsiDecode)->Unit(benchmark::kMicrosecond);

// Heap in use by a parser that holds the whole capture's schedule (malloc's own count).
void BM_ParserMemoryAfterTheCapture(benchmark::State& state) {
  const auto& sections = ScheduleSections();
  std::size_t held = 0;
  std::size_t sectionBytes = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto* parser = new CQMTSEPGParser;
    for (const Bytes& s : sections) parser->AddSection(s.data(), static_cast<int32_t>(s.size()));
    held = mallinfo2().uordblks - before;
    delete parser;
    DrainLog();
  }
  std::vector<Bytes> distinct;
  for (const Bytes& s : sections) {
    bool seen = false;
    for (const Bytes& d : distinct) seen = seen || d == s;
    if (!seen) distinct.push_back(s);
  }
  for (const Bytes& d : distinct) sectionBytes += d.size();
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["distinct_sections"] = static_cast<double>(distinct.size());
  state.counters["section_bytes"] = static_cast<double>(sectionBytes);
}
BENCHMARK(BM_ParserMemoryAfterTheCapture)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
