// CTSTableBuilder: the PAT, NIT, SDT and PMT of the converter's one-service output multiplex.
// Every builder fills its caller's buffer (no allocation), writes the table byte for byte and
// stores the MPEG-2 CRC-32 last. Version byte: 0xC1 | ((version % 32) << 1).
// PAT, NIT and SDT come as one complete 188-byte TS packet (PUSI set, pointer_field 0, the
// rest 0xFF) and advance their continuity counter (0..15) once per call; the PMT comes as a
// section for the section packetizer.
// The SDT always fits its packet: when the two names together exceed 158 bytes, the longer one
// (or both, to 79 bytes each) is shortened on UCS-2 character boundaries, never splitting a
// surrogate pair. A name length is kept within its area and ends at the name's terminator.
// TuningParams codes outside their documented ranges are masked to their descriptor field's
// width, so they never spill into a neighbouring field.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/core/stream_info.h"
#include "plugin/ts/ts_process_routines.h"
#include "quillmarsh/tuning_params.h"

class CTSTableBuilder {
 public:
  static constexpr char kNetworkName[] = "Quillmarsh Network";
  static constexpr int kPMTBufferSize = 2048;
  static constexpr int kSDTNameBudget = 158;  // 188 - 30: provider + service name bytes

  // One TS packet on PID 0x0000.
  static void BuildPAT(const StreamInfo& info, int version, uint16_t& continuityCounter,
                       uint8_t (&packet)[kTSPacketSize]);
  // One TS packet on PID 0x0010.
  static void BuildNIT(const StreamInfo& info, const TuningParams& tuning, int version,
                       uint16_t& continuityCounter, uint8_t (&packet)[kTSPacketSize]);
  // One TS packet on PID 0x0011.
  static void BuildSDT(const StreamInfo& info, int version, uint16_t& continuityCounter,
                       uint8_t (&packet)[kTSPacketSize]);
  // The PMT section in a 2,048-byte buffer (filled with 0xFF first); returns its total length
  // (section_length + 3). Descriptor bytes beyond what the buffer can hold are left out.
  static int BuildPMT(const StreamInfo& info, const uint8_t* audioDescriptors,
                      int audioDescriptorsLength, int version, uint8_t (&section)[kPMTBufferSize]);

  // The seven bytes of the terrestrial delivery system descriptor after tag and length.
  static void EncodeTerrestrialDelivery(const TuningParams& tuning, uint8_t (&out)[7]);
  // Lengths (P, S) the SDT uses for the two names of info.
  static void FitSDTNames(const StreamInfo& info, int& providerLength, int& serviceLength);

  static uint8_t VersionByte(int version) {
    return static_cast<uint8_t>(0xC1 | ((static_cast<unsigned>(version) % 32) << 1));
  }
};
