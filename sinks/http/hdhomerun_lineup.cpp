#include "sinks/http/hdhomerun_lineup.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace qm::http_sink {

std::string DeviceIdText(uint32_t deviceId) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", deviceId);
  return text;
}

std::string MakeDiscoverJson(const DeviceIdentity& device, const std::string& base) {
  const nlohmann::ordered_json document = {
      {"FriendlyName", device.friendlyName},
      {"Manufacturer", kManufacturer},
      {"ModelNumber", kModelNumber},
      {"FirmwareName", "hdhomerun3_dvbt"},
      {"FirmwareVersion", "20200101"},
      {"DeviceID", DeviceIdText(device.deviceId)},
      {"DeviceAuth", kDeviceAuth},
      {"TunerCount", kTunerCount},
      {"BaseURL", base},
      {"LineupURL", base + "/lineup.json"},
  };
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MakeLineupJson(const std::vector<Channel>& channels, const std::string& base) {
  nlohmann::ordered_json lineup = nlohmann::ordered_json::array();
  for (const Channel& channel : channels) {
    const ServiceTraits& traits = channel.traits;
    if (traits.radio) continue;  // the network tuner clients would show radio as black video
    nlohmann::ordered_json entry = {{"GuideNumber", channel.number}, {"GuideName", channel.name}};
    if (!traits.videoCodec.empty()) entry["VideoCodec"] = traits.videoCodec;
    if (!traits.audioCodec.empty()) entry["AudioCodec"] = traits.audioCodec;
    if (traits.hd) entry["HD"] = 1;
    entry["URL"] = base + "/auto/v" + channel.number;
    lineup.push_back(std::move(entry));
  }
  return lineup.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MakeLineupStatusJson() {
  const nlohmann::ordered_json status = {
      {"ScanInProgress", 0},
      {"ScanPossible", 1},
      {"Source", "Antenna"},
      {"SourceList", {"Antenna"}},
  };
  return status.dump();
}

}  // namespace qm::http_sink

namespace qm::http_sink {

const Channel* FindByGuideNumber(const std::vector<Channel>& channels, const std::string& number) {
  for (const Channel& channel : channels) {
    if (channel.number == number) return &channel;
  }
  return nullptr;
}

}  // namespace qm::http_sink
