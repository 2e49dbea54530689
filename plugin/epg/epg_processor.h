// CQMTSEPGProcessor: turns the EIT sections that arrive while one channel is tuned into XMLTV
// listings, one per service, and reports to an EPG handler. Three sides run at their own pace:
// the host's section delivery (AddEPGSection: a bounded copy under a short lock, never a wait),
// the EIT processor thread (assembly), and the EPG parser thread (listings and every handler
// call). The EIT queue holds at most 64 sections, so a stalled processor cannot grow memory;
// the EIT processor thread waits for a queued section (up to 50 ms at a time) instead of
// sleeping, so a burst does not overflow the queue while it idles;
// the ready list carries completed services in completion order, then one end marker once the
// assembly reports the channel whole (every service complete and the schedule carousel seen to
// come round), so every listing reaches the handler before EPGParsingCompleted.
// The no-data timer tells the handler once when no schedule section was stored within
// EPGNoDataTimeout.
//
// Lifetime: constructed (no threads) -> StartEPGProcessing -> StopEPGProcessing -> deleted; the
// source adapter makes one per scanned channel. A worker that has not ended 10 s after the stop
// request is logged and left to end by itself (threads cannot be killed here): everything the
// workers touch lives in a state block that each worker keeps alive, so it is never freed
// under them; the assembly is then not reset under the abandoned worker. The state also shares
// the ownership of a handler that a std::shared_ptr owns, so such a handler outlives a worker
// abandoned inside one of its calls; a handler owned otherwise must outlive it by itself.
//
// Service lookups: GetServiceInfo (the base knows no channel, so it makes no listings). The
// workers use ServiceLookup(), a function that owns what it reads, for the same reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync/manual_reset_event.h"
#include "platform/sync/sync.h"
#include "platform/sync/thread.h"
#include "plugin/core/epg_processor_interface.h"
#include "plugin/epg/epg_assembly.h"
#include "plugin/epg/epg_service_info.h"

class CQMGELibSettings;

class CQMTSEPGProcessor : public IQMTSEPGProcessor {
 public:
  static constexpr std::size_t kEITQueueLimit = 64;
  static constexpr uint32_t kWorkerIdleMs = 50;
  static constexpr uint32_t kStopLimitMs = 10000;
  static constexpr uint32_t kTimerResolutionMs = 10;

  using Lookup = std::function<int32_t(const EPGServiceKey&, EPGServiceInfo&)>;

  // settings: not owned, must outlive the processor. assembly: the EIT schedule assembly the
  // workers feed (owned).
  CQMTSEPGProcessor(CQMGELibSettings* settings, std::unique_ptr<IQMTSEPGAssembly> assembly);
  // Stops processing first when it still runs.
  ~CQMTSEPGProcessor() override;
  CQMTSEPGProcessor(const CQMTSEPGProcessor&) = delete;
  CQMTSEPGProcessor& operator=(const CQMTSEPGProcessor&) = delete;

  // Non-zero and info filled when the service belongs to a mapped channel.
  virtual int32_t GetServiceInfo(const EPGServiceKey* key, EPGServiceInfo* info);

  int32_t StartEPGProcessing(CQMTSSourceEPGHandlerBase* handler) override;
  int32_t StopEPGProcessing() override;
  int32_t AddEPGSection(const uint8_t* section, int32_t length) override;

  // Tests and measurements.
  std::size_t QueuedSections() const;
  bool NoDataTimerPending() const;
  void SetStopLimitForTesting(uint32_t ms) { stopLimitMs_ = ms; }
  // The state block the workers keep alive (expires once no worker holds it and the processor
  // is gone).
  std::weak_ptr<void> WorkerStateForTesting() const { return state_; }

 protected:
  // What the workers call to find a service's channel; the base finds none.
  virtual Lookup ServiceLookup();

 private:
  struct State;
  static void EITProcessorThreadFunc(const std::shared_ptr<State>& state);
  static void EPGParserThreadFunc(const std::shared_ptr<State>& state);

  CQMGELibSettings* settings_;
  std::shared_ptr<State> state_;
  qm::platform::Thread parserThread_;
  qm::platform::Thread processorThread_;
  uint32_t stopLimitMs_ = kStopLimitMs;
  bool running_ = false;
};
