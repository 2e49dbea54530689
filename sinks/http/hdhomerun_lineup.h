// The JSON documents a network tuner of the HDHomeRun kind serves, so that media centers
// (Plex, Jellyfin, Emby, Kodi) add the sink as a tuner: /discover.json (the device),
// /lineup.json (the channels with their stream URLs), /lineup_status.json (a scan is possible
// and ends at once: the lineup is the frequency map, read anew at every request). One tuner.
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
// discover.json's DeviceAuth and the discovery reply's device-auth record: one value, since
// clients take it from either and send it back with their requests (the sink checks nothing).
inline constexpr char kDeviceAuth[] = "quillmarsh";
// discover.json's and device.xml's maker and model.
inline constexpr char kManufacturer[] = "Quillmarsh";
inline constexpr char kModelNumber[] = "HDHR3-EU";

// The device id as an HDHomeRun writes it: eight upper-case hex digits.
std::string DeviceIdText(uint32_t deviceId);

std::string MakeDiscoverJson(const DeviceIdentity& device, const std::string& base);
// The real device's fields: GuideNumber, GuideName, VideoCodec and AudioCodec when known, HD 1
// for HD video, URL (/auto/v<number>). Radio services are left out: Plex, Jellyfin and
// Kodi's network tuner add-on take every lineup entry for television.
std::string MakeLineupJson(const std::vector<Channel>& channels, const std::string& base);
std::string MakeLineupStatusJson();

// The channel whose GuideNumber is `number` (the /auto/v<number> URL); nullptr when none.
const Channel* FindByGuideNumber(const std::vector<Channel>& channels, const std::string& number);

}  // namespace qm::http_sink
