// Interleaves the multiplex at a constant bit rate: one 188-byte slot after another, each
// given to (in this order) a PCR that is due, PSI/SI sections that are due, EIT within its
// bit-rate cap, the elementary-stream PES with the earliest decoding time that may be sent,
// or a null packet. PCR runs on each service's PCR PID (video, or audio for radio) at most
// 30 ms apart and equals the slot's time at the mux rate; PES time stamps are moved onto that
// clock (offset only) so that every PES is sent within kPreloadMs before it is decoded;
// continuity counters advance per PID for packets with payload only.
// Single-threaded; owns copies of the media it is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/muxgen/es_source.h"
#include "tools/muxgen/mux_description.h"
#include "tools/muxgen/si_builder.h"

namespace qm::muxgen {

constexpr uint16_t kPatPid = 0x00;
constexpr uint16_t kSdtPid = 0x11;
constexpr uint16_t kEitPid = 0x12;
constexpr uint16_t kTdtPid = 0x14;
constexpr uint16_t kNullPid = 0x1FFF;

constexpr uint32_t kPatPeriodMs = 100;
constexpr uint32_t kPmtPeriodMs = 100;
constexpr uint32_t kSdtPeriodMs = 1000;
constexpr uint32_t kNitPeriodMs = 2000;
constexpr uint32_t kTdtPeriodMs = 1000;
constexpr uint32_t kEitPresentFollowingPeriodMs = 1000;
constexpr int64_t kPcrPeriod27 = 30 * 27000;
constexpr int64_t kPreloadMs = 700;

struct MuxStats {
  uint64_t packets = 0;
  uint64_t null_packets = 0;
  uint64_t late_pes = 0;  // PES whose last byte left after its decoding time
  uint64_t eit_rounds = 0;
  int64_t max_pcr_gap_27 = 0;
};

// Builds the whole multiplex into *out. Fails when the mux rate cannot carry the services
// (a PES would arrive late) or a table cannot be generated.
bool BuildMultiplex(const MuxDescription& mux, const SiBuilder& si, std::vector<ServiceMedia> media,
                    std::vector<uint8_t>* out, MuxStats* stats, std::string* error);

}  // namespace qm::muxgen
