// CTSPacketizer: cuts sections and PES packets into 188-byte TS packets.
// Both work in a caller-provided 188-byte packet buffer (the converter's work area for the path)
// and hand each finished packet to an ITSPacketReceiver; the buffer is reused for the next
// packet as soon as OnTSPacket returns. No allocation. The continuity counter (0..15) is the
// caller's, one per output PID: each packet uses the current value, then it advances.
// Threads: stateless; the caller serialises use of one buffer and one counter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/ts/ts_process_routines.h"

class ITSPacketReceiver {
 public:
  // One finished packet; valid only during the call.
  virtual void OnTSPacket(const uint8_t* packet) = 0;

 protected:
  ~ITSPacketReceiver() = default;
};

class CTSPacketizer {
 public:
  // Every PES packet that needs stuffing leaves at least this many bytes to the adaptation field
  // of its stuffed packet; the rest of the PES follows in the next packet.
  static constexpr int kMinStuffing = 16;
  static constexpr int kPCRAdaptationLength = 7;  // flags byte + 6-byte PCR

  // Section: first packet PUSI, pointer_field 0, payload from byte 4 + 1; later packets payload
  // from byte 4; the unused tail of the last packet is 0xFF. Returns the packets handed over.
  static int PacketizeSection(const uint8_t* section, size_t length, uint16_t& continuityCounter,
                              uint16_t pid, uint8_t (&packet)[kTSPacketSize],
                              ITSPacketReceiver& receiver);

  // PES: first packet PUSI; with pcr != -1 it carries an adaptation field with the PCR (base =
  // pcr / 300 mod 2^33, extension = pcr mod 300), and with discontinuity also the
  // discontinuity_indicator (the PCR does not follow on from the last one). The packet that
  // holds the end of the PES is filled up by adaptation-field stuffing. Returns the packets
  // handed over.
  static int PacketizePES(const uint8_t* pes, size_t length, uint16_t& continuityCounter,
                          uint16_t pid, int64_t pcr, uint8_t (&packet)[kTSPacketSize],
                          ITSPacketReceiver& receiver, bool discontinuity = false);

  // Writes the 6-byte PCR field (ISO/IEC 13818-1 layout, reserved bits 0).
  static void EncodePCR(int64_t pcr, uint8_t* out);
};
