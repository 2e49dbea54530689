#include "plugin/ts/ts_packetizer.h"

#include <cstring>

namespace {

constexpr uint8_t kPCRFlag = 0x10;
constexpr uint8_t kDiscontinuityIndicator = 0x80;

constexpr int kHeaderSize = 4;

void WriteHeader(uint8_t (&packet)[kTSPacketSize], uint16_t pid, bool unitStart,
                 uint16_t& continuityCounter) {
  std::memset(packet, 0xFF, kTSPacketSize);
  packet[0] = kTSSyncByte;
  packet[1] = static_cast<uint8_t>(((pid >> 8) & 0x1F) | (unitStart ? 0x40 : 0x00));
  packet[2] = static_cast<uint8_t>(pid & 0xFF);
  packet[3] = static_cast<uint8_t>(0x10 | (continuityCounter & 0x0F));
  continuityCounter = static_cast<uint16_t>((continuityCounter + 1) & 0x0F);
}

}  // namespace

void CTSPacketizer::EncodePCR(int64_t pcr, uint8_t* out) {
  const uint64_t base = static_cast<uint64_t>(pcr / 300) & ((uint64_t{1} << 33) - 1);
  const uint32_t ext = static_cast<uint32_t>(pcr % 300);
  out[0] = static_cast<uint8_t>(base >> 25);
  out[1] = static_cast<uint8_t>(base >> 17);
  out[2] = static_cast<uint8_t>(base >> 9);
  out[3] = static_cast<uint8_t>(base >> 1);
  out[4] = static_cast<uint8_t>(((base & 0x01) << 7) | ((ext >> 8) & 0x01));
  out[5] = static_cast<uint8_t>(ext & 0xFF);
}

int CTSPacketizer::PacketizeSection(const uint8_t* section, size_t length,
                                    uint16_t& continuityCounter, uint16_t pid,
                                    uint8_t (&packet)[kTSPacketSize], ITSPacketReceiver& receiver) {
  if (section == nullptr || length == 0) return 0;
  size_t sent = 0;
  int packets = 0;
  while (sent < length) {
    const bool first = sent == 0;
    WriteHeader(packet, pid, first, continuityCounter);
    size_t pos = kHeaderSize;
    if (first) packet[pos++] = 0;  // pointer_field
    const size_t room = kTSPacketSize - pos;
    const size_t n = length - sent < room ? length - sent : room;
    std::memcpy(packet + pos, section + sent, n);
    sent += n;
    receiver.OnTSPacket(packet);
    ++packets;
  }
  return packets;
}

int CTSPacketizer::PacketizePES(const uint8_t* pes, size_t length, uint16_t& continuityCounter,
                                uint16_t pid, int64_t pcr, uint8_t (&packet)[kTSPacketSize],
                                ITSPacketReceiver& receiver, bool discontinuity) {
  if (pes == nullptr || length == 0) return 0;
  size_t sent = 0;
  int packets = 0;
  while (sent < length) {
    const bool first = sent == 0;
    WriteHeader(packet, pid, first, continuityCounter);
    const bool withPcr = first && pcr != kNoTimestamp && pcr >= 0;
    size_t h = kHeaderSize;
    if (withPcr) {
      packet[3] |= 0x30;
      packet[4] = kPCRAdaptationLength;
      packet[5] = discontinuity ? kPCRFlag | kDiscontinuityIndicator : kPCRFlag;
      EncodePCR(pcr, packet + 6);
      h = 12;
    }
    const size_t room = kTSPacketSize - h;
    const size_t left = length - sent;
    size_t n = room;
    if (left < room) {
      // Last bytes: stuff the adaptation field so that the payload ends the packet, leaving the
      // adaptation field at least kMinStuffing bytes.
      n = left;
      if (room - n < kMinStuffing) n = room - kMinStuffing;
      packet[3] |= 0x30;
      if (withPcr) {
        packet[4] = static_cast<uint8_t>(kPCRAdaptationLength + (room - n));
      } else {
        packet[4] = static_cast<uint8_t>(183 - n);
        packet[5] = 0x00;  // no flags
      }
    }
    std::memcpy(packet + (kTSPacketSize - n), pes + sent, n);
    sent += n;
    receiver.OnTSPacket(packet);
    ++packets;
  }
  return packets;
}
