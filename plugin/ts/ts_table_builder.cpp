#include "plugin/ts/ts_table_builder.h"

#include <algorithm>
#include <cstring>

#include "plugin/ts/section_buffer.h"

namespace {

constexpr int kSectionStart = 5;  // header (4) + pointer_field (1)
constexpr size_t kCRCSize = 4;
constexpr int kNetworkNameLength = sizeof(CTSTableBuilder::kNetworkName) - 1;
constexpr int kMaxPsiSectionLength = 1021;  // section_length limit of PAT/PMT sections

// Header, pointer_field and 0xFF fill shared by the single-packet tables; the cursor is left at
// the section's first byte.
SectionWriter BeginTablePacket(uint8_t (&packet)[kTSPacketSize], uint16_t pid,
                               uint16_t& continuityCounter) {
  SectionWriter w(packet, kTSPacketSize);
  w.fill(0xFF);
  w.appendUInt8(kTSSyncByte);
  w.appendUInt8(static_cast<uint8_t>(0x40 | ((pid >> 8) & 0x1F)));
  w.appendUInt8(static_cast<uint8_t>(pid & 0xFF));
  w.appendUInt8(static_cast<uint8_t>(0x10 | (continuityCounter & 0x0F)));
  continuityCounter = static_cast<uint16_t>((continuityCounter + 1) & 0x0F);
  w.appendUInt8(0);  // pointer_field
  return w;
}

// table_id and section_length (with its reserved bits) of a section that begins at the cursor.
SectionWriter::Length BeginSection(SectionWriter& w, uint8_t tableId) {
  w.appendUInt8(tableId);
  return w.OpenLength(12, 0xF000);
}

// Closes the section that begins at `start` in `base`: section_length counts the CRC, which is
// appended last.
void EndSection(SectionWriter& w, const SectionWriter::Length& sectionLength, const uint8_t* base,
                size_t start) {
  w.CloseLength(sectionLength, kCRCSize);
  w.appendUInt32(CTSProcessRoutines::CalculateCRC32(base + start, w.position() - start));
}

// The common header after section_length: the table's id extension, version, section numbers.
void AppendSectionHeader(SectionWriter& w, uint16_t idExtension, int version) {
  w.appendUInt16(idExtension);
  w.appendUInt8(CTSTableBuilder::VersionByte(version));
  w.appendUInt8(0);  // section_number
  w.appendUInt8(0);  // last_section_number
}

bool IsUcs2(const uint8_t* area, int length) {
  return length >= 1 && area[0] == StreamInfo::kUcs2TableByte;
}

// The used length of a name area: its length field, but never past the area nor past the
// name's terminator (a 16-bit zero after whole UCS-2 characters, else a zero byte), so a length
// field that is too large does not pull the terminator and whatever follows into the name. A
// name that fits is taken whole, also a UCS-2 name of even length.
int UsedNameLength(const uint8_t* area, int32_t length) {
  const int n = std::clamp<int32_t>(length, 0, StreamInfo::kNameAreaSize);
  if (IsUcs2(area, n)) {
    // The terminator may start inside the length and end just past it.
    for (int i = 1; i < n && i + 1 < StreamInfo::kNameAreaSize; i += 2) {
      if (area[i] == 0 && area[i + 1] == 0) return i;
    }
    return n;
  }
  for (int i = 0; i < n; ++i) {
    if (area[i] == 0) return i;
  }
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
  const SectionWriter::Length section = BeginSection(w, 0x00);  // program_association_section
  AppendSectionHeader(w, info.transportStreamId, version);
  w.appendUInt16(info.programNumber);
  w.appendUInt16(static_cast<uint16_t>(0xE000 | (info.pmtPid & 0x1FFF)));
  EndSection(w, section, packet, kSectionStart);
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
  SectionWriter w = BeginTablePacket(packet, kPidNIT, continuityCounter);
  // network_information_section, actual network
  const SectionWriter::Length section = BeginSection(w, 0x40);
  AppendSectionHeader(w, info.networkId, version);
  const SectionWriter::Length networkDescriptors = w.OpenLength(12, 0xF000);
  w.appendUInt8(0x40);  // network_name_descriptor
  const SectionWriter::Length name = w.OpenLength(8);
  w.appendBytes(reinterpret_cast<const uint8_t*>(kNetworkName), kNetworkNameLength);
  w.CloseLength(name);
  w.CloseLength(networkDescriptors);

  const SectionWriter::Length transportStreamLoop = w.OpenLength(12, 0xF000);
  w.appendUInt16(info.transportStreamId);
  w.appendUInt16(info.networkId);  // original_network_id
  const SectionWriter::Length transportDescriptors = w.OpenLength(12, 0xF000);
  w.appendUInt8(0x41);  // service_list_descriptor
  const SectionWriter::Length serviceList = w.OpenLength(8);
  w.appendUInt16(info.programNumber);
  w.appendUInt8(static_cast<uint8_t>(info.programType & 0xFF));
  w.CloseLength(serviceList);
  w.appendUInt8(0x5A);  // terrestrial_delivery_system_descriptor
  const SectionWriter::Length delivery = w.OpenLength(8);
  uint8_t fields[7];
  EncodeTerrestrialDelivery(tuning, fields);
  w.appendBytes(fields, sizeof(fields));
  w.appendUInt32(0xFFFFFFFFu);  // reserved_future_use
  w.CloseLength(delivery);
  w.CloseLength(transportDescriptors);
  w.CloseLength(transportStreamLoop);
  EndSection(w, section, packet, kSectionStart);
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
  // service_description_section, actual transport stream
  const SectionWriter::Length section = BeginSection(w, 0x42);
  AppendSectionHeader(w, info.transportStreamId, version);
  w.appendUInt16(info.networkId);  // original_network_id
  w.appendUInt8(0xFF);             // reserved_future_use
  w.appendUInt16(info.programNumber);
  w.appendUInt8(0x03);  // EIT_schedule_flag, EIT_present_following_flag
  const SectionWriter::Length descriptors = w.OpenLength(12);  // running 0, free_CA 0
  w.appendUInt8(0x48);                                         // service_descriptor
  const SectionWriter::Length service = w.OpenLength(8);
  w.appendUInt8(static_cast<uint8_t>(info.programType & 0xFF));
  w.appendUInt8(static_cast<uint8_t>(P));
  w.appendBytes(info.providerName, static_cast<size_t>(P));
  w.appendUInt8(static_cast<uint8_t>(S));
  w.appendBytes(info.serviceName, static_cast<size_t>(S));
  w.CloseLength(service);
  w.CloseLength(descriptors);
  EndSection(w, section, packet, kSectionStart);
}

int CTSTableBuilder::BuildPMT(const StreamInfo& info, const uint8_t* audioDescriptors,
                              int audioDescriptorsLength, int version,
                              uint8_t (&section)[kPMTBufferSize]) {
  const bool television = info.programType == StreamInfo::kProgramTypeTelevision;
  // Everything but the audio descriptors: header and CRC, one or two elementary stream entries.
  const int fixed = 16 + (television ? 5 : 0) + 5;
  const int D = audioDescriptors
                    ? std::clamp(audioDescriptorsLength, 0, kMaxPsiSectionLength + 3 - fixed)
                    : 0;

  SectionWriter w(section, kPMTBufferSize);
  w.fill(0xFF);
  const SectionWriter::Length length = BeginSection(w, 0x02);  // TS_program_map_section
  AppendSectionHeader(w, info.programNumber, version);
  w.appendUInt16(info.pcrPid & 0x1FFF);
  const SectionWriter::Length programInfo = w.OpenLength(12);
  w.CloseLength(programInfo);
  if (television) {
    w.appendUInt8(0x02);  // MPEG-2 video
    w.appendUInt16(info.videoPid & 0x1FFF);
    const SectionWriter::Length videoInfo = w.OpenLength(12);
    w.CloseLength(videoInfo);
  }
  w.appendUInt8(info.audioStreamType);
  w.appendUInt16(info.audioPid & 0x1FFF);
  const SectionWriter::Length audioInfo = w.OpenLength(12);
  w.appendBytes(audioDescriptors, static_cast<size_t>(D));
  w.CloseLength(audioInfo);
  EndSection(w, length, section, 0);
  return static_cast<int>(w.position());
}
