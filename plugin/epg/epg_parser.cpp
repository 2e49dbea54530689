// CQMTSEPGParser (see epg_parser.h).
#include "plugin/epg/epg_parser.h"

#include "common/log_writer.h"
#include "plugin/epg/eit_section_layout.h"

namespace {

constexpr int32_t kMinSectionSize = eit::kHeaderSize + eit::kCrcSize;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool IsScheduleTable(int32_t tableId) {
  return tableId >= eit::kFirstScheduleTableId && tableId <= eit::kLastScheduleTableId;
}

// Only a whole section with its full header and CRC: every field read later lies inside it.
bool IsWholeCurrentSchedule(const uint8_t* section, int32_t length) {
  if (section == nullptr || length < kMinSectionSize) return false;
  const int32_t sectionLength = U16(section + eit::kSectionLength) & 0x0FFF;
  if (3 + sectionLength != length) return false;
  if (!IsScheduleTable(section[eit::kTableId])) return false;
  return (section[eit::kVersion] & 0x01) != 0;  // else not yet current
}

}  // namespace

EPGServiceKey CQMTSEPGParser::KeyOf(const uint8_t* section) {
  return {U16(section + eit::kOriginalNetworkId), U16(section + eit::kTransportStreamId),
          U16(section + eit::kServiceId)};
}

CQMTSEPGParser::SectionPlace CQMTSEPGParser::PlaceOf(const uint8_t* section) {
  return {KeyOf(section), section[eit::kTableId], section[eit::kSectionNumber]};
}

int32_t CQMTSEPGParser::AddSection(const uint8_t* section, int32_t length) {
  if (!IsWholeCurrentSchedule(section, length)) return 0;
  const int32_t result = Store(section, length);
  if (!firstStored_) {
    if (result != 0) firstStored_ = PlaceOf(section);
  } else if (!repeated_ && PlaceOf(section) == *firstStored_) {
    // The carousel has come round: this place was filled once already.
    repeated_ = true;
  }
  return result;
}

int32_t CQMTSEPGParser::Store(const uint8_t* section, int32_t length) {
  const EPGServiceKey key = KeyOf(section);
  const int32_t index = FindService(key);
  CQMTSEPGSeenService* service = nullptr;
  if (index < 0) {
    CQMGELogWriter* log = CQMGELogWriter::GetInstance();
    log->LogFormat(
        LogLevel::Info,
        u"Info. CQMTSEPGParser::AddSection. EPG parsing has started for stream with NID %d, TID "
        u"%d, SID %d",
        key.originalNetworkId, key.transportStreamId, key.serviceId);
    const int32_t lastTableId = section[eit::kLastTableId];
    if (!IsScheduleTable(lastTableId)) {
      log->LogFormat(LogLevel::Error,
                     u"Error. CQMTSEPGParser::AddSection. Invalid last table id (%d)", lastTableId);
      return 0;
    }
    services_.push_back(std::make_unique<CQMTSEPGSeenService>(key, lastTableId));
    service = services_.back().get();
  } else {
    service = services_[index].get();
    if (service->IsCompleted()) return 0;
  }
  return service->AddSection(section, length);
}

int32_t CQMTSEPGParser::FindService(const EPGServiceKey& key) const {
  for (std::size_t i = 0; i < services_.size(); ++i) {
    if (services_[i]->GetKey() == key) return static_cast<int32_t>(i);
  }
  return -1;
}

CQMTSEPGSeenService* CQMTSEPGParser::GetService(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(services_.size())) return nullptr;
  return services_[index].get();
}

int32_t CQMTSEPGParser::IsCompleted() {
  int32_t all = 1;
  for (auto& service : services_) {
    if (!service->IsCompleted()) all = 0;
  }
  return all;
}

void CQMTSEPGParser::Reset() {
  services_.clear();
  firstStored_.reset();
  repeated_ = false;
}
