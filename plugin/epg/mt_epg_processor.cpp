#include "plugin/epg/mt_epg_processor.h"

#include "common/channel_map_model.h"
#include "common/mt_settings.h"
#include "plugin/epg/epg_parser_assembly.h"

CMTEPGProcessor::CMTEPGProcessor(CQMMTSettings* settings,
                                 std::unique_ptr<IQMTSEPGAssembly> assembly)
    : CQMTSEPGProcessor(settings, std::move(assembly)) {
  auto model = std::make_shared<ChannelModel>();
  std::u16string mapPath;
  settings->GetFrequencyMapFile(mapPath);
  CQMTUFreqMapFileLoader loader;
  loader.SetFilePath(mapPath);
  loader.RetrieveFreqMapping(model->freqMap, false);
  std::u16string executableDir;
  settings->GetExecutableDir(executableDir);
  // Read anew for each scanned channel: a damaged or missing file leaves the channel without
  // listings, which is said rather than left to look like a channel without a guide.
  if (ReadChannelDatabase(executableDir, model->channels) == 0)
    ReportUnreadableChannelDatabase(u"CMTEPGProcessor::CMTEPGProcessor", executableDir);
  model_ = std::move(model);
}

int32_t CMTEPGProcessor::Find(const ChannelModel& model, const EPGServiceKey& key,
                              EPGServiceInfo& info) {
  const int32_t channelId = FindChannelIdByService(model.channels, key.originalNetworkId,
                                                   key.transportStreamId, key.serviceId);
  if (channelId == -1) return 0;
  uint32_t frequency = 0;
  if (!GetFrequencyForChannelId(model.freqMap, channelId, frequency)) return 0;
  ChannelRecord record;
  if (!GetChannel(model.channels, channelId, record)) return 0;
  info.displayName = record.Name;
  info.frequency = static_cast<int32_t>(frequency);
  return 1;
}

int32_t CMTEPGProcessor::GetServiceInfo(const EPGServiceKey* key, EPGServiceInfo* info) {
  return Find(*model_, *key, *info);
}

CQMTSEPGProcessor::Lookup CMTEPGProcessor::ServiceLookup() {
  return [model = model_](const EPGServiceKey& key, EPGServiceInfo& info) {
    return Find(*model, key, info);
  };
}

std::unique_ptr<IQMTSEPGProcessor> CreateMTEPGProcessor(CQMMTSettings* settings) {
  return std::make_unique<CMTEPGProcessor>(settings, std::make_unique<CQMTSEPGParserAssembly>());
}
