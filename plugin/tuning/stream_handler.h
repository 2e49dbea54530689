// CQMTSStreamHandler: follows one tuned channel to the sinks through four states:
//   Idle (1) -> Waiting Lock (2): StartStreaming, after a channel change;
//   Waiting Lock -> Waiting Signal (3): the program info wait thread got the channel's StreamInfo
//     from the source (polled every 50 ms) and started the converter with it;
//   Waiting Signal -> Streaming (4): the converter's first output packet (passed on as well);
//   any -> Idle: StopStreaming and Term (the converter is stopped if it was started).
// State 0 means not initialised (before Init, after Term). Refused transitions log their message
// and leave the state as it was.
//
// Ownership: owns the converter (from Init to Term); the source and the sink manager are not owned.
// Threads and locks: the lock serialises every transition and guards the tuning record; the
// converter's Start and Stop run with it held (lock order: tuner handler, this, converter). The
// state is an atomic read without the lock by the tuner handler and by the converter's delivery
// threads. A delivery in Waiting Signal only tries the lock: while another thread holds it (the
// wait thread that has just started the converter, or a stop, whose converter Stop waits for
// deliveries in flight) it makes the switch to Streaming without the lock, by an atomic exchange
// from Waiting Signal, so a delivery never blocks and the stream's first packets are kept; a stop
// in progress still ends in Idle. Term waits for the wait thread without holding the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sync/manual_reset_event.h"
#include "platform/sync/sync.h"
#include "platform/sync/thread.h"
#include "plugin/core/stream_info.h"
#include "plugin/ts/ready_callback.h"
#include "quillmarsh/tuning_params.h"

class CQMTSSourceControlBase;
class CQMTSProcessorBase;
class CQMSRVSinkManager;

class CQMTSStreamHandler : public CQMTSReadyCallback {
 public:
  static constexpr int32_t kStateNotInitialised = 0;
  static constexpr int32_t kStateIdle = 1;
  static constexpr int32_t kStateWaitingLock = 2;
  static constexpr int32_t kStateWaitingSignal = 3;
  static constexpr int32_t kStateStreaming = 4;
  static constexpr uint32_t kWaitPollMs = 50;

  CQMTSStreamHandler();
  ~CQMTSStreamHandler() override;
  CQMTSStreamHandler(const CQMTSStreamHandler&) = delete;
  CQMTSStreamHandler& operator=(const CQMTSStreamHandler&) = delete;

  // Takes ownership of the converter (may be null: channels are then never streamed and every
  // StartStreaming logs why). Returns 1.
  int32_t Init(CQMTSSourceControlBase* source, CQMTSProcessorBase* converter,
               CQMSRVSinkManager* sinkManager);
  // Idle, wait thread ended, converter terminated and released; state 0. Returns 1.
  int32_t Term();

  // Both return 1 whatever the transition did (a refusal shows only in the state and the log).
  int32_t StartStreaming(const TuningParams* tuning);
  int32_t StopStreaming();

  // CQMTSReadyCallback (the converter's output).
  int32_t OnDataReady(const uint8_t* data, int32_t length) override;
  int32_t OnStuffingReady(int32_t count) override;

  int32_t GetState() const { return state_.load(); }

  // Transitions; callers hold the lock. 1 when the transition took place (or Idle was already
  // reached), 0 when refused.
  int32_t SwitchToWaitingForLockState(const TuningParams& tuning);
  int32_t SwitchToWaitingForSignalState(const StreamInfo& streamInfo);
  int32_t SwitchToStreamingState();
  int32_t SwitchToIdleState();

  qm::platform::CriticalSection& Lock() { return lock_; }

 private:
  void ProgramInfoWaitThread();
  void Distribute(const uint8_t* data, int32_t length);
  static void LogStreamingStarted();

  qm::platform::Thread waitThread_;
  qm::platform::ManualResetEvent stop_;  // set to end the wait thread
  CQMTSSourceControlBase* source_ = nullptr;
  std::atomic<int32_t> state_{kStateNotInitialised};
  qm::platform::CriticalSection lock_;
  std::unique_ptr<CQMTSProcessorBase> converter_;
  CQMSRVSinkManager* sinkManager_ = nullptr;
  TuningParams tuning_ = QMDefaultTuningParams();
};
