#include "plugin/tuning/tuner_handler.h"

#include <algorithm>
#include <vector>

#include "common/lib_settings.h"
#include "common/log_writer.h"
#include "common/mt_settings.h"
#include "platform/sync/tick_count.h"
#include "platform/sync/timer_service.h"
#include "plugin/core/plugin_settings.h"
#include "plugin/core/presence_thread.h"
#include "plugin/core/source_control_base.h"
#include "plugin/epg/epg_callback_handler.h"
#include "plugin/ts/processor_base.h"
#include "plugin/tuning/channel_changer.h"
#include "plugin/tuning/stream_handler.h"

namespace pf = qm::platform;

namespace {

// How often a start timer callback that finds the lock taken looks again whether it was
// cancelled meanwhile.
constexpr uint32_t kTimerLockRetryMs = 2;
// The scan polls its stop flag this often while a channel's guide data is collected, and
// between two passes.
constexpr uint32_t kChannelPollMs = 50;
constexpr uint32_t kBetweenPassesPollMs = 100;

// When the last complete scan pass ended (tick count; 0: none since the library was loaded).
// Process-wide, so the rescan interval runs on across streaming and new scan threads.
std::atomic<uint32_t> g_lastScanCompletion{0};

}  // namespace

CQMTUTunerHandler::CQMTUTunerHandler() : sinkManager_(this) {}

CQMTUTunerHandler::~CQMTUTunerHandler() {
  // Only when Term did not run (the library unloads without DVBPLGClose): no timer, thread or
  // object of ours may outlive the library's code.
  if (state_.load() == State::kInactive && !streamHandler_ && !presence_) return;
  {
    pf::CriticalSectionGuard guard(lock_);
    terminating_ = true;
  }
  CancelEPGStartTimer();
  StopEPGParsingThread();
  StopPresenceThread();
  channelChanger_.reset();
  streamHandler_.reset();
}

bool CQMTUTunerHandler::IsSourceControlMode() const {
  return settings_->GetTunerControlType() == kSourceControlMode;
}

int32_t CQMTUTunerHandler::Init(CQMTSSourceControlBase* source, CQMTSProcessorBase* converter,
                                CQMGELibSettings* settings) {
  {
    pf::CriticalSectionGuard guard(lock_);
    settings_ = settings != nullptr ? settings : &PluginSettings();
    source_ = source;
    terminating_ = false;
    state_ = State::kIdle;
    streamHandler_ = std::make_unique<CQMTSStreamHandler>();
    streamHandler_->Init(source_, converter, &sinkManager_);
    if (!IsSourceControlMode()) {
      channelChanger_ = std::make_unique<CQMTUChannelChanger>(source_, settings_);
    }
  }
  if (IsSourceControlMode()) {
    // Subscribed outside the lock: a command delivery holds the hub's command lock while its
    // callback waits for ours.
    const int32_t id = source_->SetCMDFilter(SourceCommandCallback, this);
    pf::CriticalSectionGuard guard(lock_);
    commandFilterId_ = id;
    state_ = State::kStreaming;
  }
  {
    pf::CriticalSectionGuard guard(lock_);
    ArmEPGStartTimer();
  }
  // Outside the lock: sinks may ask for a channel from their Start on threads of their own.
  sinkManager_.Init(source_,
                    CQMSRVSinkManager::ChannelChangeTimeout(settings_->GetChChangeTimeout(),
                                                            settings_->GetWaitForSignalTimeout()));
  presence_ = StartPresenceThread(source_);
  return 1;
}

int32_t CQMTUTunerHandler::Term() {
  int32_t commandFilter = -1;
  {
    pf::CriticalSectionGuard guard(lock_);
    // From here on no request or host command starts streaming again.
    terminating_ = true;
    commandFilter = commandFilterId_;
    commandFilterId_ = -1;
  }
  if (settings_ != nullptr && IsSourceControlMode() && commandFilter >= 0) {
    // Removing waits for a command delivery in flight, whose callback may wait for our lock.
    source_->RemoveCMDFilter(commandFilter);
    QMLog(LogLevel::Info, u"Info. CQMTUTunerHandler::Term(). Removed source command filter.");
  }
  {
    pf::CriticalSectionGuard guard(lock_);
    SwitchToIdleState();
    // A timer left pending (source control mode arms one while streaming) must not fire later.
    CancelEPGStartTimer();
  }

  sinkManager_.Term();

  {
    pf::CriticalSectionGuard guard(lock_);
    if (channelChanger_) {
      channelChanger_.reset();
      QMLog(LogLevel::Info, u"Info. CQMTUTunerHandler::Term(). Deleted channel changer.");
    }
    if (streamHandler_) {
      streamHandler_->Term();
      streamHandler_.reset();
      QMLog(LogLevel::Info, u"Info. CQMTUTunerHandler::Term(). Deleted stream handler.");
    }
    state_ = State::kInactive;
  }
  StopPresenceThread();
  QMLog(LogLevel::Info, u"Info. CQMTUTunerHandler::Term(). Tuner handler is terminated.");
  return 1;
}

int32_t CQMTUTunerHandler::OnChannelChange(const TuningParams* tuning) {
  const int32_t frequency = tuning->frequency;
  QMLog(
      LogLevel::Info,
      u"Info. CQMTUTunerHandler::OnChannelChange. Channel change request with freq %d has arrived",
      frequency);
  if (settings_ != nullptr && IsSourceControlMode()) {
    QMLog(LogLevel::Error,
          u"Error. CQMTUTunerHandler::OnChannelChange. External channel change requests are not "
          u"supported in source control mode");
    return 1;
  }

  pf::CriticalSectionGuard guard(lock_);
  if (terminating_ || state_.load() == State::kInactive) {
    QMLog(LogLevel::Warning,
          u"Warning. CQMTUTunerHandler::OnChannelChange. The tuner handler is shutting down. "
          u"Request is refused");
    return 0;
  }
  SwitchToIdleState();
  if (frequency == 0) {
    ArmEPGStartTimer();
    return 1;
  }

  state_ = State::kStreaming;
  if (!channelChanger_) {
    QMLog(LogLevel::Error,
          u"Error. CQMTUTunerHandler::OnChannelChange. Channel changer is NULL! (Almost) fatal!.");
    return 1;
  }
  if (channelChanger_->ChangeChannel(tuning) == 0) return 0;

  QMLog(
      LogLevel::Info,
      u"Info. CQMTUTunerHandler::OnChannelChange. Channel is changed. Waiting for actual streaming "
      u"to start");
  streamHandler_->StartStreaming(tuning);
  for (uint32_t n = settings_->GetWaitForSignalTimeout() / kStreamingPollMs; n > 0; --n) {
    if (streamHandler_->GetState() == CQMTSStreamHandler::kStateStreaming) break;
    pf::Sleep(kStreamingPollMs);
  }
  return 1;
}

int32_t CQMTUTunerHandler::SwitchToIdleState() {
  switch (state_.load()) {
    case State::kIdle:
      CancelEPGStartTimer();
      QMLog(LogLevel::Info, u"Info. CQMTUTunerHandler::SwitchToIdleState. Switched to idle state.");
      return 1;
    case State::kStreaming:
      streamHandler_->StopStreaming();
      state_ = State::kIdle;
      QMLog(LogLevel::Info,
            u"Info. CQMTUTunerHandler::SwitchToIdleState. Switched to idle state. Streaming is "
            u"stopped.");
      return 1;
    case State::kEPGParsing:
      StopEPGParsingThread();
      state_ = State::kIdle;
      QMLog(LogLevel::Info,
            u"Info. CQMTUTunerHandler::SwitchToIdleState. Switched to idle state. EPG parsing is "
            u"stopped.");
      return 1;
    default:
      return 0;
  }
}

int32_t CQMTUTunerHandler::SwitchToEPGParsingState() {
  switch (state_.load()) {
    case State::kIdle:
      epgParsingStop_ = 0;
      StartEPGParsingThread();
      state_ = State::kEPGParsing;
      QMLog(LogLevel::Info,
            u"Info. CQMTUTunerHandler::SwitchToEPGParsingState. Switched to EPG parsing state.");
      return 1;
    case State::kStreaming:
      QMLog(LogLevel::Error,
            u"Error. CQMTUTunerHandler::SwitchToEPGParsingState. Cannot change from Streaming to "
            u"EPG parsing state");
      return 0;
    default:
      return 0;
  }
}

int32_t QM_STDCALL CQMTUTunerHandler::SourceCommandCallback(int32_t command, intptr_t parameter,
                                                            void* context) {
  static_cast<CQMTUTunerHandler*>(context)->OnSourceCommand(command, parameter);
  return 0;
}

void CQMTUTunerHandler::OnSourceCommand(int32_t command, intptr_t parameter) {
  if (settings_ == nullptr || !IsSourceControlMode()) return;
  pf::CriticalSectionGuard guard(lock_);
  if (terminating_ || !streamHandler_) return;
  if (command != kQMCommandChannelChanged || parameter == 0) return;
  const TuningParams tuning = *reinterpret_cast<const TuningParams*>(parameter);
  streamHandler_->StopStreaming();
  streamHandler_->StartStreaming(&tuning);
}

void CQMTUTunerHandler::EPGStartTimerFunc(uint32_t timerId, uintptr_t user) {
  reinterpret_cast<CQMTUTunerHandler*>(user)->OnEPGStartTimer(timerId);
}

void CQMTUTunerHandler::OnEPGStartTimer(uint32_t timerId) {
  // Whoever holds the lock may be cancelling this very timer, which waits for this callback: so
  // the lock is only tried, and the callback gives up as soon as its timer is no longer the
  // pending one.
  for (;;) {
    {
      std::lock_guard<std::mutex> timerGuard(timerLock_);
      if (epgStartTimer_.load() != timerId) return;
    }
    if (lock_.TryEnter()) break;
    pf::Sleep(kTimerLockRetryMs);
  }
  if (epgStartTimer_.load() == timerId) {
    SwitchToEPGParsingState();
    epgStartTimer_ = 0;
  }
  lock_.Leave();
}

void CQMTUTunerHandler::ArmEPGStartTimer() {
  CancelEPGStartTimer();
  if (settings_->IsEPGParsingEnabled() == 0) return;
  // Stored under the timer lock before the callback can look at it.
  std::lock_guard<std::mutex> timerGuard(timerLock_);
  epgStartTimer_ = pf::TimeSetEvent(settings_->GetEPGStartParsingTimeout(), kEPGTimerResolutionMs,
                                    EPGStartTimerFunc, reinterpret_cast<uintptr_t>(this),
                                    pf::TIME_ONESHOT | pf::TIME_KILL_SYNCHRONOUS);
}

void CQMTUTunerHandler::CancelEPGStartTimer() {
  uint32_t timer = 0;
  {
    std::lock_guard<std::mutex> timerGuard(timerLock_);
    timer = epgStartTimer_.exchange(0);
  }
  // Waits for a callback in flight; that callback sees its timer gone and returns. Killing from
  // the callback itself (the timer thread) does not wait.
  if (timer != 0) pf::TimeKillEvent(timer);
}

void CQMTUTunerHandler::StartEPGParsingThread() {
  epgParsingThread_.Start([this] { EPGParsingThreadFunc(this); }, pf::ThreadPriority::kBelowNormal);
}

uint32_t CQMTUTunerHandler::GetLastScanCompletion() { return g_lastScanCompletion.load(); }

void CQMTUTunerHandler::SetLastScanCompletion(uint32_t tick) { g_lastScanCompletion = tick; }

int32_t CQMTUTunerHandler::EPGParsingThreadFunc(CQMTUTunerHandler* self) {
  QMLog(LogLevel::Info,
        u"Info. CQMTUTunerHandler::EPGParsingThreadFunc. EPG parsing thread is started");
  const uint32_t rescanTimeout = self->settings_->GetEPGRescanTimeout();
  // Read once: later edits of the scan list count from the next start of the thread.
  std::vector<int32_t> frequencies;
  self->source_->GetEPGFrequencyList(&frequencies);
  std::set<int32_t> covered;

  while (self->epgParsingStop_.load() == 0) {
    const uint32_t last = g_lastScanCompletion.load();
    if (last == 0 || pf::GetTickCount() - last > rescanTimeout) {
      QMLog(LogLevel::Info,
            u"Info. CQMTUTunerHandler::EPGParsingThreadFunc. Started EPG scanning and parsing");
      covered.clear();
      bool abandoned = false;
      for (const int32_t frequency : frequencies) {
        if (self->epgParsingStop_.load() != 0) {
          abandoned = true;
          break;
        }
        // Another channel's guide data already produced this channel's listing in this pass.
        if (covered.count(frequency) != 0) continue;
        self->ScanFrequency(frequency, covered);
      }
      if (!abandoned && self->epgParsingStop_.load() == 0) {
        // 0 means "no pass completed": a tick count of exactly 0 is stamped as 1.
        g_lastScanCompletion = std::max<uint32_t>(pf::GetTickCount(), 1);
        QMLog(LogLevel::Info,
              u"Info. CQMTUTunerHandler::EPGParsingThreadFunc. EPG scanning is finished. Next one "
              u"will happen in %d minutes",
              static_cast<int32_t>(rescanTimeout / 60000));
      }
    }
    covered.clear();
    pf::Sleep(kBetweenPassesPollMs);
  }
  QMLog(LogLevel::Info,
        u"Info. CQMTUTunerHandler::EPGParsingThreadFunc. EPG parsing thread is finished");
  return 0;
}

void CQMTUTunerHandler::ScanFrequency(int32_t frequency, std::set<int32_t>& covered) {
  QMLog(
      LogLevel::Info,
      u"Info. CQMTUTunerHandler::EPGParsingThreadFunc. Tuning to frequency %d to retrieve EPG data",
      frequency);
  TuningParams tuning = QMDefaultTuningParams();
  tuning.frequency = frequency;
  // The channel changer logs why a change failed; the pass goes on with the next frequency.
  if (!channelChanger_ || channelChanger_->ChangeChannel(&tuning) == 0) return;

  // Its parsing timeout runs from now. When another handler is still attached this one is
  // refused and simply ends by that timeout.
  // Shared with the EPG processor's workers: one abandoned inside a handler call (its listing
  // file on a hung share) keeps the handler alive until it has left.
  auto handler = std::make_shared<CQMTUEPGCallbackHandler>(settings_);
  source_->SetEPGHandler(handler.get());
  while (handler->GetCompletionCode() == CQMTUEPGCallbackHandler::kRunning &&
         epgParsingStop_.load() == 0)
    pf::Sleep(kChannelPollMs);
  // Stops the EPG processor and waits for its threads (up to its stop limit): nothing new
  // reports to the handler after, though an abandoned worker may still finish its call.
  source_->RemoveEPGHandler(handler.get());
  for (const int32_t written : handler->GetWrittenFrequencies()) covered.insert(written);
}

void CQMTUTunerHandler::StopEPGParsingThread() {
  epgParsingStop_ = 1;
  epgParsingThread_.WaitFor(pf::kInfinite);
}

void CQMTUTunerHandler::StopPresenceThread() { ::StopPresenceThread(std::move(presence_)); }
