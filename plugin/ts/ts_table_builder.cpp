#include "plugin/ts/ts_table_builder.h"

#include <algorithm>
#include <cstring>

#include "plugin/ts/section_reader.h"

namespace {

constexpr int kSectionStart = 5;  // header (4) + pointer_field (1)
constexpr int kNetworkNameLength = sizeof(CTSTableBuilder::kNetworkName) - 1;
constexpr int kMaxPsiSectionLength = 1021;  // section_length limit of PAT/PMT sections

// Header, pointer_field and 0xFF fill shared by the single-packet tables.
SectionWriter BeginTablePacket(uint8_t (&packet)[kTSPacketSize], uint16_t pid,
                               uint16_t& continuityCounter) {
  SectionWriter w(packet, kTSPacketSize);
  w.fill(0xFF);
  w.putUInt8(0, kTSSyncByte);
  w.putUInt8(1, static_cast<uint8_t>(0x40 | ((pid >> 8) & 0x1F)));
  w.putUInt8(2, static_cast<uint8_t>(pid & 0xFF));
  w.putUInt8(3, static_cast<uint8_t>(0x10 | (continuityCounter & 0x0F)));
  continuityCounter = static_cast<uint16_t>((continuityCounter + 1) & 0x0F);
  w.putUInt8(4, 0);  // pointer_field
  return w;
}

// Stores the CRC of a section that begins at packet byte 5 and whose CRC starts at crcOffset.
void FinishTablePacket(uint8_t (&packet)[kTSPacketSize], int crcOffset) {
  SectionWriter w(packet, kTSPacketSize);
  w.putUInt32(static_cast<size_t>(crcOffset),
              CTSProcessRoutines::CalculateCRC32(packet + kSectionStart,
                                                 static_cast<size_t>(crcOffset - kSectionStart)));
}

bool IsUcs2(const uint8_t* area, int length) {
  return length >= 1 && area[0] == StreamInfo::kUcs2TableByte;
}

// The used length of a name area, within the area and on a character boundary.
int UsedNameLength(const uint8_t* area, int32_t length) {
  int n = std::clamp<int32_t>(length, 0, StreamInfo::kNameAreaSize);
  if (IsUcs2(area, n) && n % 2 == 0) --n;
  return n;
}

// Cuts a name to at most limit bytes; UCS-2 names keep whole characters and whole surrogate
// pairs.
int CutName(const uint8_t* area, int length, int limit) {
  if (length <= limit) return length;
  if (!IsUcs2(area, length)) return std::max(limit, 0);
  int n = limit;
  if (n % 2 == 0) --n;
  if (n < 1) return 0;
  if (n >= 3) {
    const int lastUnitHigh = area[n - 2];
    if (lastUnitHigh >= 0xD8 && lastUnitHigh <= 0xDB) n -= 2;  // lone high surrogate
  }
  return n;
}

}  // namespace

void CTSTableBuilder::BuildPAT(const StreamInfo& info, int version, uint16_t& continuityCounter,
                               uint8_t (&packet)[kTSPacketSize]) {
  SectionWriter w = BeginTablePacket(packet, kPidPAT, continuityCounter);
  w.putUInt8(5, 0x00);  // table_id
  w.putUInt16(6, 0xF000 | 13);
  w.putUInt16(8, info.transportStreamId);
  w.putUInt8(10, VersionByte(version));
  w.putUInt8(11, 0);
  w.putUInt8(12, 0);
  w.putUInt16(13, info.programNumber);
  w.putUInt16(15, static_cast<uint16_t>(0xE000 | (info.pmtPid & 0x1FFF)));
  FinishTablePacket(packet, 17);
}

void CTSTableBuilder::EncodeTerrestrialDelivery(const TuningParams& tuning, uint8_t (&out)[7]) {
  const uint32_t centre = tuning.frequency > 0 ? static_cast<uint32_t>(tuning.frequency) / 10 : 0;
  SectionWriter w(out, sizeof(out));
  w.putUInt32(0, centre);
  w.putUInt8(4, static_cast<uint8_t>((tuning.bandwidth & 0x07) << 5));
  w.putUInt8(5,
             static_cast<uint8_t>(((tuning.constellation & 0x03) << 6) |
                                  ((tuning.hierarchy & 0x07) << 3) | (tuning.hpCodeRate & 0x07)));
  w.putUInt8(6, static_cast<uint8_t>(((tuning.lpCodeRate & 0x07) << 5) |
                                     ((tuning.guardInterval & 0x03) << 3) |
                                     ((tuning.transmissionMode & 0x03) << 1)));
}

void CTSTableBuilder::BuildNIT(const StreamInfo& info, const TuningParams& tuning, int version,
                               uint16_t& continuityCounter, uint8_t (&packet)[kTSPacketSize]) {
  constexpr int N = kNetworkNameLength;
  SectionWriter w = BeginTablePacket(packet, kPidNIT, continuityCounter);
  w.putUInt8(5, 0x40);  // table_id: network_information_section, actual network
  w.putUInt16(6, 0xF000 | (N + 39));
  w.putUInt16(8, info.networkId);
  w.putUInt8(10, VersionByte(version));
  w.putUInt8(11, 0);
  w.putUInt8(12, 0);
  w.putUInt16(13, 0xF000 | (N + 2));  // network_descriptors_length
  w.putUInt8(15, 0x40);               // network_name_descriptor
  w.putUInt8(16, N);
  w.putBytes(17, reinterpret_cast<const uint8_t*>(kNetworkName), N);
  w.putUInt16(N + 17, 0xF000 | 24);  // transport_stream_loop_length
  w.putUInt16(N + 19, info.transportStreamId);
  w.putUInt16(N + 21, info.networkId);  // original_network_id
  w.putUInt16(N + 23, 0xF000 | 18);     // transport_descriptors_length
  w.putUInt8(N + 25, 0x41);             // service_list_descriptor
  w.putUInt8(N + 26, 3);
  w.putUInt16(N + 27, info.programNumber);
  w.putUInt8(N + 29, static_cast<uint8_t>(info.programType & 0xFF));
  w.putUInt8(N + 30, 0x5A);  // terrestrial_delivery_system_descriptor
  w.putUInt8(N + 31, 11);
  uint8_t delivery[7];
  EncodeTerrestrialDelivery(tuning, delivery);
  w.putBytes(N + 32, delivery, sizeof(delivery));
  w.putUInt32(N + 39, 0xFFFFFFFFu);  // reserved_future_use
  FinishTablePacket(packet, N + 43);
}

void CTSTableBuilder::FitSDTNames(const StreamInfo& info, int& providerLength, int& serviceLength) {
  int p = UsedNameLength(info.providerName, info.providerNameLength);
  int s = UsedNameLength(info.serviceName, info.serviceNameLength);
  if (p + s > kSDTNameBudget) {
    constexpr int kHalf = kSDTNameBudget / 2;
    if (p <= kHalf) {
      s = CutName(info.serviceName, s, kSDTNameBudget - p);
    } else if (s <= kHalf) {
      p = CutName(info.providerName, p, kSDTNameBudget - s);
    } else {
      p = CutName(info.providerName, p, kHalf);
      s = CutName(info.serviceName, s, kHalf);
    }
  }
  providerLength = p;
  serviceLength = s;
}

void CTSTableBuilder::BuildSDT(const StreamInfo& info, int version, uint16_t& continuityCounter,
                               uint8_t (&packet)[kTSPacketSize]) {
  int P = 0, S = 0;
  FitSDTNames(info, P, S);
  SectionWriter w = BeginTablePacket(packet, kPidSDT, continuityCounter);
  w.putUInt8(5, 0x42);  // table_id: service_description_section, actual transport stream
  w.putUInt16(6, static_cast<uint16_t>(0xF000 | (P + S + 22)));
  w.putUInt16(8, info.transportStreamId);
  w.putUInt8(10, VersionByte(version));
  w.putUInt8(11, 0);
  w.putUInt8(12, 0);
  w.putUInt16(13, info.networkId);  // original_network_id
  w.putUInt8(15, 0xFF);
  w.putUInt16(16, info.programNumber);
  w.putUInt8(18, 0x03);  // EIT_schedule_flag, EIT_present_following_flag
  w.putUInt16(19, static_cast<uint16_t>((P + S + 5) & 0x0FFF));  // running 0, free_CA 0
  w.putUInt8(21, 0x48);                                          // service_descriptor
  w.putUInt8(22, static_cast<uint8_t>(P + S + 3));
  w.putUInt8(23, static_cast<uint8_t>(info.programType & 0xFF));
  w.putUInt8(24, static_cast<uint8_t>(P));
  w.putBytes(25, info.providerName, static_cast<size_t>(P));
  w.putUInt8(25 + P, static_cast<uint8_t>(S));
  w.putBytes(26 + P, info.serviceName, static_cast<size_t>(S));
  FinishTablePacket(packet, 26 + P + S);
}

int CTSTableBuilder::BuildPMT(const StreamInfo& info, const uint8_t* audioDescriptors,
                              int audioDescriptorsLength, int version,
                              uint8_t (&section)[kPMTBufferSize]) {
  const bool television = info.programType == StreamInfo::kProgramTypeTelevision;
  const int esStart = 12;
  const int fixed = esStart + (television ? 5 : 0) + 5;  // L without the descriptors
  const int maxD = kMaxPsiSectionLength - 1 - fixed;
  const int D = audioDescriptors ? std::clamp(audioDescriptorsLength, 0, maxD) : 0;
  const int L = fixed + D;

  SectionWriter w(section, kPMTBufferSize);
  w.fill(0xFF);
  w.putUInt8(0, 0x02);  // table_id: TS_program_map_section
  w.putUInt16(1, static_cast<uint16_t>(0xF000 | (L + 1)));
  w.putUInt16(3, info.programNumber);
  w.putUInt8(5, VersionByte(version));
  w.putUInt8(6, 0);
  w.putUInt8(7, 0);
  w.putUInt16(8, info.pcrPid & 0x1FFF);
  w.putUInt16(10, 0);  // program_info_length
  int pos = esStart;
  if (television) {
    w.putUInt8(pos, 0x02);  // MPEG-2 video
    w.putUInt16(pos + 1, info.videoPid & 0x1FFF);
    w.putUInt16(pos + 3, 0);
    pos += 5;
  }
  w.putUInt8(pos, info.audioStreamType);
  w.putUInt16(pos + 1, info.audioPid & 0x1FFF);
  w.putUInt16(pos + 3, static_cast<uint16_t>(D & 0x0FFF));
  pos += 5;
  w.putBytes(static_cast<size_t>(pos), audioDescriptors, static_cast<size_t>(D));
  CTSProcessRoutines::StoreCRC32(section, static_cast<size_t>(L + 4));
  return L + 4;
}
