#include "editor/model/editor_model.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/channel_map_model.h"
#include "platform/text/text.h"

std::u16string ChannelIdToText(int32_t channelId) {
  const std::string digits = std::to_string(channelId);
  return std::u16string(digits.begin(), digits.end());
}

CQMEDEditorModel::CQMEDEditorModel(CQMMTSettings& settings) : settings_(settings) {}

bool CQMEDEditorModel::Load() {
  databaseDir_.clear();
  settings_.GetExecutableDir(databaseDir_);
  ChannelDatabase database;
  databaseRead_ = ReadChannelDatabase(databaseDir_, database) == 1;

  // A missing setting leaves a path that names no file; the read below then fails.
  mapPath_.clear();
  settings_.GetFrequencyMapFile(mapPath_);
  CQMTUFreqMapFileLoader loader;
  loader.SetFilePath(mapPath_);
  FreqMap map;
  if (loader.RetrieveFreqMapping(map, false) == 0) return false;

  Assign(std::move(database), std::move(map));
  return true;
}

void CQMEDEditorModel::Assign(ChannelDatabase database, FreqMap map) {
  database_ = std::move(database);
  map_ = std::move(map);
}

std::vector<uint32_t> CQMEDEditorModel::SortedFrequencies() const {
  std::vector<uint32_t> frequencies;
  frequencies.reserve(map_.size());
  for (const auto& [frequency, mapping] : map_) frequencies.push_back(frequency);
  std::sort(frequencies.begin(), frequencies.end());
  return frequencies;
}

bool CQMEDEditorModel::GetChannelIdForFrequency(uint32_t frequency, int32_t& channelId) const {
  return ::GetChannelIdForFrequency(map_, frequency, channelId);
}

bool CQMEDEditorModel::GetFrequencyForChannelId(int32_t channelId, uint32_t& frequency) const {
  return ::GetFrequencyForChannelId(map_, channelId, frequency);
}

bool CQMEDEditorModel::GetChannel(int32_t channelId, ChannelRecord& record) const {
  return ::GetChannel(database_, channelId, record);
}

bool CQMEDEditorModel::GetScanEPG(uint32_t frequency) const {
  const auto it = map_.find(frequency);
  return it != map_.end() && it->second.ScanEPG;
}

bool CQMEDEditorModel::IsMapped(const FreqMapping& mapping) const {
  return qm::platform::WideToLong(mapping.ChannelIdText) != 0;
}

CQMEDEditorModel::MapResult CQMEDEditorModel::MapChannel(uint32_t frequency, int32_t channelId,
                                                         AffectedChannels& affected) {
  const auto it = map_.find(frequency);
  if (it == map_.end()) return MapResult::NoSuchFrequency;
  if (IsMapped(it->second)) return MapResult::FrequencyAlreadyMapped;
  uint32_t current = 0;
  if (GetFrequencyForChannelId(channelId, current)) return MapResult::ChannelAlreadyMapped;
  it->second.ChannelIdText = ChannelIdToText(channelId);
  affected.insert(channelId);
  return MapResult::Mapped;
}

AffectedChannels CQMEDEditorModel::RemoveMapping(uint32_t frequency) {
  const auto it = map_.find(frequency);
  if (it == map_.end()) return {0};
  const long carried = qm::platform::WideToLong(it->second.ChannelIdText);
  it->second.ChannelIdText.clear();
  it->second.ScanEPG = false;
  return {static_cast<int32_t>(carried)};
}

void CQMEDEditorModel::SetScanEPG(uint32_t frequency, bool scan) {
  const auto it = map_.find(frequency);
  if (it != map_.end() && IsMapped(it->second)) it->second.ScanEPG = scan;
}

AffectedChannels CQMEDEditorModel::Synchronize() {
  std::vector<int32_t> favourites;
  favourites.reserve(database_.Channels.size());
  for (const auto& [channelId, record] : database_.Channels) favourites.push_back(channelId);

  for (auto& [frequency, mapping] : map_) {
    if (!IsMapped(mapping)) continue;
    const auto channelId = static_cast<int32_t>(qm::platform::WideToLong(mapping.ChannelIdText));
    if (!database_.Channels.contains(channelId)) mapping.ChannelIdText.clear();
  }
  return MapChannelsToFreeFrequencies(favourites);
}

AffectedChannels CQMEDEditorModel::MapChannelsToFreeFrequencies(
    const std::vector<int32_t>& channelIds) {
  const std::vector<uint32_t> frequencies = SortedFrequencies();
  for (const int32_t channelId : channelIds) {
    uint32_t current = 0;
    if (GetFrequencyForChannelId(channelId, current)) continue;
    for (const uint32_t frequency : frequencies) {
      FreqMapping& mapping = map_.at(frequency);
      if (IsMapped(mapping)) continue;
      mapping.ChannelIdText = ChannelIdToText(channelId);
      break;
    }
  }
  return AffectedChannels(channelIds.begin(), channelIds.end());
}

int32_t CQMEDEditorModel::Save() const {
  const FreqMap copy = map_;
  std::u16string path;
  settings_.GetFrequencyMapFile(path);
  CQMTUFreqMapFileLoader loader;
  loader.SetFilePath(path);
  return loader.WriteFreqMapping(copy);
}
