// IQMTSEPGAssembly: what the EPG processor needs of the EIT schedule assembly of one channel.
// AddSection stores a section per service (0 not taken, 1 stored, 2 stored and its service's
// schedule is now complete); IsCompleted is true once the channel's guide is whole: every
// service seen is complete and the schedule carousel has been seen to come round (a section
// already stored arrived again), so no service is still to come. It may become true on a
// section that completes nothing (a repetition), and never before a section was stored.
// GetEPGData makes the listing of a completed service and gives up, returning nothing, once stop
// becomes non-zero.
// Threads: AddSection, IsCompleted and Reset on the EIT processor thread (Reset only while the
// workers are stopped); GetEPGData on the EPG parser thread, only for completed services, which
// never change again before Reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "plugin/epg/epg_service_info.h"

class IQMTSEPGAssembly {
 public:
  static constexpr int32_t kNotTaken = 0;
  static constexpr int32_t kStored = 1;
  static constexpr int32_t kServiceCompleted = 2;

  virtual ~IQMTSEPGAssembly() = default;
  virtual int32_t AddSection(const uint8_t* section, int32_t length) = 0;
  virtual bool IsCompleted() = 0;
  virtual std::optional<std::u16string> GetEPGData(const EPGServiceKey& key,
                                                   const EPGServiceInfo& info,
                                                   const std::atomic<int32_t>& stop) = 0;
  virtual void Reset() = 0;
};
