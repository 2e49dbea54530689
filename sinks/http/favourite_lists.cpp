#include "sinks/http/favourite_lists.h"

#include "common/channel_database.h"
#include "common/channel_map_model.h"
#include "common/freq_map_file.h"
#include "common/mt_settings.h"
#include "platform/text/text.h"

namespace qm::http_sink {

std::map<int32_t, std::string> ReadFavouriteLists() {
  std::map<int32_t, std::string> lists;
  CQMMTSettings settings;
  std::u16string mapPath;
  std::u16string directory;
  if (settings.GetFrequencyMapFile(mapPath) == 0 || settings.GetExecutableDir(directory) == 0) {
    return lists;
  }
  CQMTUFreqMapFileLoader loader;
  loader.SetFilePath(mapPath);
  FreqMap map;
  if (loader.RetrieveFreqMapping(map, true) == 0) return lists;
  ChannelDatabase database;
  ReadChannelDatabase(directory, database);
  for (const auto& [frequency, mapping] : map) {
    int32_t channelId = 0;
    ChannelRecord record;
    if (!GetChannelIdForFrequency(map, frequency, channelId) ||
        !GetChannel(database, channelId, record) || record.FavoriteName.empty()) {
      continue;
    }
    lists[static_cast<int32_t>(frequency)] = qm::platform::Utf16ToUtf8(record.FavoriteName);
  }
  return lists;
}

}  // namespace qm::http_sink
