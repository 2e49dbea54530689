#include "plugin/sinks/sink_manager.h"

#include <limits>
#include <vector>

#include "common/log_writer.h"
#include "plugin/sinks/sink.h"
#include "plugin/sinks/sink_settings.h"

CQMSRVSinkManager::CQMSRVSinkManager(CQMTUTunerCallbackSink* owner) : owner_(owner) {}

CQMSRVSinkManager::~CQMSRVSinkManager() {
  if (!sinks_.empty()) Term();
}

int32_t CQMSRVSinkManager::Init(CQMTSSourceControlBase* source, int32_t channelChangeTimeoutMs) {
  // A second Init without Term would otherwise leave the first set of sinks running.
  if (!sinks_.empty()) Term();

  source_ = source;
  channelChangeCallback_ = owner_ != nullptr ? &ChannelChangeCallback : nullptr;
  channelChangeContext_ = owner_;

  CQMSRVSinkSettings settings;
  std::vector<std::u16string> names;
  settings.GetSinkNames(names);
  CQMGELogWriter* log = CQMGELogWriter::GetInstance();
  if (names.empty()) {
    log->LogFormat(LogLevel::Error,
                   u"Error. CQMSRVSinkManager::Init. Source manager has not found any Quillmarsh "
                   u"sinks");
  } else {
    log->LogFormat(LogLevel::Info,
                   u"Info. CQMSRVSinkManager::Init. Sink manager has found %d sinks in registry. "
                   u"Performing sink initialization",
                   static_cast<int32_t>(names.size()));
  }
  for (const std::u16string& name : names) {
    // A name listed twice is loaded once.
    if (sinks_.count(name) != 0) continue;
    sinks_.emplace(name, std::make_unique<CQMSRVSink>(
                             name, channelChangeTimeoutMs, source_,
                             [this](const TuningParams& tuning, const std::u16string& sinkName) {
                               return RequestChannelChange(tuning, sinkName);
                             }));
  }
  // The map is complete: deliveries may read it from now on. Each sink receives data only
  // once its Start has returned.
  deliveryGate_.Open();
  notifyGate_.Open();
  for (auto& [name, sink] : sinks_) sink->Start();
  return 1;
}

int32_t CQMSRVSinkManager::Term() {
  deliveryGate_.Close();
  notifyGate_.Close();
  for (auto& [name, sink] : sinks_) sink->Stop();
  for (auto& [name, sink] : sinks_) sink.reset();
  sinks_.clear();
  QMLog(LogLevel::Info, u"Info. CQMSRVSinkManager::Term(). Sink manager has terminated");
  return 1;
}

int32_t CQMSRVSinkManager::DistributeTS(const uint8_t* data, int32_t length) {
  if (!deliveryGate_.Enter()) return 1;
  for (auto& [name, sink] : sinks_) sink->DeliverTS(data, length);
  deliveryGate_.Leave();
  return 1;
}

int32_t CQMSRVSinkManager::RequestChannelChange(const TuningParams& tuning,
                                                const std::u16string& sinkName) {
  TuningParams request = tuning;
  const int32_t result = channelChangeCallback_ != nullptr
                             ? channelChangeCallback_(&request, channelChangeContext_)
                             : 0;
  if (result != 0 && tuning.frequency != 0 && notifyGate_.Enter()) {
    for (auto& [name, sink] : sinks_) {
      if (name != sinkName) sink->NotifyChannelChanged(tuning.frequency);
    }
    notifyGate_.Leave();
  }
  return result;
}

int32_t CQMSRVSinkManager::ChannelChangeTimeout(uint32_t chChangeTimeoutMs,
                                                uint32_t waitForSignalTimeoutMs) {
  constexpr uint64_t kLongest = std::numeric_limits<int32_t>::max();
  const uint64_t sum = uint64_t{chChangeTimeoutMs} + waitForSignalTimeoutMs;
  return static_cast<int32_t>(sum > kLongest ? kLongest : sum);
}
