// CQMTSEPGServiceInfoChunck: one segment (8 section numbers) of one EIT schedule sub-table.
// Holds one owned copy of each distinct section of the segment, table_id to CRC, exactly as
// received; the first copy of a section number stays. Used by the EIT processor thread while the
// service is being collected, then read only (by the EPG parser thread) once it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/epg/eit_section_layout.h"

class CQMTSEPGServiceInfoChunck {
 public:
  explicit CQMTSEPGServiceInfoChunck(int32_t segmentNumber) : segmentNumber_(segmentNumber) {}
  CQMTSEPGServiceInfoChunck(const CQMTSEPGServiceInfoChunck&) = delete;
  CQMTSEPGServiceInfoChunck& operator=(const CQMTSEPGServiceInfoChunck&) = delete;

  // Stores the section (the caller checked its length against section_length and that it holds
  // the whole header). Returns 1 when stored, 0 when not: the segment's size is not known yet
  // (segment_last_section_number outside the segment), the section lies beyond the segment's
  // segment_last_section_number (logged), or this section number is already stored.
  int32_t AddSection(const uint8_t* section, int32_t length);

  // Complete: size not determined (counts as complete), or slots 0 .. count - 1 all filled.
  bool IsComplete() const;

  int32_t GetSegmentNumber() const { return segmentNumber_; }
  // 0 while not determined, else 1 to 8.
  int32_t GetExpectedCount() const { return expectedCount_; }
  // The section in slot i (section_number - 8 x segment number); empty while missing.
  const std::vector<uint8_t>& GetSection(int32_t slot) const { return sections_[slot]; }

 private:
  int32_t segmentNumber_;
  int32_t expectedCount_ = 0;
  std::vector<uint8_t> sections_[eit::kSectionsPerSegment];
};
