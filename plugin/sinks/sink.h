// CQMSRVSink: the host side of one sink listed in the registry. It loads the sink's control DLL
// ("Install path"\Sinks\<name>\<SinkControl>), obtains and initialises its IQMSRVSinkControl, and
// offers the sink the host's two C interfaces: IQMSRVSinkInitInfo (first base, at the start of
// the object) and IQMSRVSinkHostTunerControl (second base). The class has no virtual functions,
// so each interface pointer is the object's function table pointer, usable by a sink built by
// any compiler against include/quillmarsh/ only.
//
// A sink that is inactive or fails to load keeps no control interface and receives no calls.
// Threads: construction, Start, Stop and destruction run on the manager's Init/Term thread.
// DeliverTS runs on delivery threads; the tuner control methods run on the sink's own threads.
// Start and Stop open and close the sink to DeliverTS and NotifyChannelChanged, so a sink hears
// no stream before its Start returned and none after its Stop began (the manager also waits
// for deliveries and notifications in flight before it stops any sink).
// Exceptions are caught around the two DLL entry points and around OnTSData, which runs on the
// host's delivery thread: a sink that throws there gets no more stream until its next Start,
// and a call that holds the thread for a second or more is reported (both on standard error and
// in the log).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/process/module.h"
#include "quillmarsh/sink.h"

class CQMTSSourceControlBase;

class CQMSRVSink : public IQMSRVSinkInitInfo, public IQMSRVSinkHostTunerControl {
 public:
  static constexpr char16_t kHostVersion[] = u"0.1.0.0";
  static constexpr char kGetSinkControlExport[] = "QMSRV_DLLGetSinkControl";
  static constexpr char kReleaseSinkControlExport[] = "QMSRV_DLLReleaseSinkControl";
  // An OnTSData call that takes this long is reported: the host's delivery thread waited.
  static constexpr int64_t kSlowDeliveryMs = 1000;
  // A zeroed block handed out for an empty frequency list.
  static constexpr size_t kEmptyFrequencyListBytes = 10;

  // Where the sink's channel requests go (its manager): (tuning, sink name) -> result.
  using ChannelRequest = std::function<int32_t(const TuningParams&, const std::u16string&)>;

  // Loads and initialises the sink; every failure is logged and leaves it without control.
  // source answers the frequency list and channel name requests (not owned; may be null).
  CQMSRVSink(const std::u16string& name, int32_t channelChangeTimeoutMs,
             CQMTSSourceControlBase* source, ChannelRequest channelRequest);
  // Terminates and releases the control interface, then unloads the DLL.
  ~CQMSRVSink();

  CQMSRVSink(const CQMSRVSink&) = delete;
  CQMSRVSink& operator=(const CQMSRVSink&) = delete;

  // Hands the sink its tuner control; nothing without a control interface.
  void Start();
  // Stops the sink; nothing without a control interface or when it was not started.
  void Stop();

  bool HasControl() const { return control_ != nullptr; }
  const std::u16string& GetName() const { return name_; }
  // OnTSData / OnChannelChanged on a started sink; otherwise nothing.
  void DeliverTS(const uint8_t* data, int32_t length);
  void NotifyChannelChanged(int32_t frequency);

  // IQMSRVSinkInitInfo.
  const char16_t* GetHostVersion() const { return kHostVersion; }
  const char16_t* GetSinkDirectory() const { return sinkDirectory_.c_str(); }
  const char16_t* GetSinkRegistryKey() const { return registryKey_.c_str(); }
  IQMSRVLogging* GetLogWriter() const;
  int32_t GetChannelChangeTimeout() const { return channelChangeTimeoutMs_; }

  // IQMSRVSinkHostTunerControl. ChangeChannel blocks for up to the channel change timeout.
  int32_t ChangeChannel(const TuningParams* tuning);
  // *list: a QMGlobalAlloc block the sink frees; only the low byte of mappedOnly is read.
  int32_t GetFrequencyList(void** list, int32_t* count, uint32_t mappedOnly);
  // name: QM_SINK_CHANNEL_NAME_UNITS wide characters; a longer name is cut to fit.
  int32_t GetChannelParams(int32_t frequency, char16_t* name);

 private:
  void Load();

  CQMTSSourceControlBase* source_;
  ChannelRequest channelRequest_;
  std::u16string name_;
  std::u16string registryKey_;
  std::u16string sinkDirectory_;
  int32_t channelChangeTimeoutMs_;
  qm::platform::ModuleHandle module_ = nullptr;
  IQMSRVSinkControl* control_ = nullptr;
  std::atomic<bool> started_{false};
  std::atomic<bool> dataFailed_{false};  // OnTSData threw since the last Start
};
