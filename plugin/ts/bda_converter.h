// CQMTSBDAConverter: turns the tuned channel into a self-contained one-service MPEG-2 transport
// stream that presents itself as one DVB-T multiplex, handed to the output one packet at a time.
//   television (program type 1): program stream from the hub's PS subscription, split into PES
//     packets and re-packetized on the channel's audio and video PIDs, timed by the pack SCR.
//   radio (program type 2): raw TS from the hub; the audio PID's PES packets are reassembled,
//     queued and sent by a 100 ms tick on a clock derived from their PTS, with null packets
//     making up a floor of 13,107 bytes per tick.
// Both modes send PAT, NIT, SDT and PMT at least every 200 ms of stream time, a PCR on the PCR PID
// at most every 100 ms, and forward the current service's EIT sections re-stamped to the output
// multiplex (other services' sections are dropped).
//
// The converter knows nothing of where its input comes from: ProcessPS, ProcessTS and ProcessEIT
// take buffers from whoever pushes them (CQMTSConverterHubInput subscribes them to the filter hub
// between Start and Stop); the radio timing is CQMTSRadioPacer's.
//
// Threads: Init/Start/Stop/Term come from the owner (the stream handler, under its lock);
// ProcessPS, ProcessTS and the EIT callback come from hub delivery threads; the tick from the
// multimedia timer thread. Locks, always in this order: the radio pacer's lock, then the output
// lock (every call on the output and the byte counters). Stop returns only when no callback is in
// flight: the timer is killed synchronously and the hub input waits for deliveries in progress.
// Memory: every packet and section buffer is preallocated; the radio pacer bounds its queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync/sync.h"
#include "plugin/ts/converter_hub_input.h"
#include "plugin/ts/processor_base.h"
#include "plugin/ts/radio_pacer.h"
#include "plugin/ts/ts_packetizer.h"
#include "plugin/ts/ts_payload_parser.h"
#include "plugin/ts/ts_table_builder.h"

class CQMTSBDAConverter : public CQMTSProcessorBase,
                          private ITSPacketReceiver,
                          private CQMTSRadioPacer::Output {
 public:
  static constexpr int32_t kTimerPeriodMs = 100;
  // A PCR is due once the pack clock is 40 ms past the last PCR. A video PES carries it; a pack
  // that holds no video PES sends it on an adaptation-field-only packet of the video PID, with
  // the pack's SCR. A pack that comes more than 100 ms after the last PCR (packs bunched, then
  // a silence) is preceded by a PCR-only packet at the end of the pack before it, kept 40 to
  // 100 ms after the last PCR. With packs at least every 100 ms, PCRs are then 40 to 100 ms
  // apart however far apart the video PES are, and 40 ms apart with one PES per 25 Hz frame.
  static constexpr int64_t kPcrInterval = 1'080'000;     // 40 ms at 27 MHz
  static constexpr int64_t kPcrMaxInterval = 2'700'000;  // 100 ms at 27 MHz
  static constexpr int64_t kTableInterval = 5'400'000;   // 200 ms at 27 MHz
  static constexpr int32_t kMaxQueuedPES = CQMTSRadioPacer::kMaxQueuedPES;
  static constexpr int32_t kEITSectionBufferSize = 4096;  // largest DVB section
  static constexpr uint8_t kAC3Descriptor[3] = {0x6A, 0x01, 0x00};

  // ownTimer false: Start creates no timer and the owner drives the radio path with Tick()
  // (tests and benchmarks, which need a deterministic clock).
  explicit CQMTSBDAConverter(bool ownTimer = true);
  ~CQMTSBDAConverter() override;

  // The hub is handed to the hub input; the converter itself never calls it.
  int32_t Init(CQMTSReadyCallback* output, CQMTSSourceControlBase* hub) override;
  int32_t Start(const StreamInfo& streamInfo, const TuningParams& tuning) override;
  int32_t Stop() override;

  // The converter's input (the hub's callback form); context is the converter.
  static int32_t QM_STDCALL ProcessPS(const uint8_t* data, int32_t length, void* context);
  static int32_t QM_STDCALL ProcessTS(const uint8_t* data, int32_t length, void* context);
  static int32_t QM_STDCALL ProcessEIT(int32_t pid, const uint8_t* data, int32_t length,
                                       void* context);

  // One 100 ms step of the radio path (the timer's work).
  void Tick();

  // Observers (tests, diagnostics).
  const StreamInfo& GetOutputStreamInfo() const { return outputInfo_; }
  int64_t GetOutputByteCount();
  int32_t GetTickCounter();

 private:
  struct WorkArea {
    uint8_t table[kTSPacketSize];
    uint8_t packet[kTSPacketSize];
    uint8_t section[CTSTableBuilder::kPMTBufferSize];
  };

  static void TimerProc(uint32_t timerId, uintptr_t user);

  bool IsRadio() const { return inputInfo_.programType == StreamInfo::kProgramTypeRadio; }
  void OnPS(const uint8_t* data, int32_t length);
  void OnTSPacket188(const uint8_t* packet);
  void OnEITSection(const uint8_t* data, int32_t length);
  void ProcessPESPacket(const uint8_t* pes, int32_t length);
  bool PcrDue() const;  // PS delivery thread
  void SendPcrIfLate(int64_t nextScr);
  void EmitTables();
  void SendPES(const uint8_t* pes, int32_t length, uint16_t pid, uint16_t& counter, int64_t pcr,
               bool discontinuity = false);
  void Stuff(int32_t count, int64_t bytes);
  void OnTSPacket(const uint8_t* packet) override;  // packetizers' output
  // The radio pacer's output.
  void EmitTablesIfDue(int64_t clock) override;
  void SendAudioPES(const uint8_t* pes, int32_t length, int64_t pcr, bool discontinuity) override;
  void SendPcrOnly(int64_t pcr, bool discontinuity) override;
  void PadTick(int64_t targetBytes) override;

  const bool ownTimer_;
  StreamInfo inputInfo_{};
  StreamInfo outputInfo_{};
  TuningParams tuning_{};
  CQMTSConverterHubInput input_;

  int64_t lastPcrTime_ = -1;                // PS delivery thread
  int64_t lastPackScr_ = -1;                // PS delivery thread
  int64_t packMuxRate_ = 0;                 // PS delivery thread: the last pack's, 50 bytes/s
  int64_t packBytes_ = 0;                   // PS delivery thread: bytes of the last pack so far
  std::atomic<int64_t> lastTableTime_{-1};  // written by the table path, read by the EIT path

  uint16_t ccPAT_ = 0, ccNIT_ = 0, ccSDT_ = 0, ccPMT_ = 0, ccAudio_ = 0, ccVideo_ = 0, ccEIT_ = 0;
  uint8_t versionPAT_ = 1, versionNIT_ = 1, versionSDT_ = 1, versionPMT_ = 1;

  qm::platform::CriticalSection outputLock_;
  int64_t outputBytes_ = 0;      // under outputLock_
  int64_t bytesAtLastTick_ = 0;  // under outputLock_

  WorkArea pesArea_{};
  WorkArea tableArea_{};
  WorkArea eitArea_{};
  // Private-stream-1 audio whose header length is rewritten needs a copy of the PES (the hub's
  // buffer is read-only); preallocated for the largest PES.
  std::unique_ptr<uint8_t[]> pesCopy_;
  std::unique_ptr<uint8_t[]> eitCopy_;

  uint8_t audioDescriptors_[sizeof(kAC3Descriptor)] = {};
  int32_t audioDescriptorsLength_ = 0;

  CQMTSRadioPacer radio_;

  uint32_t timerId_ = 0;
  int32_t timerPeriod_ = kTimerPeriodMs;
};
