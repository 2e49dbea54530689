// CQMTSEPGSeenService: the EIT schedule of one service while it is collected, and its listing.
//
// Holds up to 16 sub-tables (index table_id - 0x50) and the last_table_id of the service's first
// accepted section, which says how many tables make the schedule. Once every table from 0x50 to
// that last table id is complete the service is completed: it takes no further section, not even
// of a new version, and is never changed again until the parser is reset. Tables above the last
// table id may be stored but count for nothing and are never written out.
//
// Threads: AddSection and IsCompleted run on the EIT processor thread only. GetEPGData runs on
// the EPG parser thread, only for a completed service (which nothing changes any more), so the
// two threads share a service without a lock; the hand-over (the processor's ready list) orders
// the completing AddSection before GetEPGData.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "plugin/epg/eit_section_layout.h"
#include "plugin/epg/epg_service_info.h"
#include "plugin/epg/epg_table.h"

class CQMTSEPGSeenService {
 public:
  CQMTSEPGSeenService(const EPGServiceKey& key, int32_t lastTableId)
      : lastTableId_(lastTableId), key_(key) {}
  CQMTSEPGSeenService(const CQMTSEPGSeenService&) = delete;
  CQMTSEPGSeenService& operator=(const CQMTSEPGSeenService&) = delete;

  // Returns 0 when the section was not taken, 1 when stored, 2 when stored and it completed the
  // service's schedule (logged). The caller checked the section's length and header.
  int32_t AddSection(const uint8_t* section, int32_t length);

  // True once every table 0x50 .. last table id is present and complete; remembers it.
  bool IsCompleted();

  // The service's XMLTV listing (see CQMTSEPGEITXMLWriter) for the channel `info`: every stored
  // section of tables 0x50 .. last table id in table, segment and section order. Returns the
  // listing, owned by the caller, and stores its length in UTF-16 units; returns null when no
  // listing could be made (logged) or when *stopFlag became non-zero during the walk (not
  // logged). stopFlag may be null (never stops).
  std::unique_ptr<std::u16string> GetEPGData(const EPGServiceInfo& info, int32_t* length,
                                             const std::atomic<int32_t>* stopFlag) const;

  const EPGServiceKey& GetKey() const { return key_; }
  int32_t GetLastTableId() const { return lastTableId_; }
  const CQMTSEPGTable* GetTable(int32_t index) const { return tables_[index].get(); }

 private:
  int32_t lastTableId_;
  int32_t completed_ = 0;
  EPGServiceKey key_;
  std::unique_ptr<CQMTSEPGTable> tables_[eit::kScheduleTableCount];
};
