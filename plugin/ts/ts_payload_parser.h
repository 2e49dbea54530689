// CTSPayloadParser family: reassembles one payload unit (a PES packet, or one PSI/SI section)
// from consecutive 188-byte TS packets of one PID, following continuity counters and unit
// starts.
//   state 1 (waiting for a unit start) -> 2 (collecting) -> 0 (unit complete, terminal).
// A completed parser holds the unit at the start of its buffer (GetUnitLength bytes; the rest of
// the last packet's payload may follow) and accepts nothing more until Reset.
// Ownership: the parser owns its buffer (GetBufferSize bytes), allocated by Init and never per
// packet. Threads: one thread at a time; the owner serialises AddPacket against taking units.
// Errors are logged through CQMGELogWriter at level 1.
#pragma once

#include <cstdint>
#include <memory>

class CTSPayloadParser {
 public:
  enum State : int { kStateComplete = 0, kStateWaitingForStart = 1, kStateCollecting = 2 };

  CTSPayloadParser() = default;
  virtual ~CTSPayloadParser();
  CTSPayloadParser(const CTSPayloadParser&) = delete;
  CTSPayloadParser& operator=(const CTSPayloadParser&) = delete;

  // Total length of the unit whose header starts the buffer, 0 while the header is incomplete.
  virtual int GetUnitLength();
  // Capacity of the buffer in bytes.
  virtual int GetBufferSize();
  // Index in the 188-byte packet at which the unit's bytes begin, or -1 when it carries none.
  virtual int GetDataOffset(const uint8_t* packet);

  // Makes the parser ready: allocates the buffer (first call only), sets the PID, collected 0,
  // state 1. Returns 1, or 0 when GetBufferSize is 0.
  int Init(uint16_t pid);
  // Back to waiting for a unit start, keeping the buffer (for reuse without allocation).
  void Reset();

  // Offers one 188-byte packet. Returns 1 when it completed the unit (state becomes 0), else 0.
  int AddPacket(const uint8_t* packet);
  // 1 when GetUnitLength() > 0 and collected >= GetUnitLength(), else 0.
  int IsUnitComplete();

  int GetState() const { return state_; }
  int GetCollected() const { return collected_; }
  const uint8_t* GetBuffer() const { return buffer_.get(); }
  uint16_t GetPID() const { return pid_; }
  uint8_t GetLastContinuityCounter() const { return lastContinuityCounter_; }

 protected:
  int state_ = kStateWaitingForStart;
  int collected_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t lastContinuityCounter_ = 0;
  uint16_t pid_ = 0;
};

// PES packets: unit length 6 + PES_packet_length (a length of 0 counts as 6 bytes).
class CTSPESPayloadParser : public CTSPayloadParser {
 public:
  static constexpr int kBufferSize = 65912;  // 64 KiB plus two packets
  int GetUnitLength() override;
  int GetBufferSize() override;
  int GetDataOffset(const uint8_t* packet) override;
};

// PSI/SI sections: unit length 3 + section_length.
class CTSSectionPayloadParser : public CTSPayloadParser {
 public:
  static constexpr int kBufferSize = 8192;
  int GetUnitLength() override;
  int GetBufferSize() override;
  int GetDataOffset(const uint8_t* packet) override;
};
