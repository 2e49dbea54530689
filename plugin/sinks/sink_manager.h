// CQMSRVSinkManager: the plug-in's one sink manager. It lists the sinks of the registry, loads,
// initialises and starts them, hands them every converted TS buffer, forwards their channel
// requests to its owner (the tuner handler) and stops and unloads them at the end.
//
// Threads and locks:
// - Init and Term run on the thread that starts and stops the plug-in, never concurrently.
// - DistributeTS runs on the delivery threads at any time. Term first makes DistributeTS a no-op
//   and waits for a delivery in progress to end, so no sink's OnTSData runs after its Stop.
// - RequestChannelChange and the source lookups run on the sinks' own threads between their
//   Start and Stop. Term also waits for the OnChannelChanged calls of a request in flight (they
//   run on the requesting sink's thread and walk the sink map) before it stops the first sink,
//   so no sink gets Stop while its OnChannelChanged runs. The sink map is complete before the first
//   sink starts and is not changed until Term, so deliveries and sink calls read it without a lock.
// Ownership: the manager owns its CQMSRVSink objects; owner and source are not owned.
// Init, Term and DistributeTS are virtual so that tests can substitute a recording manager.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "plugin/sinks/sink_call_gate.h"
#include "plugin/sinks/tuner_callback_sink.h"
#include "quillmarsh/tuning_params.h"

class CQMSRVSink;
class CQMTSSourceControlBase;

class CQMSRVSinkManager {
 public:
  // owner receives every sink's channel request through ChannelChangeCallback.
  explicit CQMSRVSinkManager(CQMTUTunerCallbackSink* owner);
  virtual ~CQMSRVSinkManager();

  CQMSRVSinkManager(const CQMSRVSinkManager&) = delete;
  CQMSRVSinkManager& operator=(const CQMSRVSinkManager&) = delete;

  // Lists, creates and starts the sinks of the registry. channelChangeTimeoutMs is the longest
  // a ChangeChannel may take (handed to the sinks). Returns 1; no sinks is not a failure.
  virtual int32_t Init(CQMTSSourceControlBase* source, int32_t channelChangeTimeoutMs);
  // Stops every started sink, then releases and unloads all of them. Returns 1.
  virtual int32_t Term();
  // Calls OnTSData (data, length) on every started sink, in name order. Returns 1.
  virtual int32_t DistributeTS(const uint8_t* data, int32_t length);

  // A sink's ChangeChannel: hands the request to the owner and, when it succeeded with a nonzero
  // frequency, tells every other started sink through OnChannelChanged. Returns the owner's result.
  int32_t RequestChannelChange(const TuningParams& tuning, const std::u16string& sinkName);

  // The channel change timeout handed to the sinks: ChChangeTimeout + WaitForSignalTimeout,
  // saturated at the largest positive 32-bit number instead of wrapping round to a short time.
  static int32_t ChannelChangeTimeout(uint32_t chChangeTimeoutMs, uint32_t waitForSignalTimeoutMs);

 private:
  using Callback = int32_t (*)(const TuningParams*, void*);

  CQMTUTunerCallbackSink* owner_;
  CQMTSSourceControlBase* source_ = nullptr;
  Callback channelChangeCallback_ = nullptr;
  void* channelChangeContext_ = nullptr;
  std::map<std::u16string, std::unique_ptr<CQMSRVSink>> sinks_;

  // Open from Init (once the map is complete) to Term, which waits for the calls in progress.
  CQMSRVSinkCallGate deliveryGate_;
  CQMSRVSinkCallGate notifyGate_;
};
