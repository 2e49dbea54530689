#include "host/mtsim/section_assembler.h"

#include <array>

#include "host/mtsim/ts_packet.h"

namespace qm::host {
namespace {
constexpr std::size_t kMaxSection = 4096;

std::size_t SectionTotal(const std::vector<uint8_t>& b) {
  return 3 + (((b[1] & 0x0F) << 8) | b[2]);
}
}  // namespace

void SectionAssembler::Reset() {
  buffer_.clear();
  collecting_ = false;
  lastContinuity_ = -1;
}

void SectionAssembler::Push(const uint8_t* packet) {
  if (packet[0] != kTsSync) {
    Reset();
    return;
  }
  const auto offset = TsPayloadOffset(packet);
  if (!offset) return;
  const int cc = TsContinuity(packet);
  if (lastContinuity_ >= 0 && cc == lastContinuity_) return;  // duplicate packet
  if (lastContinuity_ >= 0 && cc != ((lastContinuity_ + 1) & 0x0F)) {
    buffer_.clear();
    collecting_ = false;
  }
  lastContinuity_ = cc;

  const uint8_t* payload = packet + *offset;
  std::size_t length = kTsPacketSize - *offset;
  if (TsPayloadUnitStart(packet)) {
    const std::size_t pointer = payload[0];
    if (1 + pointer > length) {
      buffer_.clear();
      collecting_ = false;
      return;
    }
    // The bytes before the pointed-to start finish the section in progress.
    if (collecting_) Consume(payload + 1, pointer);
    buffer_.clear();
    collecting_ = true;
    Consume(payload + 1 + pointer, length - 1 - pointer);
  } else if (collecting_) {
    Consume(payload, length);
  }
}

void SectionAssembler::Consume(const uint8_t* data, std::size_t length) {
  std::size_t pos = 0;
  while (pos < length && collecting_) {
    if (buffer_.empty() && data[pos] == 0xFF) {  // stuffing: nothing more in this packet
      collecting_ = false;
      return;
    }
    // Take what the header (3 bytes) or the known length asks for.
    std::size_t want =
        buffer_.size() < 3 ? 3 - buffer_.size() : SectionTotal(buffer_) - buffer_.size();
    const std::size_t take = std::min(want, length - pos);
    buffer_.insert(buffer_.end(), data + pos, data + pos + take);
    pos += take;
    if (buffer_.size() < 3) continue;
    const std::size_t total = SectionTotal(buffer_);
    if (total > kMaxSection) {
      buffer_.clear();
      collecting_ = false;
      return;
    }
    if (buffer_.size() == total) {
      sink_(buffer_.data(), buffer_.size());
      buffer_.clear();  // a further section may follow in the same payload
    }
  }
}

uint32_t Crc32Mpeg2(const uint8_t* data, std::size_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

bool SectionCrcHolds(const uint8_t* section, std::size_t length) {
  constexpr std::size_t kLongHeaderAndCrc = 12;  // 8 header bytes + CRC_32
  if (length < 3) return false;
  if ((section[1] & 0x80) == 0) return true;
  return length >= kLongHeaderAndCrc && Crc32Mpeg2(section, length) == 0;
}

}  // namespace qm::host
