// CQMTSEPGServiceInfoChunck (see epg_service_info_chunck.h).
#include "plugin/epg/epg_service_info_chunck.h"

#include "common/log_writer.h"

int32_t CQMTSEPGServiceInfoChunck::AddSection(const uint8_t* section, int32_t length) {
  const int32_t first = eit::kSectionsPerSegment * segmentNumber_;
  if (expectedCount_ == 0) {
    const int32_t count = section[eit::kSegmentLastSectionNumber] - first + 1;
    if (count >= 1 && count <= eit::kSectionsPerSegment) expectedCount_ = count;
  }
  if (expectedCount_ == 0) return 0;
  const int32_t slot = section[eit::kSectionNumber] - first;
  if (slot < 0 || slot >= expectedCount_) {
    QMLog(LogLevel::Error,
          u"Error. CQMTSEPGServiceInfoChunck::AddSection. EPG section does not belong to this "
          u"segment");
    return 0;
  }
  std::vector<uint8_t>& stored = sections_[slot];
  if (!stored.empty()) return 0;  // a repeat: the first copy stays
  stored.assign(section, section + length);
  return 1;
}

bool CQMTSEPGServiceInfoChunck::IsComplete() const {
  for (int32_t i = 0; i < expectedCount_; ++i) {
    if (sections_[i].empty()) return false;
  }
  return true;
}
