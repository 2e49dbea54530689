// Every TS reader of this folder over real broadcast captures: a deliberately corrupted one
// (packets without sync, 39 PIDs) and a live DVB-T capture with PSI/SI and EIT.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/ts/section_buffer.h"
#include "plugin/ts/ts_payload_parser.h"
#include "plugin/ts/ts_process_routines.h"
#include "plugin/ts/ts_test_support.h"

namespace {

std::vector<uint8_t> ReadCapture(const std::string& relative) {
  std::ifstream in(std::string(QM_REAL_TESTDATA) + "/" + relative, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct WalkStats {
  int packets = 0;
  int withoutSync = 0;
  int timestamps = 0;
  int pesUnits = 0;
  std::map<uint8_t, int> validSections;  // by table_id
  int invalidSections = 0;
};

// Feeds every packet to one section parser and one PES parser per PID, as the converter's
// owners do: a completed parser's unit is taken, the parser reset and the packet offered again
// (a new unit may begin in the packet that ended the last one).
WalkStats Walk(const std::vector<uint8_t>& data) {
  WalkStats stats;
  std::map<uint16_t, std::unique_ptr<CTSSectionPayloadParser>> sections;
  std::map<uint16_t, std::unique_ptr<CTSPESPayloadParser>> pes;
  for (size_t pos = 0; pos + kTSPacketSize <= data.size(); pos += kTSPacketSize) {
    const uint8_t* p = data.data() + pos;
    ++stats.packets;
    if (p[0] != kTSSyncByte) {
      ++stats.withoutSync;
      continue;
    }
    const uint16_t pid = CTSProcessRoutines::GetPID(p);
    const int payload = CTSProcessRoutines::GetPayloadOffset(p);
    EXPECT_LE(payload, kTSPacketSize);
    const int sectionData = CTSProcessRoutines::GetSectionDataOffset(p);
    EXPECT_LE(sectionData, kTSPacketSize);
    if (CTSProcessRoutines::GetPacketTimestamp(p) >= 0) ++stats.timestamps;
    if (pid == kPidNull) continue;

    auto& sp = sections[pid];
    if (!sp) {
      sp = std::make_unique<CTSSectionPayloadParser>();
      sp->Init(pid);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (sp->AddPacket(p) != 1) break;
      const SectionReader r(sp->GetBuffer(), static_cast<size_t>(sp->GetUnitLength()));
      const uint8_t tableId = r.getUInt8(0);
      if (CTSProcessRoutines::CalculateCRC32(r.data(), r.size()) == 0) {
        ++stats.validSections[tableId];
      } else {
        ++stats.invalidSections;
      }
      sp->Reset();
    }

    auto& pp = pes[pid];
    if (!pp) {
      pp = std::make_unique<CTSPESPayloadParser>();
      pp->Init(pid);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (pp->AddPacket(p) != 1) break;
      ++stats.pesUnits;
      EXPECT_LE(pp->GetUnitLength(), pp->GetCollected());
      CTSProcessRoutines::GetPESTimestamp(
          std::span<const uint8_t>(pp->GetBuffer(), static_cast<size_t>(pp->GetCollected())));
      pp->Reset();
    }
  }
  qmts_test::DrainLog();
  return stats;
}

void Print(const char* name, const WalkStats& s) {
  std::printf("%s: %d packets, %d without sync, %d PES time stamps, %d PES units, %d bad CRC\n",
              name, s.packets, s.withoutSync, s.timestamps, s.pesUnits, s.invalidSections);
  for (auto [id, count] : s.validSections) std::printf("  table 0x%02X: %d\n", id, count);
}

TEST(RealCaptures, CorruptedCaptureIsReadWithoutFault) {
  const auto data = ReadCapture("tsduck-test-142/test-142.ts");
  if (data.empty()) GTEST_SKIP() << "real capture tsduck-test-142/test-142.ts not present";
  const WalkStats s = Walk(data);
  Print("test-142", s);
  EXPECT_EQ(s.packets, static_cast<int>(data.size() / kTSPacketSize));
  EXPECT_EQ(s.withoutSync, 5);
}

TEST(RealCaptures, LiveCaptureYieldsValidSections) {
  const auto data = ReadCapture("tsduck-test-184/test-184.ts");
  if (data.empty()) GTEST_SKIP() << "real capture tsduck-test-184/test-184.ts not present";
  const WalkStats s = Walk(data);
  Print("test-184", s);
  EXPECT_EQ(s.withoutSync, 0);
  EXPECT_GT(s.validSections.count(0x00), 0u) << "PAT";
  EXPECT_GT(s.validSections.count(0x42), 0u) << "SDT";
  EXPECT_GT(s.validSections.count(0x4E), 0u) << "EIT p/f";
}

}  // namespace
