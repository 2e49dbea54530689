// CTSProcessRoutines: stateless routines on raw 188-byte TS packets, PES headers and MPEG-2
// program stream pack headers. Time stamps are signed 64-bit values in 27 MHz units; -1 means
// "none". All multi-byte fields are big-endian (ISO/IEC 13818-1).
// Threads: every routine may be called from any thread. The only state is the CRC table, built
// exactly once (std::call_once) on first use.
// Bounds: a packet argument is always 188 bytes. Header arguments come with their size; a header
// that does not lie wholly within it yields -1. No routine reads outside the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr int kTSPacketSize = 188;
inline constexpr uint8_t kTSSyncByte = 0x47;
inline constexpr uint16_t kPidPAT = 0x0000;
inline constexpr uint16_t kPidNIT = 0x0010;
inline constexpr uint16_t kPidSDT = 0x0011;
inline constexpr uint16_t kPidEIT = 0x0012;
inline constexpr uint16_t kPidNull = 0x1FFF;
inline constexpr int64_t kNoTimestamp = -1;
inline constexpr int64_t kSystemClockPerPts = 300;  // 27 MHz ticks per 90 kHz tick
inline constexpr int kPESHeaderWithPtsSize = 14;    // PES fixed header + 5-byte PTS
inline constexpr int kPackHeaderScrSize = 10;       // pack start code + SCR bytes

class CTSProcessRoutines {
 public:
  // Header fields of a 188-byte packet.
  static bool GetTEI(const uint8_t* packet) { return (packet[1] & 0x80) != 0; }
  static bool GetPUSI(const uint8_t* packet) { return (packet[1] & 0x40) != 0; }
  static uint16_t GetPID(const uint8_t* packet) {
    return static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
  }
  static int GetAdaptationFieldControl(const uint8_t* packet) { return (packet[3] >> 4) & 0x03; }
  static uint8_t GetContinuityCounter(const uint8_t* packet) { return packet[3] & 0x0F; }

  // Index of the first payload byte: 4 (payload only), 5 + adaptation_field_length (adaptation
  // field and payload), -1 when the packet has no payload, or when the adaptation field length
  // would put the payload past the packet's end. 188 means an empty payload.
  static int GetPayloadOffset(const uint8_t* packet);

  // As GetPayloadOffset; when PUSI is set, skips the pointer_field and the bytes it names too.
  // -1 without payload (logs "CTSProcessRoutines::GetSectionDataOffset. Warning. Only
  // adaptation field is present in the payload.") and, silently, when the pointer field points
  // past the packet's end.
  static int GetSectionDataOffset(const uint8_t* packet);

  // PTS x 300 of a PES header (start code 00 00 01, PTS flag set), else -1. Needs 14 bytes.
  static int64_t GetPESTimestamp(std::span<const uint8_t> pesHeader);

  // PTS x 300 of the PES packet that begins in this packet (PUSI set, payload present), else
  // -1; also -1 when the PES header's first 14 bytes do not lie within the packet.
  static int64_t GetPacketTimestamp(const uint8_t* packet);

  // SCR (base x 300 + extension) of an MPEG-2 pack header starting at 00 00 01 BA; needs 10
  // bytes, else -1. Markers are not checked.
  static int64_t GetPackSCR(std::span<const uint8_t> packHeader);

  // MPEG-2 CRC-32 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, MSB first, no reflection, no
  // final inversion). Over a whole section including its stored CRC the result is 0.
  static uint32_t CalculateCRC32(const uint8_t* bytes, size_t count);

  // Overwrites the identifiers of an EIT-style section (bytes 3-4 service_id, 8-9
  // transport_stream_id, 10-11 original_network_id; a 0 argument leaves that field alone) and
  // renews the CRC over the first length - 4 bytes into the last four. Returns 1. A section
  // shorter than 16 bytes cannot hold these fields and a CRC: it is left untouched and 0 is
  // returned.
  static int RestampSection(uint8_t* section, int length, uint16_t serviceId,
                            uint16_t transportStreamId, uint16_t originalNetworkId);

  // Writes the CRC of the first length - 4 bytes into the last four (no-op when length < 4).
  static void StoreCRC32(uint8_t* section, size_t length);
};
