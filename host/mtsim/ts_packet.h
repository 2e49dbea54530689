// Reading and rewriting the fields of one 188-byte transport stream packet that the stand-in
// host needs: PID, flags, payload position, PCR and PES time stamps. Every accessor checks its
// bounds against the packet; a malformed adaptation field gives "no payload".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qm::host {

inline constexpr std::size_t kTsPacketSize = 188;
inline constexpr uint8_t kTsSync = 0x47;
inline constexpr uint16_t kNullPid = 0x1FFF;

inline uint16_t TsPid(const uint8_t* p) {
  return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
}
inline bool TsPayloadUnitStart(const uint8_t* p) { return (p[1] & 0x40) != 0; }
inline bool TsHasAdaptation(const uint8_t* p) { return (p[3] & 0x20) != 0; }
inline bool TsHasPayload(const uint8_t* p) { return (p[3] & 0x10) != 0; }
inline uint8_t TsContinuity(const uint8_t* p) { return p[3] & 0x0F; }
inline void TsSetContinuity(uint8_t* p, uint8_t cc) {
  p[3] = static_cast<uint8_t>((p[3] & 0xF0) | (cc & 0x0F));
}

// Offset of the payload in the packet, or nullopt when there is none (or it is malformed).
std::optional<std::size_t> TsPayloadOffset(const uint8_t* p);

// PCR of the adaptation field in 27 MHz units, if present.
std::optional<uint64_t> TsReadPcr(const uint8_t* p);
// Adds delta (27 MHz units, modulo 2^33 * 300) to the PCR, if present.
void TsShiftPcr(uint8_t* p, uint64_t delta27);

// PES time stamps (90 kHz, 33 bits) at the 5 bytes given.
uint64_t ReadTimestamp(const uint8_t* b);
void WriteTimestamp(uint8_t* b, uint8_t prefix, uint64_t ts90);

// PTS/DTS of a PES header starting at pes (length bytes available).
struct PesTimes {
  std::optional<uint64_t> pts;
  std::optional<uint64_t> dts;
};
PesTimes ReadPesTimes(const uint8_t* pes, std::size_t length);
// Adds delta (90 kHz) to the PTS/DTS of a PES header held entirely in the bytes given.
void ShiftPesTimes(uint8_t* pes, std::size_t length, uint64_t delta90);

inline constexpr uint64_t kTimestampWrap = 1ULL << 33;

}  // namespace qm::host
