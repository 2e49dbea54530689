// CQMTSSourceMyTheatre: the plug-in's only data source. It adds the host's DVBCore filters and
// hands everything the host delivers to the hub's subscribers; answers stream information from
// the host channel list; switches MyTheatre's channel for a frequency; asks the host to close.
// One instance per process (GetInstance), created on first use and living until unload.
// Threads: host callbacks run on the host's delivery threads and only read the hub's tables
// through its locks. Init and Close run on the host's thread. ChangeChannel runs on the channel
// changer's caller; GetStreamInfo on the stream handler's wait thread (under its lock); the
// acknowledgement timer fires on the timer service's thread. The frequency map and channel table
// are written only by Init and read without locks afterwards.
// Guide: SetEPGHandler attaches the scan's handler and creates and starts an EPG processor for
// the channel; RemoveEPGHandler stops and deletes it. Both wait for the EPG lock; the EIT
// section callback only tries it and, when busy (a start or stop can take seconds), keeps the
// section from the processor with a warning. The processor is owned.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/channel_database.h"
#include "common/freq_map_file.h"
#include "common/mt_settings.h"
#include "platform/sync/sync.h"
#include "plugin/core/epg_processor_interface.h"
#include "plugin/core/source_control_base.h"
#include "quillmarsh/tuning_params.h"

class CQMTSSourceMyTheatre : public CQMTSSourceControlBase {
 public:
  // DVBCore filter counts (third DVBAddFilter argument).
  static constexpr uint32_t kRawStreamCount = 90;
  static constexpr uint32_t kNotificationCount = 1;
  static constexpr uint32_t kProgramStreamCount = 1;
  static constexpr uint32_t kEITCount = 100;
  static constexpr uint32_t kPMTCount = 90;
  static constexpr uint32_t kAckDelayMs = 50;

  static CQMTSSourceMyTheatre* GetInstance();

  CQMTSSourceMyTheatre();
  ~CQMTSSourceMyTheatre() override;

  // settings: the process-wide object when null.
  int32_t Init(uintptr_t hostWindow, CQMMTSettings* settings = nullptr);
  int32_t Close();
  int32_t AddMyTheatreTSFilters();
  int32_t RemoveMyTheatreTSFilters();

  // Hub operations.
  int32_t CloseSourceProgram() override;
  int32_t SetSectionFilter(uint16_t pid, QMTSSectionCallback callback, void* context) override;
  int32_t GetStreamInfo(StreamInfo* info) override;
  int32_t ChangeChannel(const TuningParams* request) override;
  int32_t GetChannelParams(int32_t frequency, std::u16string* name) override;
  int32_t GetFrequencyList(std::vector<int32_t>* list, int32_t skipUnmapped) override;
  int32_t GetEPGFrequencyList(std::vector<int32_t>* list) override;
  // 0 when attached and processing started, -1 when a handler is still attached.
  int32_t SetEPGHandler(CQMTSSourceEPGHandlerBase* handler) override;
  // Stops and deletes the EPG processor and detaches the handler (the argument is ignored).
  int32_t RemoveEPGHandler(CQMTSSourceEPGHandlerBase* handler) override;

  // How guide processors are made (process-wide; set by the plug-in's wiring before a handler is
  // attached). Null: none are made.
  static void SetEPGProcessorFactory(QMTSEPGProcessorFactory factory);
  // Whether an EPG processor exists now (tests).
  bool HasEPGProcessor();

  // Host callbacks (DVBCore filter callbacks; they reach the one instance).
  static void QM_STDCALL ProcessRawTS(const uint8_t* data, uint32_t length, uint32_t reserved);
  static void QM_STDCALL ProcessPMTPackets(const uint8_t* data, uint32_t length, uint32_t reserved);
  static void QM_STDCALL ProcessRawPS(const uint8_t* data, uint32_t length, uint32_t reserved);
  static void QM_STDCALL ProcessHostNotification(const uint8_t* ignored, uint32_t code,
                                                 uint32_t reserved);
  static void QM_STDCALL ProcessFilterEITSections(const uint8_t* data, uint32_t length,
                                                  uint32_t reserved);
  static void ChannelChangeAckTimerFunc(uint32_t timerId, uintptr_t user);

  // The current tuning record (read by the notification callback without a lock).
  const TuningParams& CurrentTuning() const { return tuning_; }

 private:
  // The instance that the static host callbacks deliver to.
  static std::atomic<CQMTSSourceMyTheatre*> active_;
  // Whether the length error of a raw buffer is to be reported (armed by a switch notification).
  static std::atomic<bool> reportLengthError_;

  void DeliverRawTS(const uint8_t* data, uint32_t length);
  void DeliverEITSection(const uint8_t* data, uint32_t length);
  void DeleteEPGProcessor();
  void DeliverNotification(uint32_t code);
  CQMMTSettings& Settings() const;
  // The host's current service from its channel list; false when the host reports none.
  bool ReadCurrentService(uint16_t& networkId, uint16_t& transportStreamId,
                          uint16_t& programNumber);

  uintptr_t hostWindow_ = 0;
  uint32_t pmtFilter_ = 0;
  uint32_t rawStreamFilter_ = 0;
  uint32_t notificationFilter_ = 0;
  uint32_t programStreamFilter_ = 0;
  uint32_t eitFilter_ = 0;
  TuningParams tuning_;
  CQMMTSettings* settings_ = nullptr;
  FreqMap freqMap_;
  ChannelDatabase channels_;
  std::atomic<uint32_t> ackTimer_{0};
  static std::atomic<QMTSEPGProcessorFactory> epgProcessorFactory_;
  std::unique_ptr<IQMTSEPGProcessor> epgProcessor_;  // under epgLock_
  qm::platform::CriticalSection epgLock_;
};
