// CMTEPGProcessor: the EPG processor of the MyTheatre source. It knows which channel a service
// is through its own copy of the frequency map and of MyTheatre's favourite channels, read once
// at construction: only services that the user mapped to a frequency, and that are in a
// favourite list, get a listing (display name = the channel's name, frequency = the map's).
// A map or database that cannot be read only makes the lookups fail.
// Threads: as CQMTSEPGProcessor; the channel model is read-only after construction and shared
// with the workers.
#pragma once

#include <memory>

#include "common/channel_database.h"
#include "common/freq_map_file.h"
#include "plugin/epg/epg_processor.h"

class CQMMTSettings;

class CMTEPGProcessor : public CQMTSEPGProcessor {
 public:
  CMTEPGProcessor(CQMMTSettings* settings, std::unique_ptr<IQMTSEPGAssembly> assembly);

  int32_t GetServiceInfo(const EPGServiceKey* key, EPGServiceInfo* info) override;

 protected:
  Lookup ServiceLookup() override;

 private:
  struct ChannelModel {
    FreqMap freqMap;
    ChannelDatabase channels;
  };
  static int32_t Find(const ChannelModel& model, const EPGServiceKey& key, EPGServiceInfo& info);

  std::shared_ptr<const ChannelModel> model_;
};

// The source adapter's factory: a CMTEPGProcessor over the EIT schedule parser.
std::unique_ptr<IQMTSEPGProcessor> CreateMTEPGProcessor(CQMMTSettings* settings);
