// The JSON documents a network tuner of the HDHomeRun kind serves, so that media centers
// (Plex, Jellyfin, Emby, Kodi) add the sink as a tuner: /discover.json (the device),
// /lineup.json (the channels with their stream URLs), /lineup_status.json (no scan runs; the
// lineup is the frequency map). One tuner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sinks/http/channel_list.h"

namespace qm::http_sink {

struct DeviceIdentity {
  uint32_t deviceId = 0;
  std::string friendlyName;
};

inline constexpr int kTunerCount = 1;

// The device id as an HDHomeRun writes it: eight upper-case hex digits.
std::string DeviceIdText(uint32_t deviceId);

std::string MakeDiscoverJson(const DeviceIdentity& device, const std::string& base);
std::string MakeLineupJson(const std::vector<Channel>& channels, const std::string& base);
std::string MakeLineupStatusJson();

}  // namespace qm::http_sink
