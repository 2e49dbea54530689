#include "host/mtsim/ps_muxer.h"

#include <algorithm>

#include "host/mtsim/ts_packet.h"

namespace qm::host {
namespace {

constexpr uint8_t kVideoId = 0xE0;
constexpr uint8_t kAudioId = 0xC0;
constexpr uint8_t kPrivate1 = 0xBD;
constexpr uint8_t kAc3SubStream = 0x80;
constexpr std::size_t kSubStreamHeader = 4;

// System header: rate bound, one audio and one video stream, buffer bounds as DVD uses.
constexpr uint8_t kSystemHeader[] = {
    0x00, 0x00, 0x01, 0xBB, 0x00, 0x0F,  // start code, header length 15
    0x80, 0xC4, 0xE1,                    // rate bound 25200, markers
    0x04,                                // audio bound 1, fixed 0, CSPS 0
    0xE1,                                // audio lock, video lock, marker, video bound 1
    0x7F,                                // no packet rate restriction, reserved
    0xE0, 0xE0, 0xE8,                    // video: scale 1024, 232 KB
    0xC0, 0xC0, 0x20,                    // MPEG audio: scale 128, 4 KB
    0xBD, 0xE0, 0x3A,                    // private stream 1: scale 1024, 58 KB
};

std::size_t CountAc3Frames(const uint8_t* p, std::size_t n, std::size_t& first) {
  std::size_t frames = 0;
  first = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (p[i] == 0x0B && p[i + 1] == 0x77) {
      if (frames == 0) first = i + 1;
      ++frames;
    }
  }
  return frames;
}

}  // namespace

void WritePackHeader(uint8_t* out, uint64_t scr27, uint32_t muxRate) {
  const uint64_t base = (scr27 / 300) % kTimestampWrap;
  const uint64_t ext = scr27 % 300;
  out[0] = 0x00;
  out[1] = 0x00;
  out[2] = 0x01;
  out[3] = 0xBA;
  out[4] = static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03));
  out[5] = static_cast<uint8_t>(base >> 20);
  out[6] = static_cast<uint8_t>((((base >> 12) & 0xF8)) | 0x04 | ((base >> 13) & 0x03));
  out[7] = static_cast<uint8_t>(base >> 5);
  out[8] = static_cast<uint8_t>(((base & 0x1F) << 3) | 0x04 | ((ext >> 7) & 0x03));
  out[9] = static_cast<uint8_t>(((ext & 0x7F) << 1) | 0x01);
  out[10] = static_cast<uint8_t>(muxRate >> 14);
  out[11] = static_cast<uint8_t>(muxRate >> 6);
  out[12] = static_cast<uint8_t>(((muxRate & 0x3F) << 2) | 0x03);
  out[13] = 0xF8;  // reserved, no stuffing
}

uint64_t ReadPackScr(const uint8_t* p) {
  const uint64_t base =
      (static_cast<uint64_t>((p[4] >> 3) & 0x07) << 30) |
      (static_cast<uint64_t>(p[4] & 0x03) << 28) | (static_cast<uint64_t>(p[5]) << 20) |
      (static_cast<uint64_t>((p[6] >> 3) & 0x1F) << 15) |
      (static_cast<uint64_t>(p[6] & 0x03) << 13) | (static_cast<uint64_t>(p[7]) << 5) | (p[8] >> 3);
  const uint64_t ext = (static_cast<uint64_t>(p[8] & 0x03) << 7) | (p[9] >> 1);
  return base * 300 + ext;
}

void PsMuxer::Reset() {
  systemHeaderSent_ = false;
  haveScr_ = false;
  nextScr_ = 0;
}

void PsMuxer::PushPes(PsStreamKind kind, const uint8_t* pes, std::size_t length, uint64_t scr27) {
  if (length < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[6] & 0xC0) != 0x80) return;
  const std::size_t headerData = pes[8];
  if (9 + headerData > length) return;
  const uint8_t ptsDts = pes[7] & 0xC0;
  // Keep only PTS and DTS of the optional fields.
  uint8_t optional[10];
  std::size_t optionalLength = 0;
  if (ptsDts & 0x80) {
    if (headerData < 5) return;
    std::copy(pes + 9, pes + 14, optional);
    optionalLength = 5;
    if (ptsDts == 0xC0) {
      if (headerData < 10) return;
      std::copy(pes + 14, pes + 19, optional + 5);
      optionalLength = 10;
    }
  }
  const uint8_t* payload = pes + 9 + headerData;
  std::size_t remaining = length - 9 - headerData;
  // A bounded TS PES may carry trailing bytes beyond its length: keep to the declared length.
  const std::size_t declared = (static_cast<std::size_t>(pes[4]) << 8) | pes[5];
  if (declared != 0 && 6 + declared < length) remaining = 6 + declared - 9 - headerData;

  if (!haveScr_ || scr27 > nextScr_) nextScr_ = scr27;
  haveScr_ = true;

  const bool ac3 = kind == PsStreamKind::kAc3Audio;
  const uint8_t id = kind == PsStreamKind::kVideo ? kVideoId : ac3 ? kPrivate1 : kAudioId;
  bool first = true;
  while (remaining > 0 || first) {
    const std::size_t header = 9 + (first ? optionalLength : 0) + (ac3 ? kSubStreamHeader : 0);
    const std::size_t chunk = std::min(remaining, kMaxPesPacket - header);
    EmitPack(id, first ? optional : nullptr, first ? optionalLength : 0, payload, chunk, ac3);
    payload += chunk;
    remaining -= chunk;
    first = false;
  }
}

void PsMuxer::EmitPack(uint8_t streamId, const uint8_t* optional, std::size_t optionalLength,
                       const uint8_t* payload, std::size_t payloadLength, bool ac3) {
  const std::size_t pesLength = 9 + optionalLength + (ac3 ? kSubStreamHeader : 0) + payloadLength;
  const std::size_t system = systemHeaderSent_ ? 0 : sizeof kSystemHeader;
  pack_.resize(kPackHeaderSize + system + pesLength);
  uint8_t* o = pack_.data();
  WritePackHeader(o, nextScr_, kMuxRate);
  o += kPackHeaderSize;
  if (system) {
    std::copy(kSystemHeader, kSystemHeader + system, o);
    o += system;
    systemHeaderSent_ = true;
  }
  const std::size_t field = pesLength - 6;
  o[0] = 0x00;
  o[1] = 0x00;
  o[2] = 0x01;
  o[3] = streamId;
  o[4] = static_cast<uint8_t>(field >> 8);
  o[5] = static_cast<uint8_t>(field & 0xFF);
  o[6] = 0x81;  // marker bits, original
  o[7] = optionalLength == 10 ? 0xC0 : optionalLength == 5 ? 0x80 : 0x00;
  o[8] = static_cast<uint8_t>(optionalLength);
  o += 9;
  if (optionalLength) {
    std::copy(optional, optional + optionalLength, o);
    o += optionalLength;
  }
  if (ac3) {
    std::size_t firstUnit = 0;
    const std::size_t frames = CountAc3Frames(payload, payloadLength, firstUnit);
    o[0] = kAc3SubStream;
    o[1] = static_cast<uint8_t>(std::min<std::size_t>(frames, 255));
    o[2] = static_cast<uint8_t>(firstUnit >> 8);
    o[3] = static_cast<uint8_t>(firstUnit & 0xFF);
    o += kSubStreamHeader;
  }
  std::copy(payload, payload + payloadLength, o);
  sink_(pack_.data(), pack_.size());
  // The next pack leaves after this one has been sent at the mux rate.
  nextScr_ += static_cast<uint64_t>(pack_.size()) * 27000000ULL / (kMuxRate * 50ULL);
}

}  // namespace qm::host
