#include "plugin/core/source_control_base.h"

#include "common/log_writer.h"

CQMTSSourceControlBase::~CQMTSSourceControlBase() { ClearAllFilters(); }

int32_t CQMTSSourceControlBase::SetCMDFilter(QMTSCommandCallback callback, void* context) {
  return cmd_filters_.Subscribe(
      CommandEntry{callback, context},
      u"Error. CQMTSSourceControlBase::SetCMDFilter. No empty slots for a new filter");
}

int32_t CQMTSSourceControlBase::RemoveCMDFilter(int32_t id) {
  return cmd_filters_.Unsubscribe(
      id, u"Error. CQMTSSourceControlBase::RemoveCMDFilter. Invalid filter ID %d");
}

int32_t CQMTSSourceControlBase::GetCMDFilterCount() { return cmd_filters_.Count(); }

int32_t CQMTSSourceControlBase::SetTSFilter(QMTSStreamCallback callback, void* context,
                                            uint32_t value) {
  return ts_filters_.Subscribe(
      StreamEntry{callback, context, value},
      u"Error. CQMTSSourceControlBase::SetTSFilter. No empty slots for a new filter");
}

int32_t CQMTSSourceControlBase::RemoveTSFilter(int32_t id) {
  return ts_filters_.Unsubscribe(
      id, u"Error. CQMTSSourceControlBase::RemoveTSFilter. Invalid filter ID %d");
}

int32_t CQMTSSourceControlBase::GetTSFilterCount() { return ts_filters_.Count(); }

int32_t CQMTSSourceControlBase::SetPSFilter(QMTSProgramStreamCallback callback, void* context) {
  return ps_filters_.Subscribe(
      ProgramStreamEntry{callback, context},
      u"Error. CQMTSSourceControlBase::SetPSFilter. No empty slots for a new filter");
}

int32_t CQMTSSourceControlBase::RemovePSFilter(int32_t id) {
  return ps_filters_.Unsubscribe(
      id, u"Error. CQMTSSourceControlBase::RemovePSFilter. Invalid filter ID %d");
}

int32_t CQMTSSourceControlBase::GetPSFilterCount() { return ps_filters_.Count(); }

int32_t CQMTSSourceControlBase::SetPESFilter(uint16_t pid, QMTSPESCallback callback,
                                             void* context) {
  return pes_filters_.Subscribe(
      PESEntry{callback, context, pid},
      u"Error. CQMTSSourceControlBase::SetPESFilter. No empty slots for a new filter");
}

int32_t CQMTSSourceControlBase::RemovePESFilter(int32_t id) {
  return pes_filters_.Unsubscribe(
      id, u"Error. CQMTSSourceControlBase::RemovePESFilter. Invalid filter ID %d");
}

int32_t CQMTSSourceControlBase::GetPESFilterCount() { return pes_filters_.Count(); }

int32_t CQMTSSourceControlBase::SetSectionFilter(uint16_t pid, QMTSSectionCallback callback,
                                                 void* context) {
  return section_filters_.Subscribe(
      SectionEntry{callback, context, pid},
      u"Error. CQMTSSourceControlBase::SetSectionFilter. No empty slots for a new filter");
}

int32_t CQMTSSourceControlBase::RemoveSectionFilter(int32_t id) {
  return section_filters_.Unsubscribe(
      id, u"Error. CQMTSSourceControlBase::RemoveSectionFilter. Invalid filter ID %d");
}

int32_t CQMTSSourceControlBase::GetSectionFilterCount() { return section_filters_.Count(); }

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
  if (!ts_filters_.CallAll([&](const StreamEntry& e) { e.callback(data, length, e.context); })) {
    QMLog(LogLevel::Warning,
          u"Warning. CQMTSSourceControlBase::CallAllStreamFilters. Subscribers array is blocked. "
          u"Dropping buffer");
  }
  return 1;
}

int32_t CQMTSSourceControlBase::CallAllProgramStreamFilters(const uint8_t* data, int32_t length) {
  if (!ps_filters_.CallAll(
          [&](const ProgramStreamEntry& e) { e.callback(data, length, e.context); })) {
    QMLog(LogLevel::Warning,
          u"Warning. CQMTSSourceControlBase::CallAllProgramStreamFilters. Subscribers array is "
          u"blocked. Dropping buffer");
  }
  return 1;
}

int32_t CQMTSSourceControlBase::CallAllCMDFilters(int32_t command, intptr_t parameter) {
  if (!cmd_filters_.CallAll(
          [&](const CommandEntry& e) { e.callback(command, parameter, e.context); })) {
    QMLog(LogLevel::Error,
          u"Error. CQMTSSourceControlBase::CallAllCMDFilters. Command %d is dropped because it "
          u"clashes with client table update",
          command);
  }
  return 1;
}

int32_t CQMTSSourceControlBase::CallAllSectionFilters(const uint8_t* data, int32_t length) {
  if (!section_filters_.CallAll([&](const SectionEntry& e) {
        if (e.pid == kEITPid) e.callback(kEITPid, data, length, e.context);
      })) {
    QMLog(LogLevel::Warning,
          u"Warning. CQMTSSourceControlBase::CallAllSectionFilters. Subscribers array is blocked. "
          u"Dropping buffer");
  }
  return 1;
}

int32_t CQMTSSourceControlBase::ClearAllFilters() {
  ps_filters_.Clear();
  ts_filters_.Clear();
  cmd_filters_.Clear();
  pes_filters_.Clear();
  section_filters_.Clear();
  epg_handler_.store(nullptr);
  return 1;
}
