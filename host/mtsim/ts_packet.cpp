#include "host/mtsim/ts_packet.h"

namespace qm::host {

std::optional<std::size_t> TsPayloadOffset(const uint8_t* p) {
  if (!TsHasPayload(p)) return std::nullopt;
  std::size_t offset = 4;
  if (TsHasAdaptation(p)) offset += 1 + p[4];
  if (offset >= kTsPacketSize) return std::nullopt;
  return offset;
}

std::optional<uint64_t> TsReadPcr(const uint8_t* p) {
  if (!TsHasAdaptation(p) || p[4] < 7 || (p[5] & 0x10) == 0) return std::nullopt;
  const uint8_t* b = p + 6;
  const uint64_t base = (static_cast<uint64_t>(b[0]) << 25) | (static_cast<uint64_t>(b[1]) << 17) |
                        (static_cast<uint64_t>(b[2]) << 9) | (static_cast<uint64_t>(b[3]) << 1) |
                        (b[4] >> 7);
  const uint64_t ext = (static_cast<uint64_t>(b[4] & 0x01) << 8) | b[5];
  return base * 300 + ext;
}

void TsShiftPcr(uint8_t* p, uint64_t delta27) {
  const auto pcr = TsReadPcr(p);
  if (!pcr) return;
  const uint64_t v = (*pcr + delta27) % (kTimestampWrap * 300);
  const uint64_t base = v / 300;
  const uint64_t ext = v % 300;
  uint8_t* b = p + 6;
  b[0] = static_cast<uint8_t>(base >> 25);
  b[1] = static_cast<uint8_t>(base >> 17);
  b[2] = static_cast<uint8_t>(base >> 9);
  b[3] = static_cast<uint8_t>(base >> 1);
  b[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
  b[5] = static_cast<uint8_t>(ext & 0xFF);
}

uint64_t ReadTimestamp(const uint8_t* b) {
  return (static_cast<uint64_t>((b[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(b[1]) << 22) |
         (static_cast<uint64_t>(b[2] >> 1) << 15) | (static_cast<uint64_t>(b[3]) << 7) |
         (b[4] >> 1);
}

void WriteTimestamp(uint8_t* b, uint8_t prefix, uint64_t ts90) {
  ts90 %= kTimestampWrap;
  b[0] = static_cast<uint8_t>((prefix << 4) | (((ts90 >> 30) & 0x07) << 1) | 1);
  b[1] = static_cast<uint8_t>(ts90 >> 22);
  b[2] = static_cast<uint8_t>((((ts90 >> 15) & 0x7F) << 1) | 1);
  b[3] = static_cast<uint8_t>(ts90 >> 7);
  b[4] = static_cast<uint8_t>(((ts90 & 0x7F) << 1) | 1);
}

namespace {
// Position of the optional PES header fields, or 0 when the header has none.
std::size_t PesFlagsOffset(const uint8_t* pes, std::size_t length) {
  if (length < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return 0;
  const uint8_t id = pes[3];
  // Streams without the optional header: padding, private 2, ECM, EMM, directory, DSM-CC, H.222 E.
  if (id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xFF || id == 0xF2 ||
      id == 0xF8)
    return 0;
  if ((pes[6] & 0xC0) != 0x80) return 0;
  return 7;
}
}  // namespace

PesTimes ReadPesTimes(const uint8_t* pes, std::size_t length) {
  PesTimes t;
  const std::size_t f = PesFlagsOffset(pes, length);
  if (f == 0) return t;
  const uint8_t flags = pes[f] >> 6;
  if ((flags & 0x2) && length >= 14) t.pts = ReadTimestamp(pes + 9);
  if (flags == 0x3 && length >= 19) t.dts = ReadTimestamp(pes + 14);
  return t;
}

void ShiftPesTimes(uint8_t* pes, std::size_t length, uint64_t delta90) {
  const std::size_t f = PesFlagsOffset(pes, length);
  if (f == 0) return;
  const uint8_t flags = pes[f] >> 6;
  if ((flags & 0x2) && length >= 14)
    WriteTimestamp(pes + 9, flags == 0x3 ? 0x3 : 0x2, ReadTimestamp(pes + 9) + delta90);
  if (flags == 0x3 && length >= 19)
    WriteTimestamp(pes + 14, 0x1, ReadTimestamp(pes + 14) + delta90);
}

}  // namespace qm::host
