// CQMTSEPGTable (see epg_table.h).
#include "plugin/epg/epg_table.h"

#include "common/log_writer.h"

int32_t CQMTSEPGTable::AddSection(const uint8_t* section, int32_t length) {
  const int32_t version = (section[eit::kVersion] >> 1) & 0x1F;
  if (version_ == kNoVersion) {
    version_ = version;
    lastSectionNumber_ = section[eit::kLastSectionNumber];
  } else if (version != version_) {
    Clear();
    version_ = version;
    lastSectionNumber_ = section[eit::kLastSectionNumber];
    QMLog(LogLevel::Info,
          u"Info. CQMTSEPGTable::AddSection. EPG table with new version number has arrived. "
          u"Restarting parsing");
  }
  const int32_t sectionNumber = section[eit::kSectionNumber];
  if (sectionNumber > lastSectionNumber_) {
    QMLog(LogLevel::Warning,
          u"Warning. CQMTSEPGTable::AddSection. Current section number (%d) is more then maximum "
          u"section number (%d)",
          sectionNumber, lastSectionNumber_);
    return 0;
  }
  const int32_t segment = sectionNumber / eit::kSectionsPerSegment;
  if (!segments_[segment])
    segments_[segment] = std::make_unique<CQMTSEPGServiceInfoChunck>(segment);
  return segments_[segment]->AddSection(section, length);
}

bool CQMTSEPGTable::IsCompleted() const {
  if (version_ == kNoVersion) return false;
  for (int32_t s = 0; s <= lastSectionNumber_ / eit::kSectionsPerSegment; ++s) {
    if (!segments_[s] || !segments_[s]->IsComplete()) return false;
  }
  return true;
}

void CQMTSEPGTable::Clear() {
  for (auto& segment : segments_) segment.reset();
  version_ = kNoVersion;
  lastSectionNumber_ = 0;
}

const uint8_t* CQMTSEPGTable::GetFirstSection(SectionPosition* position, int32_t* length) const {
  *position = SectionPosition{};
  return GetNextSection(position, length);
}

const uint8_t* CQMTSEPGTable::GetNextSection(SectionPosition* position, int32_t* length) const {
  for (; position->segment < eit::kSegmentsPerTable; ++position->segment, position->slot = -1) {
    const CQMTSEPGServiceInfoChunck* segment = segments_[position->segment].get();
    if (segment == nullptr) continue;
    while (++position->slot < eit::kSectionsPerSegment) {
      const std::vector<uint8_t>& section = segment->GetSection(position->slot);
      if (section.empty()) continue;
      *length = static_cast<int32_t>(section.size());
      return section.data();
    }
  }
  *length = 0;
  return nullptr;
}
