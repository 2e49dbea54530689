// Reassembles the PSI/SI sections of one PID from its transport stream packets: pointer field,
// several sections per packet, sections spread over packets, stuffing. A continuity error or a
// packet without sync drops the section being collected. Sections are delivered whole (by their
// section_length, at most 4096 bytes), CRC unchecked: the receiver decides what a bad CRC means.
// Not thread-safe: one assembler per PID per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace qm::host {

class SectionAssembler {
 public:
  using Sink = std::function<void(const uint8_t* section, std::size_t length)>;
  explicit SectionAssembler(Sink sink) : sink_(std::move(sink)) {}

  void Push(const uint8_t* packet);  // one 188-byte packet of this PID
  void Reset();

 private:
  void Consume(const uint8_t* data, std::size_t length);

  Sink sink_;
  std::vector<uint8_t> buffer_;
  bool collecting_ = false;
  int lastContinuity_ = -1;
};

// CRC-32/MPEG-2 of the bytes given; a section with its CRC gives 0.
uint32_t Crc32Mpeg2(const uint8_t* data, std::size_t length);

// What a receiver's section filter checks before it hands a section on: a long-form section
// (section_syntax_indicator set) needs a CRC_32 over the whole section that holds; a short-form
// section carries no CRC and passes.
bool SectionCrcHolds(const uint8_t* section, std::size_t length);

}  // namespace qm::host
