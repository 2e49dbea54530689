// The IPTV playlist (/playlist.m3u): "#EXTM3U x-tvg-url=..." naming the merged guide, then per
// channel, ordered by number, an #EXTINF line with tvg-id (the guide's channel id), tvg-name,
// tvg-chno, radio="true" for a service seen without video, group-title (its favourite list)
// when known, and the name; "#KODIPROP:mimetype=video/mp2t"; the stream URL. Text is UTF-8.
#pragma once

#include <string>
#include <vector>

#include "sinks/http/channel_list.h"

namespace qm::http_sink {

// `base` is "http://host:port" as the client reached the sink.
std::string MakePlaylist(const std::vector<Channel>& channels, const std::string& base);

}  // namespace qm::http_sink
