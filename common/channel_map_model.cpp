/*
 * Answers the lookups by walking or searching the containers the caller passes in, and builds
 * frequency lists from a freshly read file. Both lookup directions turn an entry's text into a
 * number through MappedChannelId, so they agree on what counts as mapped. The two list functions
 * share ReadFreqMap, which reports a file it cannot use and still hands back a map, so they carry
 * on with nothing to append.
 */
#include "common/channel_map_model.h"

#include "common/setup_problem.h"
#include "platform/process/paths.h"
#include "platform/text/format.h"
#include "platform/text/text.h"

namespace {

// Text without leading digits becomes 0, the value the lookups treat as unmapped: " 44x" gives 44,
// "abc" gives 0.
int32_t MappedChannelId(const FreqMapping& mapping) {
  return static_cast<int32_t>(qm::platform::WideToLong(mapping.ChannelIdText));
}

// A readable section whose entries are all skipped as blank gives an empty map without a report,
// because the loader still returns 1.
FreqMap ReadFreqMap(const std::u16string& mapFilePath, bool skipUnmapped) {
  CQMTUFreqMapFileLoader loader;
  loader.SetFilePath(mapFilePath);
  FreqMap map;
  // Read anew at each request: a file removed or emptied while the plug-in runs is a set-up
  // mistake to name, not just an empty list.
  if (loader.RetrieveFreqMapping(map, skipUnmapped) == 0) {
    QMReportSetupProblem(
        SetupSeverity::Error, u"ChannelMapModel::ReadFreqMap",
        qm::platform::FormatToString(
            u"Frequency map file %s cannot be read or has no [Frequencies] section; no frequency "
            u"is offered until it is back. Restore the file (the channel mappings editor writes "
            u"it) or correct \"FrequencyMapFile\" in the registry",
            qm::platform::Utf8ToUtf16(qm::platform::ToNativePath(mapFilePath))));
  }
  return map;
}

}  // namespace

bool GetChannelIdForFrequency(const FreqMap& map, uint32_t frequency, int32_t& channelId) {
  // On a false result the caller can still tell the cases apart: -1 means the frequency is absent,
  // 0 that its text names no channel.
  channelId = -1;
  const auto it = map.find(frequency);
  if (it == map.end()) return false;
  channelId = MappedChannelId(it->second);
  return channelId != 0;
}

bool GetFrequencyForChannelId(const FreqMap& map, int32_t channelId, uint32_t& frequency) {
  // Blank and non-numeric entries read as 0, so without this check a search for 0 would return an
  // unmapped frequency.
  if (channelId == 0) return false;
  for (const auto& [key, mapping] : map) {
    if (MappedChannelId(mapping) == channelId) {
      frequency = mapping.Frequency;
      return true;
    }
  }
  return false;
}

bool GetChannel(const ChannelDatabase& database, int32_t channelId, ChannelRecord& record) {
  const auto it = database.Channels.find(channelId);
  if (it == database.Channels.end()) return false;
  record = it->second;
  return true;
}

int32_t FindChannelIdByService(const ChannelDatabase& database, uint16_t netId, uint16_t tsId,
                               uint16_t serviceId) {
  // The map runs in ascending channel id, so the first match is the lowest: if 7 and 30 carry the
  // same service, 7 is returned.
  for (const auto& [id, channel] : database.Channels) {
    if (channel.NetID == netId && channel.TSID == tsId && channel.SID == serviceId) {
      return channel.CHID;
    }
  }
  return -1;
}

bool GetChannelNameForFrequency(const FreqMap& map, const ChannelDatabase& database,
                                uint32_t frequency, std::u16string& name) {
  int32_t channelId = -1;
  if (!GetChannelIdForFrequency(map, frequency, channelId)) return false;
  ChannelRecord record;
  // A mapped frequency can still fail here, when its channel is not in the database.
  if (!GetChannel(database, channelId, record)) return false;
  name = record.Name;
  return true;
}

int32_t GetFrequencyList(const std::u16string& mapFilePath, std::vector<uint32_t>& list,
                         bool skipUnmapped) {
  for (const auto& [frequency, mapping] : ReadFreqMap(mapFilePath, skipUnmapped)) {
    list.push_back(frequency);
  }
  return 1;
}

int32_t GetEPGScanList(const std::u16string& mapFilePath, std::vector<uint32_t>& list) {
  // Blank entries never enter this map, so a scan-list line for one has nothing to mark. An entry
  // with value 0 stays and can be listed.
  for (const auto& [frequency, mapping] : ReadFreqMap(mapFilePath, true)) {
    if (mapping.ScanEPG) list.push_back(frequency);
  }
  return 1;
}
