// CQMTSRadioPacer: the converter's radio timing. Transport stream packets of the audio PID are
// reassembled into PES packets and queued; a 100 ms tick sends the queue on a clock derived from
// their PTS (running half a second behind it), the PCR on its first PES or, when the queue is
// empty, on a packet of its own, and pads the tick's output to a floor of 13,107 bytes with
// null packets. A PTS that keeps deviating from the running clock (six PES
// starts in a row) restarts the clock at the latest PTS; the first PCR after that restart is
// marked as a discontinuity.
//
// Threads: AddPacket comes from the hub's TS delivery thread, Tick from the converter's timer (or
// a test), Start/Stop from the converter's owner. Everything here is guarded by the pacer's own
// lock; Tick calls its Output with that lock held, so the Output's own lock (the converter's
// output lock) always comes second.
// Memory: completed PES parsers are recycled through a pool, and at most kMaxQueuedPES wait for
// a tick, so memory stays bounded whatever the input does.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync/sync.h"
#include "plugin/ts/ts_payload_parser.h"

class CQMTSRadioPacer {
 public:
  static constexpr int64_t kPcrInterval = 2'700'000;  // one 100 ms tick at 27 MHz
  static constexpr int64_t kClockLead = 13'500'000;   // the clock runs 0.5 s behind the PTS
  static constexpr int64_t kDriftUnit = 1'000'000;
  static constexpr int64_t kDriftLimit = 150;     // in kDriftUnit: about 5.56 s
  static constexpr int32_t kDriftCountLimit = 5;  // resync on the 6th deviation in a row
  // The clock is PTS-based and counts modulo the PCR's own range (2^33 ticks of 90 kHz, in
  // 27 MHz units), so it neither goes negative nor drifts apart from the PTS at their wrap.
  static constexpr int64_t kClockModulus = (int64_t{1} << 33) * 300;
  static constexpr int32_t kMaxQueuedPES = 64;  // completed PES waiting for a tick
  static constexpr int64_t kBytesPerSecond = 131072;

  // Where a tick's output goes (the converter). Called with the pacer's lock held.
  class Output {
   public:
    // The tables, when they are due at this clock.
    virtual void EmitTablesIfDue(int64_t clock) = 0;
    // One audio PES; pcr is -1 or the clock to send on its first packet, discontinuity whether
    // that PCR follows a restart of the clock.
    virtual void SendAudioPES(const uint8_t* pes, int32_t length, int64_t pcr,
                              bool discontinuity) = 0;
    // A packet of its own carrying only the PCR, for a tick without PES (so that PCRs stay
    // 100 ms apart whatever the audio's PES spacing).
    virtual void SendPcrOnly(int64_t pcr, bool discontinuity) = 0;
    // Null packets so that the tick sent at least targetBytes; then starts the next tick's count.
    virtual void PadTick(int64_t targetBytes) = 0;

   protected:
    ~Output() = default;
  };

  CQMTSRadioPacer();
  CQMTSRadioPacer(const CQMTSRadioPacer&) = delete;
  CQMTSRadioPacer& operator=(const CQMTSRadioPacer&) = delete;

  // Clears the clocks and counters.
  void Reset();
  // Starts collecting the PES packets of audioPid.
  void Start(uint16_t audioPid);
  // Drops the parsers and the queue; AddPacket and Tick do nothing until the next Start.
  void Stop();

  // One 188-byte packet of the audio PID.
  void AddPacket(const uint8_t* packet);
  // One tick of periodMs: the queued PES on the current clock, then the padding.
  void Tick(Output& output, int32_t periodMs);

  int32_t GetTickCounter();

 private:
  std::unique_ptr<CTSPESPayloadParser> TakeFreshParser();
  void FollowTimestamp(int64_t timestamp);

  qm::platform::CriticalSection lock_;  // guards everything below
  uint16_t audioPid_ = 0;
  std::unique_ptr<CTSPESPayloadParser> currentParser_;
  std::vector<std::unique_ptr<CTSPESPayloadParser>> completed_;
  std::vector<std::unique_ptr<CTSPESPayloadParser>> parserPool_;
  bool queueOverflowLogged_ = false;
  int64_t baseClock_ = -1;
  int64_t runningClock_ = -1;
  int32_t driftCounter_ = 0;
  int32_t tickCounter_ = 0;
  bool clockRestarted_ = false;  // the next PCR is sent with the discontinuity_indicator
};
