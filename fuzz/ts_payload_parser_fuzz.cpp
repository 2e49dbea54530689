// Feeds arbitrary bytes, cut into 188-byte packets, to the PES and section payload parsers and
// to the packet routines. Invariants: a completed unit lies within the bytes collected, and
// collected bytes never exceed the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/log_writer.h"
#include "plugin/ts/ts_payload_parser.h"
#include "plugin/ts/ts_process_routines.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

template <class Parser>
void Offer(Parser& parser, const uint8_t* packet) {
  const int done = parser.AddPacket(packet);
  Check(parser.GetCollected() >= 0 && parser.GetCollected() <= parser.GetBufferSize());
  if (done == 1) {
    Check(parser.GetState() == CTSPayloadParser::kStateComplete);
    Check(parser.GetUnitLength() > 0 && parser.GetUnitLength() <= parser.GetCollected());
    volatile uint8_t last = parser.GetBuffer()[parser.GetUnitLength() - 1];
    (void)last;
    parser.Reset();
    parser.AddPacket(packet);  // a new unit may begin in the packet that ended the last one
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kTSPacketSize) return 0;
  const uint16_t pid = CTSProcessRoutines::GetPID(data);
  CTSPESPayloadParser pes;
  CTSSectionPayloadParser sections;
  pes.Init(pid);
  sections.Init(pid);
  uint8_t packet[kTSPacketSize];
  for (size_t pos = 0; pos + kTSPacketSize <= size; pos += kTSPacketSize) {
    std::memcpy(packet, data + pos, kTSPacketSize);
    const int payload = CTSProcessRoutines::GetPayloadOffset(packet);
    Check(payload <= kTSPacketSize);
    const int sectionData = CTSProcessRoutines::GetSectionDataOffset(packet);
    Check(sectionData <= kTSPacketSize);
    CTSProcessRoutines::GetPacketTimestamp(packet);
    Offer(pes, packet);
    Offer(sections, packet);
  }
  // Header routines over the raw input, at every length up to a few bytes past their needs.
  for (size_t n = 0; n <= size && n < 20; ++n) {
    CTSProcessRoutines::GetPESTimestamp(std::span(data, n));
    CTSProcessRoutines::GetPackSCR(std::span(data, n));
  }
  LogRecord record;
  while (CQMGELogWriter::GetInstance()->PopMessage(&record) == 1) {
  }
  return 0;
}
