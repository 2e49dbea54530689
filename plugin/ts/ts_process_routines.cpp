#include "plugin/ts/ts_process_routines.h"

#include <array>
#include <mutex>

#include "common/log_writer.h"
#include "plugin/ts/section_buffer.h"

namespace {

constexpr uint32_t kCrcPolynomial = 0x04C11DB7;

// Built once, on first use, under a once-only guard: afterwards read by any thread.
std::array<uint32_t, 256> g_crcTable;
std::once_flag g_crcTableOnce;

void BuildCrcTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ kCrcPolynomial : crc << 1;
    }
    g_crcTable[i] = crc;
  }
}

}  // namespace

int CTSProcessRoutines::GetPayloadOffset(const uint8_t* packet) {
  switch (GetAdaptationFieldControl(packet)) {
    case 1:
      return 4;
    case 3: {
      const int offset = 5 + packet[4];
      return offset <= kTSPacketSize ? offset : -1;
    }
    default:
      return -1;
  }
}

int CTSProcessRoutines::GetSectionDataOffset(const uint8_t* packet) {
  int offset = GetPayloadOffset(packet);
  if (offset < 0) {
    CQMGELogWriter::GetInstance()->LogFormat(
        LogLevel::Warning,
        u"CTSProcessRoutines::GetSectionDataOffset. Warning. Only adaptation field is present "
        u"in the payload.");
    return -1;
  }
  if (GetPUSI(packet)) {
    if (offset >= kTSPacketSize) return -1;  // no room for the pointer_field
    offset += 1 + packet[offset];
    if (offset > kTSPacketSize) return -1;
  }
  return offset;
}

int64_t CTSProcessRoutines::GetPESTimestamp(std::span<const uint8_t> pesHeader) {
  const SectionReader h(pesHeader.data(), pesHeader.size());
  if (!h.has(0, kPESHeaderWithPtsSize)) return kNoTimestamp;
  if (h.getUInt8(0) != 0x00 || h.getUInt8(1) != 0x00 || h.getUInt8(2) != 0x01) {
    return kNoTimestamp;
  }
  if ((h.getUInt8(7) & 0x80) == 0) return kNoTimestamp;
  const int64_t pts = (int64_t{(h.getUInt8(9) >> 1) & 0x07} << 30) |
                      (int64_t{h.getUInt8(10)} << 22) | (int64_t{h.getUInt8(11) >> 1} << 15) |
                      (int64_t{h.getUInt8(12)} << 7) | int64_t{h.getUInt8(13) >> 1};
  return pts * kSystemClockPerPts;
}

int64_t CTSProcessRoutines::GetPacketTimestamp(const uint8_t* packet) {
  if (!GetPUSI(packet)) return kNoTimestamp;
  const int offset = GetPayloadOffset(packet);
  if (offset < 0) return kNoTimestamp;
  return GetPESTimestamp(std::span<const uint8_t>(packet + offset, kTSPacketSize - offset));
}

int64_t CTSProcessRoutines::GetPackSCR(std::span<const uint8_t> packHeader) {
  const SectionReader h(packHeader.data(), packHeader.size());
  if (!h.has(0, kPackHeaderScrSize)) return kNoTimestamp;
  const int64_t b4 = h.getUInt8(4), b5 = h.getUInt8(5), b6 = h.getUInt8(6), b7 = h.getUInt8(7),
                b8 = h.getUInt8(8), b9 = h.getUInt8(9);
  const int64_t base = (((b4 >> 3) & 0x07) << 30) | ((b4 & 0x03) << 28) | (b5 << 20) |
                       (((b6 >> 3) & 0x1F) << 15) | ((b6 & 0x03) << 13) | (b7 << 5) |
                       ((b8 >> 3) & 0x1F);
  const int64_t ext = ((b8 & 0x03) << 7) | ((b9 >> 1) & 0x7F);
  return base * kSystemClockPerPts + ext;
}

uint32_t CTSProcessRoutines::CalculateCRC32(const uint8_t* bytes, size_t count) {
  std::call_once(g_crcTableOnce, BuildCrcTable);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    crc = (crc << 8) ^ g_crcTable[(crc >> 24) ^ bytes[i]];
  }
  return crc;
}

void CTSProcessRoutines::StoreCRC32(uint8_t* section, size_t length) {
  if (section == nullptr || length < 4) return;
  SectionWriter w(section, length);
  w.putUInt32(length - 4, CalculateCRC32(section, length - 4));
}

int CTSProcessRoutines::RestampSection(uint8_t* section, int length, uint16_t serviceId,
                                       uint16_t transportStreamId, uint16_t originalNetworkId) {
  constexpr int kMinLength = 16;  // identifiers up to byte 11, then a CRC
  if (section == nullptr || length < kMinLength) return 0;
  SectionWriter w(section, static_cast<size_t>(length));
  if (serviceId != 0) w.putUInt16(3, serviceId);
  if (transportStreamId != 0) w.putUInt16(8, transportStreamId);
  if (originalNetworkId != 0) w.putUInt16(10, originalNetworkId);
  StoreCRC32(section, static_cast<size_t>(length));
  return 1;
}
