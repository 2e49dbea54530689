// CQMTSEPGTable: one EIT schedule sub-table (one service, one table_id): its version, its
// last_section_number and up to 32 segments of 8 sections. A new version_number discards what
// the table holds and starts again. Threads: as CQMTSEPGServiceInfoChunck.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/epg/eit_section_layout.h"
#include "plugin/epg/epg_service_info_chunck.h"

class CQMTSEPGTable {
 public:
  static constexpr int32_t kNoVersion = -1;

  // Where the ordered walk over the stored sections stands.
  struct SectionPosition {
    int32_t segment = 0;
    int32_t slot = -1;
  };

  CQMTSEPGTable() = default;
  CQMTSEPGTable(const CQMTSEPGTable&) = delete;
  CQMTSEPGTable& operator=(const CQMTSEPGTable&) = delete;

  // Returns 1 when the section was stored, else 0 (a section_number above the table's
  // last_section_number is logged; the segment's own reasons are in CQMTSEPGServiceInfoChunck).
  int32_t AddSection(const uint8_t* section, int32_t length);

  // Complete when it has a version and every segment 0 .. last section number / 8 exists and is
  // complete.
  bool IsCompleted() const;

  // Frees all segments and their sections; the table has no version afterwards.
  void Clear();

  // The ordered walk: segments ascending, slots ascending within a segment, every filled slot.
  // Each returns the section's bytes and stores its length, or returns null at the end.
  const uint8_t* GetFirstSection(SectionPosition* position, int32_t* length) const;
  const uint8_t* GetNextSection(SectionPosition* position, int32_t* length) const;

  int32_t GetVersion() const { return version_; }
  int32_t GetLastSectionNumber() const { return lastSectionNumber_; }

 private:
  std::unique_ptr<CQMTSEPGServiceInfoChunck> segments_[eit::kSegmentsPerTable];
  int32_t version_ = kNoVersion;
  int32_t lastSectionNumber_ = 0;
};
