// CQMTSEPGSeenService (see epg_seen_service.h).
#include "plugin/epg/epg_seen_service.h"

#include "common/log_writer.h"
#include "plugin/epg/epg_eit_xml_writer.h"

namespace {

bool Stopped(const std::atomic<int32_t>* stopFlag) {
  return stopFlag != nullptr && stopFlag->load(std::memory_order_relaxed) != 0;
}

}  // namespace

int32_t CQMTSEPGSeenService::AddSection(const uint8_t* section, int32_t length) {
  if (completed_) return 0;
  const int32_t tableId = section[eit::kTableId];
  const int32_t t = tableId - eit::kFirstScheduleTableId;
  if (t < 0 || t >= eit::kScheduleTableCount) {
    QMLog(LogLevel::Error, u"Error. CQMTSEPGSeenService::AddSection. Table id is invalid (%d)",
          tableId);
    return 0;
  }
  if (!tables_[t]) tables_[t] = std::make_unique<CQMTSEPGTable>();
  const int32_t r = tables_[t]->AddSection(section, length);
  if (r == 1 && IsCompleted()) {
    QMLog(
        LogLevel::Info,
        u"Info. CQMTSEPGSeenService::AddSection. EPG parsing is completed for stream with NID %d, "
        u"TID %d, SID %d",
        key_.originalNetworkId, key_.transportStreamId, key_.serviceId);
    return 2;
  }
  return r;
}

bool CQMTSEPGSeenService::IsCompleted() {
  if (completed_) return true;
  for (int32_t t = 0; t <= lastTableId_ - eit::kFirstScheduleTableId; ++t) {
    if (!tables_[t] || !tables_[t]->IsCompleted()) return false;
  }
  completed_ = 1;
  return true;
}

std::unique_ptr<std::u16string> CQMTSEPGSeenService::GetEPGData(
    const EPGServiceInfo& info, int32_t* length, const std::atomic<int32_t>* stopFlag) const {
  CQMGELogWriter* log = CQMGELogWriter::GetInstance();
  CQMTSEPGEITXMLWriter writer(info);
  for (int32_t t = 0; t <= lastTableId_ - eit::kFirstScheduleTableId && !Stopped(stopFlag); ++t) {
    const CQMTSEPGTable* table = tables_[t].get();
    if (table == nullptr) {
      log->LogFormat(LogLevel::Error,
                     u"Error. CQMTSEPGSeenService::GetEPGData. EPG table is expected but does not "
                     u"exist (yet?)");
      continue;
    }
    CQMTSEPGTable::SectionPosition position;
    int32_t sectionLength = 0;
    for (const uint8_t* s = table->GetFirstSection(&position, &sectionLength);
         s != nullptr && !Stopped(stopFlag); s = table->GetNextSection(&position, &sectionLength)) {
      if (writer.HasDocument()) writer.AddEITSection(s, static_cast<std::size_t>(sectionLength));
    }
  }
  if (Stopped(stopFlag)) return nullptr;
  std::unique_ptr<std::u16string> listing;
  if (writer.HasDocument()) listing = writer.GetXMLTVListing(length);
  if (!listing) {
    log->LogFormat(LogLevel::Error,
                   u"Error. CQMTSEPGSeenService::GetEPGData. There is no EPG listing returned for "
                   u"the current service");
  }
  return listing;
}
