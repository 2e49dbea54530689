#include "plugin/sinks/sink.h"

#include <chrono>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/log_writer.h"
#include "common/registry_functions.h"
#include "common/setup_problem.h"
#include "platform/process/global_alloc.h"
#include "platform/text/format.h"
#include "platform/text/text.h"
#include "plugin/core/source_control_base.h"
#include "plugin/sinks/sink_settings.h"

// A virtual function would put a C++ table pointer in front of the two interfaces.
static_assert(!std::is_polymorphic_v<CQMSRVSink>, "the interfaces must start the object");
static_assert(sizeof(int32_t) == 4, "frequencies are handed out as 32-bit numbers");

namespace {

// The C function tables: each entry recovers the object from its interface pointer.
CQMSRVSink* FromInitInfo(IQMSRVSinkInitInfo* self) { return static_cast<CQMSRVSink*>(self); }
CQMSRVSink* FromTuner(IQMSRVSinkHostTunerControl* self) { return static_cast<CQMSRVSink*>(self); }

const QM_WCHAR* QM_STDCALL InitInfoGetHostVersion(IQMSRVSinkInitInfo* self) {
  return FromInitInfo(self)->GetHostVersion();
}
const QM_WCHAR* QM_STDCALL InitInfoGetSinkDirectory(IQMSRVSinkInitInfo* self) {
  return FromInitInfo(self)->GetSinkDirectory();
}
const QM_WCHAR* QM_STDCALL InitInfoGetSinkRegistryKey(IQMSRVSinkInitInfo* self) {
  return FromInitInfo(self)->GetSinkRegistryKey();
}
IQMSRVLogging* QM_STDCALL InitInfoGetLogWriter(IQMSRVSinkInitInfo* self) {
  return FromInitInfo(self)->GetLogWriter();
}
int32_t QM_STDCALL InitInfoGetChannelChangeTimeout(IQMSRVSinkInitInfo* self) {
  return FromInitInfo(self)->GetChannelChangeTimeout();
}

int32_t QM_STDCALL TunerChangeChannel(IQMSRVSinkHostTunerControl* self,
                                      const TuningParams* tuning) {
  return FromTuner(self)->ChangeChannel(tuning);
}
int32_t QM_STDCALL TunerGetFrequencyList(IQMSRVSinkHostTunerControl* self, void** list,
                                         int32_t* count, uint32_t mappedOnly) {
  return FromTuner(self)->GetFrequencyList(list, count, mappedOnly);
}
int32_t QM_STDCALL TunerGetChannelParams(IQMSRVSinkHostTunerControl* self, int32_t frequency,
                                         QM_WCHAR* name) {
  return FromTuner(self)->GetChannelParams(frequency, name);
}

constexpr IQMSRVSinkInitInfoVtbl kInitInfoTable = {
    &InitInfoGetHostVersion, &InitInfoGetSinkDirectory, &InitInfoGetSinkRegistryKey,
    &InitInfoGetLogWriter, &InitInfoGetChannelChangeTimeout};
constexpr IQMSRVSinkHostTunerControlVtbl kTunerTable = {&TunerChangeChannel, &TunerGetFrequencyList,
                                                        &TunerGetChannelParams};

}  // namespace

CQMSRVSink::CQMSRVSink(const std::u16string& name, int32_t channelChangeTimeoutMs,
                       CQMTSSourceControlBase* source, ChannelRequest channelRequest)
    : IQMSRVSinkInitInfo{&kInitInfoTable},
      IQMSRVSinkHostTunerControl{&kTunerTable},
      source_(source),
      channelRequest_(std::move(channelRequest)),
      name_(name),
      registryKey_(std::u16string(kQuillmarshRegistryKey) + kSinksFolder + name),
      channelChangeTimeoutMs_(channelChangeTimeoutMs) {
  QMLog(LogLevel::Info, u"Info. CQMSRVSink::CQMSRVSink. Initializing sink %s", name_);
  Load();
}

void CQMSRVSink::Load() {
  CQMSRVSinkSettings settings;
  if (settings.IsSinkActive(name_) == 0) {
    QMLog(LogLevel::Warning,
          u"Warning. CQMSRVSink::CQMSRVSink. Sink %s is inactive. Skipping it...", name_);
    return;
  }
  std::u16string installPath;
  if (GetInstallPath(installPath) == 0) {
    QMLog(LogLevel::Error,
          u"Error. CQMSRVSink::CQMSRVSink. Unable to retrieve sink Quillmarsh installation path");
    return;
  }
  sinkDirectory_ = installPath + kSinksFolder + name_;
  std::u16string dllName;
  if (settings.GetSinkControlDllName(name_, dllName) == 0) {
    QMLog(LogLevel::Error,
          u"Error. CQMSRVSink::CQMSRVSink. Unable to retrieve sink control DLL name from registry "
          u"(sink %s)",
          name_);
    return;
  }
  const std::u16string dllPath = sinkDirectory_ + u"\\" + dllName;
  module_ = qm::platform::LoadLibrary(dllPath);
  if (module_ == nullptr) {
    QMLog(LogLevel::Error, u"Error. CQMSRVSink::CQMSRVSink. Unable to load sink control DLL %s",
          dllPath);
    QMLog(LogLevel::Error, u"Error. CQMSRVSink::CQMSRVSink. Loader reported: %s",
          qm::platform::LastModuleError());
    return;
  }
  auto getControl = reinterpret_cast<QMSRV_DLLGetSinkControlFn>(
      qm::platform::GetProcAddress(module_, kGetSinkControlExport));
  if (getControl == nullptr) {
    // The DLL stays loaded until the sink is destroyed.
    QMLog(LogLevel::Error,
          u"Error. CQMSRVSink::CQMSRVSink. Unable to locate QMSRV_DLLGetSinkControl function in "
          u"the control DLL of the %s sink",
          name_);
    return;
  }
  IQMSRVSinkControl* control = nullptr;
  try {
    control = getControl();
  } catch (...) {
    control = nullptr;
    QMLog(LogLevel::Error,
          u"Error. CQMSRVSink::CQMSRVSink. An exception has happened while calling "
          u"QMSRV_DLLGetSinkControl function of the %s sink",
          name_);
  }
  if (control == nullptr) {
    QMLog(LogLevel::Error,
          u"Error. CQMSRVSink::CQMSRVSink. NULL pointer has been returned from "
          u"QMSRV_DLLGetSinkControl function of the %s sink",
          name_);
    return;
  }
  control_ = control;
  control_->lpVtbl->Init(control_, static_cast<IQMSRVSinkInitInfo*>(this));
  QMLog(LogLevel::Info, u"Info. CQMSRVSink::CQMSRVSink. Sink %s was successfully initialized",
        name_);
}

CQMSRVSink::~CQMSRVSink() {
  if (module_ == nullptr) return;
  if (control_ != nullptr) {
    QMLog(LogLevel::Info, u"Info. CQMSRVSink::~CQMSRVSink(). Terminating sink %s", name_);
    control_->lpVtbl->Term(control_);
  }
  auto release = reinterpret_cast<QMSRV_DLLReleaseSinkControlFn>(
      qm::platform::GetProcAddress(module_, kReleaseSinkControlExport));
  if (release != nullptr) {
    QMLog(LogLevel::Info,
          u"Info. CQMSRVSink::~CQMSRVSink(). Releasing control interface of sink %s", name_);
    try {
      release(control_);
    } catch (...) {
      QMLog(LogLevel::Error,
            u"Error. CQMSRVSink::~CQMSRVSink. Unhandled exception while calling "
            u"QMSRV_DLLReleaseSinkControl DLL function of sink %s",
            name_);
    }
  } else {
    QMLog(LogLevel::Error,
          u"Error. CQMSRVSink::~CQMSRVSink. Unable to locate QMSRV_DLLReleaseSinkControl function "
          u"in contro DLL of sink %s",
          name_);
  }
  control_ = nullptr;
  qm::platform::FreeLibrary(module_);
  module_ = nullptr;
}

void CQMSRVSink::Start() {
  if (control_ == nullptr) return;
  QMLog(LogLevel::Info, u"Info. CQMSRVSink::Start. Starting sink %s", name_);
  control_->lpVtbl->Start(control_, static_cast<IQMSRVSinkHostTunerControl*>(this));
  dataFailed_.store(false);
  started_.store(true);
}

void CQMSRVSink::Stop() {
  if (control_ == nullptr || !started_.exchange(false)) return;
  QMLog(LogLevel::Info, u"Info. CQMSRVSink::Stop(). Stopping sink %s", name_);
  control_->lpVtbl->Stop(control_);
}

void CQMSRVSink::DeliverTS(const uint8_t* data, int32_t length) {
  if (!started_.load(std::memory_order_acquire) || dataFailed_.load(std::memory_order_relaxed))
    return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begun = Clock::now();
  // An exception that left the sink here would unwind into the host's delivery thread and end
  // the host: the sink is cut off from the stream instead, until it is started again.
  try {
    control_->lpVtbl->OnTSData(control_, data, length);
  } catch (...) {
    if (!dataFailed_.exchange(true)) {
      QMReportSetupProblem(
          SetupSeverity::Error, u"CQMSRVSink::DeliverTS",
          qm::platform::FormatToString(
              u"Sink %s threw an exception from OnTSData; it gets no more stream until it is "
              u"started again. Fix the sink, or set \"Active\" of its registry key to 0",
              name_));
    }
    return;
  }
  const auto heldMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
  if (heldMs >= kSlowDeliveryMs) {
    QMReportSetupProblem(
        SetupSeverity::Warning, u"CQMSRVSink::DeliverTS",
        qm::platform::FormatToString(
            u"Sink %s held OnTSData for %d ms; every sink's stream and every channel change "
            u"waited meanwhile. A sink must return from OnTSData at once (queue the data for a "
            u"thread of its own)",
            name_, static_cast<int32_t>(heldMs)));
  }
}

void CQMSRVSink::NotifyChannelChanged(int32_t frequency) {
  if (started_.load()) control_->lpVtbl->OnChannelChanged(control_, frequency);
}

IQMSRVLogging* CQMSRVSink::GetLogWriter() const { return CQMGELogWriter::GetInstance(); }

int32_t CQMSRVSink::ChangeChannel(const TuningParams* tuning) {
  if (tuning == nullptr) {
    QMLog(LogLevel::Error,
          u"Error. CQMSRVSink::ChangeChannel. Sink %s has passed no tuning parameters", name_);
    return 0;
  }
  QMLog(LogLevel::Info,
        u"Info. CQMSRVSink::ChangeChannel. Sink %s has requested channel change with frequency %d",
        name_, tuning->frequency);
  const TuningParams copy = *tuning;
  return channelRequest_ ? channelRequest_(copy, name_) : 0;
}

int32_t CQMSRVSink::GetFrequencyList(void** list, int32_t* count, uint32_t mappedOnly) {
  constexpr uint32_t kFlagByte = 0xFF;
  CQMTSSourceControlBase* source = source_;
  std::vector<int32_t> frequencies;
  if (list == nullptr || count == nullptr || source == nullptr ||
      source->GetFrequencyList(&frequencies, (mappedOnly & kFlagByte) != 0 ? 1 : 0) == 0) {
    QMLog(LogLevel::Error,
          u"Error. CQMSRVSink::GetFrequencyList. Request for frequency list has failed at source");
    return 0;
  }
  const int32_t n = static_cast<int32_t>(frequencies.size());
  *count = n;
  if (n == 0) {
    *list = qm::platform::GlobalAlloc(qm::platform::GPTR, kEmptyFrequencyListBytes);
    return 1;
  }
  const size_t bytes = frequencies.size() * sizeof(int32_t);
  *list = qm::platform::GlobalAlloc(qm::platform::GPTR, bytes);
  if (*list == nullptr) {
    QMLog(LogLevel::Error,
          u"Error. CQMSRVSink::GetFrequencyList. Unable to allocate %d bytes of memory for "
          u"frequency list",
          static_cast<int64_t>(bytes));
    return 0;
  }
  void* block = qm::platform::GlobalLock(*list);
  std::memcpy(block, frequencies.data(), bytes);
  qm::platform::GlobalUnlock(*list);
  return 1;
}

int32_t CQMSRVSink::GetChannelParams(int32_t frequency, char16_t* name) {
  CQMTSSourceControlBase* source = source_;
  std::u16string channel;
  if (name == nullptr || source == nullptr || source->GetChannelParams(frequency, &channel) == 0) {
    QMLog(LogLevel::Error,
          u"Error. CQMSRVSink::GetChannelParams. Request for channel parameters has failed at "
          u"source");
    return 0;
  }
  qm::platform::WideCopyTruncate(name, QM_SINK_CHANNEL_NAME_UNITS, channel);
  return 1;
}
