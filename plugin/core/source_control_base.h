// CQMTSSourceControlBase: the filter hub and the plug-in's source interface.
// Components subscribe callbacks for one of five kinds (program stream, transport stream, command,
// PES, PSI section); the concrete source hands every host buffer or event to all subscribers of
// its kind through the CallAll* operations.
//
// Tables: each kind has a fixed table of kFilterSlots entries and its own recursive lock. A filter
// identifier is the entry's index; an entry is free while its callback is null.
// Locks: subscribing, unsubscribing and counting wait for the kind's lock; delivery only tries it
// and drops the buffer (logged) when another thread holds it, so delivery never blocks. A
// callback may subscribe or unsubscribe on its own kind (the locks are recursive). A delivery holds
// exactly one kind's lock while it calls the subscribers on the delivering thread.
// Buffers: delivery passes the host's buffer as is (no copy, no allocation); subscribers may use
// it only for the duration of the call.
// Ownership: the guide handler pointer is not owned. A handler that a std::shared_ptr owns is
// kept alive by the EPG processor's workers (they share its ownership) until the last of them
// has ended, so a worker abandoned inside a handler call never finds it freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync/sync.h"
#include "plugin/core/filter_table.h"
#include "plugin/core/stream_info.h"
#include "quillmarsh/abi.h"
#include "quillmarsh/tuning_params.h"

// Callback types; results are ignored by the hub.
typedef int32_t(QM_STDCALL* QMTSStreamCallback)(const uint8_t* packets, int32_t length,
                                                void* context);
typedef int32_t(QM_STDCALL* QMTSProgramStreamCallback)(const uint8_t* data, int32_t length,
                                                       void* context);
// The parameter is a value or a pointer, by command (command 2 passes a TuningParams*).
typedef int32_t(QM_STDCALL* QMTSCommandCallback)(int32_t command, intptr_t parameter,
                                                 void* context);
typedef int32_t(QM_STDCALL* QMTSSectionCallback)(int32_t pid, const uint8_t* section,
                                                 int32_t length, void* context);
// PES subscriptions are stored like section subscriptions; nothing delivers them.
typedef int32_t(QM_STDCALL* QMTSPESCallback)(int32_t pid, const uint8_t* pes, int32_t length,
                                             void* context);

// Command codes handed to command subscribers.
enum : int32_t {
  kQMCommandHostNotification = 1,  // host notification 0x80000100; parameter 0
  kQMCommandChannelChanged = 2,    // parameter: the adapter's current TuningParams*
};

// The one programme-guide handler the hub holds (implemented by the EPG callback handler).
// weak_from_this() lets the EPG processor share the ownership of a handler owned by a
// std::shared_ptr; a handler owned otherwise must outlive every worker that may call it.
class CQMTSSourceEPGHandlerBase : public std::enable_shared_from_this<CQMTSSourceEPGHandlerBase> {
 public:
  virtual ~CQMTSSourceEPGHandlerBase() = default;
  virtual int32_t NoEPGData() { return 0; }
  // listing: a string the caller owns, valid for the call; length in UTF-16 units.
  virtual int32_t OnEPGScheduleData(int32_t frequency, const char16_t* listing, int32_t length) {
    (void)frequency;
    (void)listing;
    (void)length;
    return 0;
  }
  virtual int32_t EPGParsingCompleted() { return 0; }
};

class CQMTSSourceControlBase {
 public:
  static constexpr int32_t kFilterSlots = 8;
  static constexpr int32_t kEITPid = 0x12;  // the only PID whose section subscribers are called

  CQMTSSourceControlBase() = default;
  CQMTSSourceControlBase(const CQMTSSourceControlBase&) = delete;
  CQMTSSourceControlBase& operator=(const CQMTSSourceControlBase&) = delete;

  // Virtual operations, in table order. Subscribe operations return the filter id or -1 when the
  // table is full; unsubscribe operations return their argument (an id above 7 is logged).
  virtual ~CQMTSSourceControlBase();
  virtual int32_t SetCMDFilter(QMTSCommandCallback callback, void* context);
  virtual int32_t RemoveCMDFilter(int32_t id);
  virtual int32_t GetCMDFilterCount();
  virtual int32_t SetTSFilter(QMTSStreamCallback callback, void* context, uint32_t value);
  virtual int32_t RemoveTSFilter(int32_t id);
  virtual int32_t GetTSFilterCount();
  virtual int32_t SetPSFilter(QMTSProgramStreamCallback callback, void* context);
  virtual int32_t RemovePSFilter(int32_t id);
  virtual int32_t GetPSFilterCount();
  virtual int32_t SetPESFilter(uint16_t pid, QMTSPESCallback callback, void* context);
  virtual int32_t RemovePESFilter(int32_t id);
  virtual int32_t GetPESFilterCount();
  virtual int32_t SetSectionFilter(uint16_t pid, QMTSSectionCallback callback, void* context);
  virtual int32_t RemoveSectionFilter(int32_t id);
  virtual int32_t GetSectionFilterCount();
  // Returns 0 when stored, -1 when a handler is already set (the first one stays).
  virtual int32_t SetEPGHandler(CQMTSSourceEPGHandlerBase* handler);
  // Clears the handler whatever the argument; returns 0.
  virtual int32_t RemoveEPGHandler(CQMTSSourceEPGHandlerBase* handler);
  virtual int32_t IsEPGHandlerSet();
  // Source operations: the base does nothing and returns 0 (failure).
  virtual int32_t GetStreamInfo(StreamInfo* info);
  virtual int32_t ChangeChannel(const TuningParams* request);
  virtual int32_t CloseSourceProgram();
  virtual int32_t GetChannelParams(int32_t frequency, std::u16string* name);
  virtual int32_t GetFrequencyList(std::vector<int32_t>* list, int32_t skipUnmapped);
  virtual int32_t GetEPGFrequencyList(std::vector<int32_t>* list);

  // Delivery, for the concrete source; each returns 1. Never waits for a lock.
  int32_t CallAllStreamFilters(const uint8_t* data, int32_t length);
  int32_t CallAllProgramStreamFilters(const uint8_t* data, int32_t length);
  int32_t CallAllCMDFilters(int32_t command, intptr_t parameter);
  int32_t CallAllSectionFilters(const uint8_t* data, int32_t length);

  // Frees every entry of all kinds and clears the guide handler without taking the locks; only
  // while no delivery or subscription change can run. Returns 1.
  int32_t ClearAllFilters();

 protected:
  CQMTSSourceEPGHandlerBase* GetEPGHandler() const { return epg_handler_.load(); }

 private:
  struct ProgramStreamEntry {
    QMTSProgramStreamCallback callback;
    void* context;
  };
  struct StreamEntry {
    QMTSStreamCallback callback;
    void* context;
    uint32_t value;
  };
  struct CommandEntry {
    QMTSCommandCallback callback;
    void* context;
  };
  struct PESEntry {
    QMTSPESCallback callback;
    void* context;
    uint16_t pid;
  };
  struct SectionEntry {
    QMTSSectionCallback callback;
    void* context;
    uint16_t pid;
  };

  FilterTable<ProgramStreamEntry, kFilterSlots> ps_filters_;
  FilterTable<StreamEntry, kFilterSlots> ts_filters_;
  FilterTable<CommandEntry, kFilterSlots> cmd_filters_;
  FilterTable<PESEntry, kFilterSlots> pes_filters_;
  FilterTable<SectionEntry, kFilterSlots> section_filters_;
  std::atomic<CQMTSSourceEPGHandlerBase*> epg_handler_{nullptr};  // not owned
};
