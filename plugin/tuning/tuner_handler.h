// CQMTUTunerHandler: decides who uses the host's tuner. States: Inactive (0, before Init and after
// Term), Idle (1), Streaming (2: a sink's channel, or whatever the host shows in source control
// mode) and EPG parsing (3: the programme-guide scan). Owns the stream handler, the channel
// changer (normal mode only), the sink manager (a member, so it exists from construction) and the
// presence thread.
// Modes ("TunerControlType", asked at every decision): 2 is source control mode, where the host
// is tuned by other means; sink requests are refused and the handler follows the host's own
// channel changes (command 2 on the source's command channel). Any other value is normal mode.
//
// Threads: Init and Term on the host's thread; OnChannelChange on sinks' threads (through the sink
// manager); SourceCommandCallback on the source's command delivery thread; EPGStartTimerFunc on
// the multimedia timer thread; the scan on its own thread (started and stopped under the lock,
// which it never takes itself: a request stops it by the stop flag and waits for it). One lock
// serialises them; OnChannelChange holds it for its whole run (channel change and the wait for
// streaming), so requests queue. Lock order: this lock, then the stream handler's. The lock is
// never held while the command filter is removed (its delivery holds the hub's command lock while
// it waits for this one), nor while the start timer is killed from the timer's own callback. Term:
// once it has begun, no request or host command restarts streaming (they are refused under the
// lock), so no stream reaches a sink while the sinks are stopped and released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "platform/sync/sync.h"
#include "platform/sync/thread.h"
#include "plugin/sinks/sink_manager.h"
#include "plugin/sinks/tuner_callback_sink.h"
#include "quillmarsh/abi.h"
#include "quillmarsh/tuning_params.h"

class CQMTSSourceControlBase;
class CQMTSProcessorBase;
class CQMTSStreamHandler;
class CQMTUChannelChanger;
class CQMGELibSettings;
struct PresenceThreadRecord;

class CQMTUTunerHandler : public CQMTUTunerCallbackSink {
 public:
  enum class State : int32_t { kInactive = 0, kIdle = 1, kStreaming = 2, kEPGParsing = 3 };
  static constexpr uint32_t kSourceControlMode = 2;
  static constexpr uint32_t kStreamingPollMs = 20;
  static constexpr uint32_t kEPGTimerResolutionMs = 10;

  CQMTUTunerHandler();
  ~CQMTUTunerHandler() override;
  CQMTUTunerHandler(const CQMTUTunerHandler&) = delete;
  CQMTUTunerHandler& operator=(const CQMTUTunerHandler&) = delete;

  // source: the source adapter (not owned); converter: owned from here on, may be null; settings:
  // the plug-in's process-wide settings when null. Returns 1.
  int32_t Init(CQMTSSourceControlBase* source, CQMTSProcessorBase* converter,
               CQMGELibSettings* settings = nullptr);
  // Stops everything in order (streaming or scan, sinks, channel changer, stream handler,
  // presence thread). Call before the source adapter closes. Returns 1.
  int32_t Term();

  // A sink's channel request (frequency 0 releases the tuner). 0 only when the channel change
  // failed (or Term has begun), else 1.
  int32_t OnChannelChange(const TuningParams* tuning) override;

  // Callers hold the lock. 1 on success, 0 when refused.
  int32_t SwitchToIdleState();
  int32_t SwitchToEPGParsingState();

  // Command filter of source control mode; context is the tuner handler.
  static int32_t QM_STDCALL SourceCommandCallback(int32_t command, intptr_t parameter,
                                                  void* context);
  // The programme-guide start timer's callback; user is the tuner handler.
  static void EPGStartTimerFunc(uint32_t timerId, uintptr_t user);
  // The scan thread (below normal priority) of the EPG parsing state: tunes each frequency of
  // the EPG scan list through the channel changer, attaches an EPG callback handler until it
  // reports completion, no data or its time limit, skips frequencies whose listing an earlier
  // channel of the pass already wrote, and repeats the pass once EPGRescanTimeout has passed
  // since the last complete one. Never takes the lock; polls the stop flag. Returns 0.
  static int32_t EPGParsingThreadFunc(CQMTUTunerHandler* self);
  // The process-wide end of the last complete scan pass (tick count, 0: none yet). Tests set it.
  static uint32_t GetLastScanCompletion();
  static void SetLastScanCompletion(uint32_t tick);

  State GetState() const { return state_.load(); }
  // Observers (tests, diagnostics); valid between Init and Term.
  CQMTSStreamHandler* GetStreamHandler() const { return streamHandler_.get(); }
  uint32_t GetEPGStartTimer() const { return epgStartTimer_.load(); }
  CQMSRVSinkManager& GetSinkManager() { return sinkManager_; }

 private:
  bool IsSourceControlMode() const;
  void OnSourceCommand(int32_t command, intptr_t parameter);
  void OnEPGStartTimer(uint32_t timerId);
  // Lock held. Arming replaces a pending timer; cancelling kills it (the callback of a cancelled
  // timer does nothing, and one waiting for the lock gives up, so the kill never deadlocks).
  void ArmEPGStartTimer();
  void CancelEPGStartTimer();
  void StartEPGParsingThread();
  // One frequency of a scan pass; adds the frequencies whose listings were written to covered.
  void ScanFrequency(int32_t frequency, std::set<int32_t>& covered);
  void StopEPGParsingThread();
  void StopPresenceThread();

  CQMTSSourceControlBase* source_ = nullptr;
  std::unique_ptr<CQMTSStreamHandler> streamHandler_;
  std::atomic<State> state_{State::kInactive};
  qm::platform::CriticalSection lock_;
  std::unique_ptr<CQMTUChannelChanger> channelChanger_;
  std::unique_ptr<PresenceThreadRecord> presence_;
  int32_t commandFilterId_ = -1;
  std::mutex timerLock_;  // orders storing a new timer id before its callback reads it
  std::atomic<uint32_t> epgStartTimer_{0};
  qm::platform::Thread epgParsingThread_;
  std::atomic<int32_t> epgParsingStop_{0};
  CQMGELibSettings* settings_ = nullptr;
  bool terminating_ = false;  // under the lock: set by Term before streaming is stopped
  CQMSRVSinkManager sinkManager_;
};
