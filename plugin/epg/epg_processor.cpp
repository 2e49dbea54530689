#include "plugin/epg/epg_processor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/lib_settings.h"
#include "common/log_writer.h"
#include "platform/sync/timer_service.h"
#include "plugin/core/source_control_base.h"

namespace pf = qm::platform;

namespace {

constexpr uint32_t kNoDataPollMs = 1;

// EIT section fields that identify the service.
constexpr std::size_t kServiceIdOffset = 3;
constexpr std::size_t kTransportStreamIdOffset = 8;
constexpr std::size_t kOriginalNetworkIdOffset = 10;
constexpr std::size_t kKeyBytes = 12;
static_assert(kOriginalNetworkIdOffset + 2 == kKeyBytes);

uint16_t ReadU16(const std::vector<uint8_t>& s, std::size_t at) {
  return static_cast<uint16_t>((s[at] << 8) | s[at + 1]);
}

}  // namespace

// Everything the two workers touch. Each worker holds a reference, so a worker that outlives
// its processor (abandoned after the stop limit) never touches freed memory.
struct CQMTSEPGProcessor::State {
  explicit State(std::unique_ptr<IQMTSEPGAssembly> a) : assembly(std::move(a)) {}

  std::unique_ptr<IQMTSEPGAssembly> assembly;
  std::atomic<int32_t> stop{0};
  std::atomic<CQMTSSourceEPGHandlerBase*> handler{nullptr};
  // The handler's ownership, when a std::shared_ptr owns it: held from the start until a stop
  // whose workers ended, or, when a worker was abandoned, until that worker lets the state go.
  std::shared_ptr<CQMTSSourceEPGHandlerBase> handlerOwner;
  Lookup lookup;

  // Completed services in completion order; nullopt marks that every service is complete.
  pf::CriticalSection readyLock;
  std::deque<std::optional<EPGServiceKey>> ready;
  bool endQueued = false;  // EIT processor thread only (and Start while it does not run)

  std::mutex queueLock;
  std::condition_variable queued;  // a section was queued, or the workers are to stop
  std::deque<std::vector<uint8_t>> queue;

  std::atomic<uint32_t> noDataTimer{0};
  pf::ManualResetEvent noDataEvent;

  // Kills the no-data timer if it is pending (waits for a firing in flight).
  void KillNoDataTimer() {
    if (const uint32_t timer = noDataTimer.exchange(0)) pf::TimeKillEvent(timer);
  }
};

CQMTSEPGProcessor::CQMTSEPGProcessor(CQMGELibSettings* settings,
                                     std::unique_ptr<IQMTSEPGAssembly> assembly)
    : settings_(settings), state_(std::make_shared<State>(std::move(assembly))) {}

CQMTSEPGProcessor::~CQMTSEPGProcessor() {
  if (running_) StopEPGProcessing();
}

int32_t CQMTSEPGProcessor::GetServiceInfo(const EPGServiceKey* key, EPGServiceInfo* info) {
  const Lookup lookup = ServiceLookup();
  return lookup ? lookup(*key, *info) : 0;
}

CQMTSEPGProcessor::Lookup CQMTSEPGProcessor::ServiceLookup() {
  return [](const EPGServiceKey&, EPGServiceInfo&) { return 0; };
}

int32_t CQMTSEPGProcessor::StartEPGProcessing(CQMTSSourceEPGHandlerBase* handler) {
  State& s = *state_;
  if (running_ || !s.assembly) return 0;
  s.assembly->Reset();
  s.lookup = ServiceLookup();
  s.handler = handler;
  s.handlerOwner = handler != nullptr ? handler->weak_from_this().lock() : nullptr;
  s.stop = 0;
  s.endQueued = false;
  // The timer is armed before the workers run, so the first stored section always finds it.
  s.noDataEvent.Reset();
  s.noDataTimer =
      pf::TimeSetEvent(settings_->GetEPGNoDataTimeout(), kTimerResolutionMs, &s.noDataEvent,
                       pf::TIME_ONESHOT | pf::TIME_CALLBACK_EVENT_SET | pf::TIME_KILL_SYNCHRONOUS);
  const std::shared_ptr<State> state = state_;
  parserThread_.Start([state] { EPGParserThreadFunc(state); });
  processorThread_.Start([state] { EITProcessorThreadFunc(state); });
  running_ = true;
  return 1;
}

int32_t CQMTSEPGProcessor::StopEPGProcessing() {
  State& s = *state_;
  s.KillNoDataTimer();
  {
    std::lock_guard<std::mutex> guard(s.queueLock);
    s.stop = 1;
  }
  s.queued.notify_all();
  bool abandoned = false;
  if (!parserThread_.WaitFor(stopLimitMs_)) {
    QMLog(LogLevel::Error,
          u"Error. CQMTSEPGProcessor::StopEPGProcessing. Timeout waiting for EPG parser thread to "
          u"finish. Killing the thread");
    // No thread can be killed here: it ends by itself at its next look at the stop flag, and
    // keeps the state it uses alive until then.
    parserThread_.Abandon(state_);
    abandoned = true;
  }
  if (!processorThread_.WaitFor(stopLimitMs_)) {
    QMLog(LogLevel::Error,
          u"Error. CQMTSEPGProcessor::StopEPGProcessing. Timeout waiting for EIT processor thread "
          u"to finish. Killing the thread");
    processorThread_.Abandon(state_);
    abandoned = true;
  }
  {
    std::lock_guard<std::mutex> guard(s.queueLock);
    s.queue.clear();
    s.queue.shrink_to_fit();
  }
  s.handler = nullptr;
  running_ = false;
  if (abandoned) {
    // The abandoned worker may still be inside the assembly or a handler call: leave it the
    // whole state, with the handler's ownership (the stop flag stays set), and go on with a
    // fresh one.
    state_ = std::make_shared<State>(nullptr);
    return 1;
  }
  s.handlerOwner.reset();
  s.assembly->Reset();
  s.stop = 0;
  return 1;
}

int32_t CQMTSEPGProcessor::AddEPGSection(const uint8_t* section, int32_t length) {
  if (section == nullptr || length <= 0) return 0;
  State& s = *state_;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> guard(s.queueLock);
    if (s.queue.size() >= kEITQueueLimit)
      dropped = true;
    else
      s.queue.emplace_back(section, section + length);
  }
  if (!dropped) s.queued.notify_one();
  if (dropped) {
    QMLog(LogLevel::Warning,
          u"Warning. CQMTSEPGProcessor::AddEPGSection. EIT queue overflow. Dropping packet...");
    return 0;
  }
  return 1;
}

std::size_t CQMTSEPGProcessor::QueuedSections() const {
  std::lock_guard<std::mutex> guard(state_->queueLock);
  return state_->queue.size();
}

bool CQMTSEPGProcessor::NoDataTimerPending() const { return state_->noDataTimer.load() != 0; }

void CQMTSEPGProcessor::EITProcessorThreadFunc(const std::shared_ptr<State>& state) {
  State& s = *state;
  while (s.stop.load() == 0) {
    std::optional<std::vector<uint8_t>> section;
    {
      // Idle: wait up to the idle step for a section rather than sleep through it, so that a
      // burst of sections never finds the queue full while this thread sleeps.
      std::unique_lock<std::mutex> guard(s.queueLock);
      s.queued.wait_for(guard, std::chrono::milliseconds(kWorkerIdleMs),
                        [&] { return !s.queue.empty() || s.stop.load() != 0; });
      if (!s.queue.empty()) {
        section = std::move(s.queue.front());
        s.queue.pop_front();
      }
    }
    if (!section) continue;
    const int32_t result =
        s.assembly->AddSection(section->data(), static_cast<int32_t>(section->size()));
    // Only a stored section counts as guide data.
    if (result != IQMTSEPGAssembly::kNotTaken) s.KillNoDataTimer();
    if (result == IQMTSEPGAssembly::kServiceCompleted && section->size() >= kKeyBytes) {
      const EPGServiceKey key{ReadU16(*section, kOriginalNetworkIdOffset),
                              ReadU16(*section, kTransportStreamIdOffset),
                              ReadU16(*section, kServiceIdOffset)};
      pf::CriticalSectionGuard guard(s.readyLock);
      s.ready.emplace_back(key);
    }
    // The channel may become whole on any section, also on a repetition that completes no
    // service; the end marker goes out once, after every listing queued before it.
    if (!s.endQueued && s.assembly->IsCompleted()) {
      s.endQueued = true;
      pf::CriticalSectionGuard guard(s.readyLock);
      s.ready.emplace_back(std::nullopt);
    }
  }
}

void CQMTSEPGProcessor::EPGParserThreadFunc(const std::shared_ptr<State>& state) {
  State& s = *state;
  while (s.stop.load() == 0) {
    if (s.noDataEvent.Wait(kNoDataPollMs)) {
      s.noDataEvent.Reset();
      if (s.stop.load() != 0) break;
      if (CQMTSSourceEPGHandlerBase* handler = s.handler.load()) handler->NoEPGData();
    }
    bool taken = false;
    std::optional<EPGServiceKey> entry;
    {
      pf::CriticalSectionGuard guard(s.readyLock);
      if (!s.ready.empty()) {
        entry = s.ready.front();
        s.ready.pop_front();
        taken = true;
      }
    }
    if (taken && entry) {
      EPGServiceInfo info;
      if (s.lookup && s.lookup(*entry, info) != 0) {
        const std::optional<std::u16string> listing = s.assembly->GetEPGData(*entry, info, s.stop);
        if (s.stop.load() != 0) break;
        CQMTSSourceEPGHandlerBase* handler = s.handler.load();
        if (listing && handler != nullptr)
          handler->OnEPGScheduleData(info.frequency, listing->c_str(),
                                     static_cast<int32_t>(listing->size()));
      }
    } else if (taken) {
      if (s.stop.load() != 0) break;
      if (CQMTSSourceEPGHandlerBase* handler = s.handler.load()) handler->EPGParsingCompleted();
    }
    pf::Sleep(kWorkerIdleMs);
  }
}
