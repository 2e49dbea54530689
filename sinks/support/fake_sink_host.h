// Test host for the sample sinks: loads a sink library, and plays the host's two interfaces
// (IQMSRVSinkInitInfo, IQMSRVSinkHostTunerControl) and its log writer. Channel requests are
// recorded and answered with a configurable result; the frequency list and channel names come
// from maps the test fills. Any thread may call in; tests wait for requests with WaitFor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/module.h"
#include "platform/text/text.h"
#include "quillmarsh/global_memory.h"
#include "quillmarsh/sink.h"

namespace qm::sinks_test {

class FakeSinkHost {
 public:
  explicit FakeSinkHost(std::u16string registryKey) : key_(std::move(registryKey)) {
    info_.host = this;
    tuner_.host = this;
    logging_.host = this;
  }
  ~FakeSinkHost() { Unload(); }

  // Loads the library and runs QMSRV_DLLGetSinkControl and Init; false on any failure.
  bool Load(const std::string& libraryPath) {
    module_ = qm::platform::LoadLibrary(qm::platform::Utf8ToUtf16(libraryPath));
    if (module_ == nullptr) return false;
    auto get = reinterpret_cast<QMSRV_DLLGetSinkControlFn>(
        qm::platform::GetProcAddress(module_, "QMSRV_DLLGetSinkControl"));
    control_ = get != nullptr ? get() : nullptr;
    if (control_ == nullptr) return false;
    control_->lpVtbl->Init(control_, &info_.iface);
    return true;
  }
  void Start() { control_->lpVtbl->Start(control_, &tuner_.iface); }
  void Stop() { control_->lpVtbl->Stop(control_); }
  void Deliver(const uint8_t* data, int32_t length) {
    control_->lpVtbl->OnTSData(control_, data, length);
  }
  void NotifyChannelChanged(int32_t frequency) {
    control_->lpVtbl->OnChannelChanged(control_, frequency);
  }
  // Term, release and unload.
  void Unload() {
    if (control_ != nullptr) {
      control_->lpVtbl->Term(control_);
      auto release = reinterpret_cast<QMSRV_DLLReleaseSinkControlFn>(
          qm::platform::GetProcAddress(module_, "QMSRV_DLLReleaseSinkControl"));
      if (release != nullptr) release(control_);
      control_ = nullptr;
    }
    if (module_ != nullptr) qm::platform::FreeLibrary(module_);
    module_ = nullptr;
  }

  // Filled by the test before the sink asks.
  std::map<int32_t, std::u16string> channels;  // mapped frequency -> channel name
  int32_t changeResult = 1;
  // Runs inside ChangeChannel, on the sink's thread, before it returns (e.g. deliver data).
  std::function<void(int32_t frequency)> onChangeChannel;

  std::vector<int32_t> Requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
  }
  // Waits until the sink has made `count` channel requests; false on timeout.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

 private:
  template <class Interface>
  struct Holder {
    Interface iface;
    FakeSinkHost* host;
  };
  static FakeSinkHost* Of(IQMSRVSinkInitInfo* self) {
    return reinterpret_cast<Holder<IQMSRVSinkInitInfo>*>(self)->host;
  }
  static FakeSinkHost* Of(IQMSRVSinkHostTunerControl* self) {
    return reinterpret_cast<Holder<IQMSRVSinkHostTunerControl>*>(self)->host;
  }

  static const QM_WCHAR* QM_STDCALL HostVersion(IQMSRVSinkInitInfo*);
  static const QM_WCHAR* QM_STDCALL SinkDirectory(IQMSRVSinkInitInfo*);
  static const QM_WCHAR* QM_STDCALL SinkRegistryKey(IQMSRVSinkInitInfo* self);
  static IQMSRVLogging* QM_STDCALL LogWriter(IQMSRVSinkInitInfo* self);
  static int32_t QM_STDCALL ChannelChangeTimeout(IQMSRVSinkInitInfo*);
  static int32_t QM_STDCALL ChangeChannel(IQMSRVSinkHostTunerControl* self,
                                          const TuningParams* tuning);
  static int32_t QM_STDCALL FrequencyList(IQMSRVSinkHostTunerControl* self, void** list,
                                          int32_t* count, uint32_t);
  static int32_t QM_STDCALL ChannelParams(IQMSRVSinkHostTunerControl* self, int32_t frequency,
                                          QM_WCHAR* name);
  static int32_t QM_STDCALL Log(IQMSRVLogging* self, int32_t, const QM_WCHAR* text);

  static const IQMSRVSinkInitInfoVtbl kInfoTable;
  static const IQMSRVSinkHostTunerControlVtbl kTunerTable;
  static const IQMSRVLoggingVtbl kLogTable;

  std::u16string key_;
  Holder<IQMSRVSinkInitInfo> info_{{&kInfoTable}, nullptr};
  Holder<IQMSRVSinkHostTunerControl> tuner_{{&kTunerTable}, nullptr};
  Holder<IQMSRVLogging> logging_{{&kLogTable}, nullptr};
  qm::platform::ModuleHandle module_ = nullptr;
  IQMSRVSinkControl* control_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int32_t> requests_;
  std::vector<std::string> log_;
};

// The tables' entries are named functions: on 32-bit Windows they are __stdcall, which a lambda
// does not convert to.
inline const QM_WCHAR* QM_STDCALL FakeSinkHost::HostVersion(IQMSRVSinkInitInfo*) {
  return u"0.1.0.0";
}
inline const QM_WCHAR* QM_STDCALL FakeSinkHost::SinkDirectory(IQMSRVSinkInitInfo*) {
  return u"/nonexistent";
}
inline const QM_WCHAR* QM_STDCALL FakeSinkHost::SinkRegistryKey(IQMSRVSinkInitInfo* self) {
  return Of(self)->key_.c_str();
}
inline IQMSRVLogging* QM_STDCALL FakeSinkHost::LogWriter(IQMSRVSinkInitInfo* self) {
  return reinterpret_cast<IQMSRVLogging*>(&Of(self)->logging_);
}
inline int32_t QM_STDCALL FakeSinkHost::ChannelChangeTimeout(IQMSRVSinkInitInfo*) { return 30000; }
inline int32_t QM_STDCALL FakeSinkHost::ChangeChannel(IQMSRVSinkHostTunerControl* self,
                                                      const TuningParams* tuning) {
  FakeSinkHost* host = Of(self);
  if (host->onChangeChannel) host->onChangeChannel(tuning->frequency);
  std::lock_guard<std::mutex> guard(host->lock_);
  host->requests_.push_back(tuning->frequency);
  host->changed_.notify_all();
  return host->changeResult;
}
inline int32_t QM_STDCALL FakeSinkHost::FrequencyList(IQMSRVSinkHostTunerControl* self, void** list,
                                                      int32_t* count, uint32_t) {
  FakeSinkHost* host = Of(self);
  *count = static_cast<int32_t>(host->channels.size());
  auto* block = static_cast<int32_t*>(QMGlobalAlloc(QM_GPTR, host->channels.size() * 4 + 10));
  int32_t* at = block;
  for (const auto& entry : host->channels) *at++ = entry.first;
  *list = block;
  return 1;
}
inline int32_t QM_STDCALL FakeSinkHost::ChannelParams(IQMSRVSinkHostTunerControl* self,
                                                      int32_t frequency, QM_WCHAR* name) {
  FakeSinkHost* host = Of(self);
  const auto it = host->channels.find(frequency);
  if (it == host->channels.end()) return 0;
  std::memcpy(name, it->second.c_str(), (it->second.size() + 1) * sizeof(char16_t));
  return 1;
}
inline int32_t QM_STDCALL FakeSinkHost::Log(IQMSRVLogging* self, int32_t, const QM_WCHAR* text) {
  FakeSinkHost* host = reinterpret_cast<Holder<IQMSRVLogging>*>(self)->host;
  std::lock_guard<std::mutex> guard(host->lock_);
  host->log_.push_back(qm::platform::Utf16ToUtf8(text));
  return 1;
}

inline constexpr IQMSRVSinkInitInfoVtbl FakeSinkHost::kInfoTable = {
    HostVersion, SinkDirectory, SinkRegistryKey, LogWriter, ChannelChangeTimeout};
inline constexpr IQMSRVSinkHostTunerControlVtbl FakeSinkHost::kTunerTable = {
    ChangeChannel, FrequencyList, ChannelParams};
inline constexpr IQMSRVLoggingVtbl FakeSinkHost::kLogTable = {Log};

}  // namespace qm::sinks_test
