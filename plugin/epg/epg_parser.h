// CQMTSEPGParser: assembles the EIT schedule of every service of one transport stream.
//
// What the EPG processor uses, and how:
//   AddSection(section, length)  EIT processor thread, for each section from PID 0x12.
//       Returns 0 not taken, 1 stored, 2 stored and its service's schedule is now complete.
//       Takes only whole sections (length == 3 + section_length, header and CRC present) of
//       tables 0x50-0x5F (the actual transport stream's schedule) with current_next_indicator 1.
//       The CRC is not checked here (the host's section filter drops bad ones). The section is
//       copied; the caller keeps its buffer.
//   FindService(key) / GetService(index)  EIT processor thread: the index of a service in
//       first-seen order, or -1; the service at an index (valid until Reset).
//   IsCompleted()  EIT processor thread: 1 when every service seen is complete (also when none
//       was seen), else 0.
//   HasSeenARepetition()  EIT processor thread: true once the first section stored since Reset
//       (its service, table_id and section_number; any version) has arrived again. Playout sends
//       the schedule as a carousel, one service's sub-tables after another's or interleaved, so
//       by then every service of the cycle has had its turn and has been seen.
//   Reset()  only while neither worker thread runs: frees every service.
//   CQMTSEPGSeenService::GetEPGData(info, &length, &stopFlag)  EPG parser thread, for a service
//       that has completed (see epg_seen_service.h).
// Ownership: the parser owns its services, a service its tables, a table its segments, a segment
// its section copies. Pointers from GetService stay valid until Reset or destruction.
// Memory: one copy of each distinct section, plus a few hundred bytes per service and table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "plugin/epg/epg_seen_service.h"
#include "plugin/epg/epg_service_info.h"

class CQMTSEPGParser {
 public:
  CQMTSEPGParser() = default;
  CQMTSEPGParser(const CQMTSEPGParser&) = delete;
  CQMTSEPGParser& operator=(const CQMTSEPGParser&) = delete;

  int32_t AddSection(const uint8_t* section, int32_t length);
  int32_t FindService(const EPGServiceKey& key) const;
  CQMTSEPGSeenService* GetService(int32_t index) const;
  int32_t IsCompleted();
  void Reset();

  bool HasSeenARepetition() const { return repeated_; }

  int32_t GetServiceCount() const { return static_cast<int32_t>(services_.size()); }

  // The service key of a section that AddSection took (NID bytes 10-11, TID 8-9, SID 3-4).
  static EPGServiceKey KeyOf(const uint8_t* section);

 private:
  // Where a section sits in the carousel: its service, table and section number.
  struct SectionPlace {
    EPGServiceKey key;
    uint8_t tableId = 0;
    uint8_t sectionNumber = 0;
    bool operator==(const SectionPlace&) const = default;
  };
  static SectionPlace PlaceOf(const uint8_t* section);
  // AddSection for a section already checked to be whole, current and of a schedule table.
  int32_t Store(const uint8_t* section, int32_t length);

  std::vector<std::unique_ptr<CQMTSEPGSeenService>> services_;
  std::optional<SectionPlace> firstStored_;
  bool repeated_ = false;
};
