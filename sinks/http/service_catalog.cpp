#include "sinks/http/service_catalog.h"

#include "sinks/http/client_streams.h"

namespace qm::http_sink {
namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr int kPatPid = 0x0000;
constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr uint8_t kAc3DescriptorTag = 0x6A;
constexpr size_t kSectionHeaderBytes = 3;  // table_id, section_length
constexpr size_t kCrcBytes = 4;
constexpr size_t kPatProgramsOffset = 8;       // after the header and the 5 bytes that follow
constexpr size_t kPatEntryBytes = 4;           // program_number, PID
constexpr size_t kPmtStreamsOffset = 12;       // after program_info_length (none is written)
constexpr size_t kPmtStreamEntryBytes = 5;     // stream_type, PID, ES_info_length
constexpr uint8_t kSequenceHeaderCode = 0xB3;  // MPEG-2 video sequence header
constexpr size_t kSequenceSizeBytes = 3;       // horizontal and vertical size, 12 bits each
constexpr int kHdLines = 720;
static_assert(kPatProgramsOffset + kPatEntryBytes + kCrcBytes <= kTsPacketBytes);

}  // namespace

std::string VideoCodecOf(uint8_t streamType) {
  switch (streamType) {
    case 0x01:
    case 0x02:
      return "MPEG2";
    case 0x1B:
      return "H264";
    case 0x24:
      return "HEVC";
    default:
      return "";
  }
}

std::string AudioCodecOf(uint8_t streamType, bool ac3Descriptor) {
  switch (streamType) {
    case 0x03:
    case 0x04:
      return "MPEG";
    case 0x0F:
    case 0x11:
      return "AAC";
    case 0x81:
      return "AC3";
    case 0x87:
      return "EAC3";
    case 0x06:
      return ac3Descriptor ? "AC3" : "";
    default:
      return "";
  }
}

void ServiceCatalog::Observe(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t at = 0; at + kTsPacketBytes <= length; at += kTsPacketBytes) {
    ObservePacket(data + at);
  }
}

ServiceTraits ServiceCatalog::Of(int32_t frequency) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = byTransportStreamId_.find(TransportStreamIdOf(frequency));
  return found == byTransportStreamId_.end() ? ServiceTraits{} : found->second;
}

void ServiceCatalog::ObservePacket(const uint8_t* p) {
  if (p[0] != kSyncByte) return;
  const int pid = ((p[1] & 0x1F) << 8) | p[2];
  const bool unitStart = (p[1] & 0x40) != 0;
  const int adaptation = (p[3] >> 4) & 0x3;
  if ((adaptation & 0x1) == 0) return;  // no payload
  size_t offset = 4;
  if (adaptation == 0x3) offset += 1 + p[4];
  if (offset >= kTsPacketBytes) return;
  if (pid == videoPid_) {
    // A sequence header follows the PES header of a picture that starts a GOP; once one was
    // read, the multiplex's video is not searched again.
    if (unitStart && !videoSized_) ReadVideo(p + offset, kTsPacketBytes - offset);
    return;
  }
  if (!unitStart || (pid != kPatPid && pid != pmtPid_)) return;
  offset += 1 + p[offset];  // pointer field
  if (offset + kSectionHeaderBytes > kTsPacketBytes) return;
  const size_t sectionLength = ((p[offset + 1] & 0x0F) << 8) | p[offset + 2];
  const size_t total = kSectionHeaderBytes + sectionLength;
  if (offset + total > kTsPacketBytes) return;  // longer than a packet: not read
  if (pid == kPatPid && p[offset] == kPatTableId) {
    ReadPat(p + offset, total);
  } else if (pid == pmtPid_ && p[offset] == kPmtTableId) {
    ReadPmt(p + offset, total);
  }
}

void ServiceCatalog::ReadPat(const uint8_t* s, size_t length) {
  if (length < kPatProgramsOffset + kCrcBytes) return;
  const int id = (s[3] << 8) | s[4];
  if (id != transportStreamId_) {
    transportStreamId_ = id;
    videoPid_ = -1;
    videoSized_ = false;
  }
  pmtPid_ = -1;
  for (size_t at = kPatProgramsOffset; at + kPatEntryBytes + kCrcBytes <= length;
       at += kPatEntryBytes) {
    const int program = (s[at] << 8) | s[at + 1];
    if (program == 0) continue;  // the network PID
    pmtPid_ = ((s[at + 2] & 0x1F) << 8) | s[at + 3];
    return;
  }
}

void ServiceCatalog::ReadPmt(const uint8_t* s, size_t length) {
  if (transportStreamId_ < 0 || length < kPmtStreamsOffset + kCrcBytes) return;
  const size_t programInfo = ((s[10] & 0x0F) << 8) | s[11];
  ServiceTraits& traits = byTransportStreamId_[static_cast<uint16_t>(transportStreamId_)];
  const bool wasHd = traits.hd;
  traits = ServiceTraits{};
  traits.known = true;
  videoPid_ = -1;
  for (size_t at = kPmtStreamsOffset + programInfo;
       at + kPmtStreamEntryBytes + kCrcBytes <= length;) {
    const uint8_t type = s[at];
    const int pid = ((s[at + 1] & 0x1F) << 8) | s[at + 2];
    const size_t infoLength = ((s[at + 3] & 0x0F) << 8) | s[at + 4];
    const size_t info = at + kPmtStreamEntryBytes;
    if (info + infoLength + kCrcBytes > length) break;
    bool ac3 = false;
    for (size_t d = info; d + 2 <= info + infoLength; d += 2 + s[d + 1]) {
      if (s[d] == kAc3DescriptorTag) ac3 = true;
    }
    if (const std::string video = VideoCodecOf(type); !video.empty() && videoPid_ < 0) {
      traits.videoCodec = video;
      videoPid_ = pid;
      traits.hd = wasHd;  // the same service keeps what its video showed
    } else if (const std::string audio = AudioCodecOf(type, ac3);
               !audio.empty() && traits.audioCodec.empty()) {
      traits.audioCodec = audio;
    }
    at = info + infoLength;
  }
  traits.radio = videoPid_ < 0;
}

void ServiceCatalog::ReadVideo(const uint8_t* payload, size_t length) {
  if (transportStreamId_ < 0) return;
  for (size_t i = 0; i + 4 + kSequenceSizeBytes <= length; ++i) {
    if (payload[i] != 0 || payload[i + 1] != 0 || payload[i + 2] != 1 ||
        payload[i + 3] != kSequenceHeaderCode) {
      continue;
    }
    const uint8_t* size = payload + i + 4;
    const int lines = ((size[1] & 0x0F) << 8) | size[2];
    byTransportStreamId_[static_cast<uint16_t>(transportStreamId_)].hd = lines >= kHdLines;
    videoSized_ = true;
    return;
  }
}

}  // namespace qm::http_sink
