// Section-level inputs: RestampSection on arbitrary sections, and the table builders on an
// arbitrary StreamInfo / TuningParams (any name lengths). Invariants: every built table carries a
// valid CRC, the SDT fits its packet, a restamped section verifies.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/ts/ts_process_routines.h"
#include "plugin/ts/ts_table_builder.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

uint16_t Take16(const uint8_t* data, size_t size, size_t at) {
  return at + 1 < size ? static_cast<uint16_t>(data[at] << 8 | data[at + 1]) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // RestampSection on a private copy of exactly the input bytes.
  std::vector<uint8_t> section(data, data + size);
  const uint16_t sid = Take16(data, size, 0), tsid = Take16(data, size, 2),
                 onid = Take16(data, size, 4);
  const int length = static_cast<int>(section.size());
  if (CTSProcessRoutines::RestampSection(section.data(), length, sid, tsid, onid) == 1) {
    Check(length >= 16);
    Check(CTSProcessRoutines::CalculateCRC32(section.data(), section.size()) == 0);
  }

  // Tables from whatever StreamInfo / TuningParams the bytes make.
  StreamInfo si;
  TuningParams tp;
  std::memset(&si, 0, sizeof(si));
  std::memset(&tp, 0, sizeof(tp));
  std::memcpy(&si, data, size < sizeof(si) ? size : sizeof(si));
  if (size > sizeof(si)) {
    const size_t rest = size - sizeof(si);
    std::memcpy(&tp, data + sizeof(si), rest < sizeof(tp) ? rest : sizeof(tp));
  }
  uint8_t packet[kTSPacketSize];
  uint16_t cc = 0;
  auto checkPacket = [&packet] {
    Check(packet[0] == kTSSyncByte);
    const int sectionLength = ((packet[6] & 0x0F) << 8) | packet[7];
    Check(5 + 3 + sectionLength <= kTSPacketSize);
    Check(CTSProcessRoutines::CalculateCRC32(packet + 5, static_cast<size_t>(sectionLength) + 3) ==
          0);
  };
  CTSTableBuilder::BuildPAT(si, si.programType, cc, packet);
  checkPacket();
  CTSTableBuilder::BuildNIT(si, tp, si.pcrPid, cc, packet);
  checkPacket();
  CTSTableBuilder::BuildSDT(si, si.audioPid, cc, packet);
  checkPacket();
  Check(cc < 16);
  uint8_t pmt[CTSTableBuilder::kPMTBufferSize];
  const int descriptors = size > 300 ? static_cast<int>(size - 300) : 0;
  const int pmtLength = CTSTableBuilder::BuildPMT(si, descriptors ? data + 300 : nullptr,
                                                  descriptors, si.videoPid, pmt);
  Check(pmtLength > 0 && pmtLength <= CTSTableBuilder::kPMTBufferSize);
  Check(CTSProcessRoutines::CalculateCRC32(pmt, static_cast<size_t>(pmtLength)) == 0);
  return 0;
}
