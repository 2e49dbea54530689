#include "plugin/core/source_control_base.h"

#include "common/log_writer.h"

namespace {

// First free entry (callback null) from index 0 gets the new subscription; -1 when full.
template <class Entry, size_t N>
int32_t Subscribe(Entry (&table)[N], qm::platform::CriticalSection& lock, const Entry& entry,
                  const char16_t* fullText) {
  qm::platform::CriticalSectionGuard guard(lock);
  for (size_t i = 0; i < N; ++i) {
    if (table[i].callback == nullptr) {
      table[i] = entry;
      return static_cast<int32_t>(i);
    }
  }
  QMLog(LogLevel::Error, fullText);
  return -1;
}

// Clears callback and context; any value or PID word stays as it was.
template <class Entry, size_t N>
int32_t Unsubscribe(Entry (&table)[N], qm::platform::CriticalSection& lock, int32_t id,
                    const char16_t* invalidFormat) {
  qm::platform::CriticalSectionGuard guard(lock);
  if (static_cast<uint32_t>(id) >= N) {
    QMLog(LogLevel::Error, invalidFormat, id);
  } else {
    table[id].callback = nullptr;
    table[id].context = nullptr;
  }
  return id;
}

template <class Entry, size_t N>
int32_t Count(const Entry (&table)[N], qm::platform::CriticalSection& lock) {
  qm::platform::CriticalSectionGuard guard(lock);
  int32_t used = 0;
  for (const Entry& e : table) {
    if (e.callback != nullptr) ++used;
  }
  return used;
}

template <class Entry, size_t N>
void Clear(Entry (&table)[N]) {
  for (Entry& e : table) e = Entry{};
}

}  // namespace

CQMTSSourceControlBase::~CQMTSSourceControlBase() { ClearAllFilters(); }

int32_t CQMTSSourceControlBase::SetCMDFilter(QMTSCommandCallback callback, void* context) {
  return Subscribe(cmd_filters_, cmd_lock_, CommandEntry{callback, context},
                   u"Error. CQMTSSourceControlBase::SetCMDFilter. No empty slots for a new filter");
}

int32_t CQMTSSourceControlBase::RemoveCMDFilter(int32_t id) {
  return Unsubscribe(cmd_filters_, cmd_lock_, id,
                     u"Error. CQMTSSourceControlBase::RemoveCMDFilter. Invalid filter ID %d");
}

int32_t CQMTSSourceControlBase::GetCMDFilterCount() { return Count(cmd_filters_, cmd_lock_); }

int32_t CQMTSSourceControlBase::SetTSFilter(QMTSStreamCallback callback, void* context,
                                            uint32_t value) {
  return Subscribe(ts_filters_, ts_lock_, StreamEntry{callback, context, value},
                   u"Error. CQMTSSourceControlBase::SetTSFilter. No empty slots for a new filter");
}

int32_t CQMTSSourceControlBase::RemoveTSFilter(int32_t id) {
  return Unsubscribe(ts_filters_, ts_lock_, id,
                     u"Error. CQMTSSourceControlBase::RemoveTSFilter. Invalid filter ID %d");
}

int32_t CQMTSSourceControlBase::GetTSFilterCount() { return Count(ts_filters_, ts_lock_); }

int32_t CQMTSSourceControlBase::SetPSFilter(QMTSProgramStreamCallback callback, void* context) {
  return Subscribe(ps_filters_, ps_lock_, ProgramStreamEntry{callback, context},
                   u"Error. CQMTSSourceControlBase::SetPSFilter. No empty slots for a new filter");
}

int32_t CQMTSSourceControlBase::RemovePSFilter(int32_t id) {
  return Unsubscribe(ps_filters_, ps_lock_, id,
                     u"Error. CQMTSSourceControlBase::RemovePSFilter. Invalid filter ID %d");
}

int32_t CQMTSSourceControlBase::GetPSFilterCount() { return Count(ps_filters_, ps_lock_); }

int32_t CQMTSSourceControlBase::SetPESFilter(uint16_t pid, QMTSPESCallback callback,
                                             void* context) {
  return Subscribe(pes_filters_, pes_lock_, PESEntry{callback, context, pid},
                   u"Error. CQMTSSourceControlBase::SetPESFilter. No empty slots for a new filter");
}

int32_t CQMTSSourceControlBase::RemovePESFilter(int32_t id) {
  return Unsubscribe(pes_filters_, pes_lock_, id,
                     u"Error. CQMTSSourceControlBase::RemovePESFilter. Invalid filter ID %d");
}

int32_t CQMTSSourceControlBase::GetPESFilterCount() { return Count(pes_filters_, pes_lock_); }

int32_t CQMTSSourceControlBase::SetSectionFilter(uint16_t pid, QMTSSectionCallback callback,
                                                 void* context) {
  return Subscribe(
      section_filters_, section_lock_, SectionEntry{callback, context, pid},
      u"Error. CQMTSSourceControlBase::SetSectionFilter. No empty slots for a new filter");
}

int32_t CQMTSSourceControlBase::RemoveSectionFilter(int32_t id) {
  return Unsubscribe(section_filters_, section_lock_, id,
                     u"Error. CQMTSSourceControlBase::RemoveSectionFilter. Invalid filter ID %d");
}

int32_t CQMTSSourceControlBase::GetSectionFilterCount() {
  return Count(section_filters_, section_lock_);
}

int32_t CQMTSSourceControlBase::SetEPGHandler(CQMTSSourceEPGHandlerBase* handler) {
  CQMTSSourceEPGHandlerBase* expected = nullptr;
  return epg_handler_.compare_exchange_strong(expected, handler) ? 0 : -1;
}

int32_t CQMTSSourceControlBase::RemoveEPGHandler(CQMTSSourceEPGHandlerBase* handler) {
  (void)handler;
  epg_handler_.store(nullptr);
  return 0;
}

int32_t CQMTSSourceControlBase::IsEPGHandlerSet() { return epg_handler_.load() != nullptr ? 1 : 0; }

int32_t CQMTSSourceControlBase::GetStreamInfo(StreamInfo* info) {
  (void)info;
  return 0;
}

int32_t CQMTSSourceControlBase::ChangeChannel(const TuningParams* request) {
  (void)request;
  return 0;
}

int32_t CQMTSSourceControlBase::CloseSourceProgram() { return 0; }

int32_t CQMTSSourceControlBase::GetChannelParams(int32_t frequency, std::u16string* name) {
  (void)frequency;
  (void)name;
  return 0;
}

int32_t CQMTSSourceControlBase::GetFrequencyList(std::vector<int32_t>* list, int32_t skipUnmapped) {
  (void)list;
  (void)skipUnmapped;
  return 0;
}

int32_t CQMTSSourceControlBase::GetEPGFrequencyList(std::vector<int32_t>* list) {
  (void)list;
  return 0;
}

// Delivery: one try-lock, at most eight indirect calls, no allocation and no copy. Callback and
// context are read before each call, so a callback may remove itself or others.

int32_t CQMTSSourceControlBase::CallAllStreamFilters(const uint8_t* data, int32_t length) {
  qm::platform::CriticalSectionTryGuard guard(ts_lock_);
  if (!guard) {
    QMLog(LogLevel::Warning,
          u"Warning. CQMTSSourceControlBase::CallAllStreamFilters. Subscribers array is blocked. "
          u"Dropping buffer");
    return 1;
  }
  for (const StreamEntry& e : ts_filters_) {
    const QMTSStreamCallback callback = e.callback;
    if (callback != nullptr) callback(data, length, e.context);
  }
  return 1;
}

int32_t CQMTSSourceControlBase::CallAllProgramStreamFilters(const uint8_t* data, int32_t length) {
  qm::platform::CriticalSectionTryGuard guard(ps_lock_);
  if (!guard) {
    QMLog(LogLevel::Warning,
          u"Warning. CQMTSSourceControlBase::CallAllProgramStreamFilters. Subscribers array is "
          u"blocked. Dropping buffer");
    return 1;
  }
  for (const ProgramStreamEntry& e : ps_filters_) {
    const QMTSProgramStreamCallback callback = e.callback;
    if (callback != nullptr) callback(data, length, e.context);
  }
  return 1;
}

int32_t CQMTSSourceControlBase::CallAllCMDFilters(int32_t command, intptr_t parameter) {
  qm::platform::CriticalSectionTryGuard guard(cmd_lock_);
  if (!guard) {
    QMLog(LogLevel::Error,
          u"Error. CQMTSSourceControlBase::CallAllCMDFilters. Command %d is dropped because it "
          u"clashes with client table update",
          command);
    return 1;
  }
  for (const CommandEntry& e : cmd_filters_) {
    const QMTSCommandCallback callback = e.callback;
    if (callback != nullptr) callback(command, parameter, e.context);
  }
  return 1;
}

int32_t CQMTSSourceControlBase::CallAllSectionFilters(const uint8_t* data, int32_t length) {
  qm::platform::CriticalSectionTryGuard guard(section_lock_);
  if (!guard) {
    QMLog(LogLevel::Warning,
          u"Warning. CQMTSSourceControlBase::CallAllSectionFilters. Subscribers array is blocked. "
          u"Dropping buffer");
    return 1;
  }
  for (const SectionEntry& e : section_filters_) {
    const QMTSSectionCallback callback = e.callback;
    if (callback != nullptr && e.pid == kEITPid) callback(kEITPid, data, length, e.context);
  }
  return 1;
}

int32_t CQMTSSourceControlBase::ClearAllFilters() {
  Clear(ps_filters_);
  Clear(ts_filters_);
  Clear(cmd_filters_);
  Clear(pes_filters_);
  Clear(section_filters_);
  epg_handler_.store(nullptr);
  return 1;
}
