#include "sinks/http/playlist.h"

namespace qm::http_sink {
namespace {

// An attribute value holds no double quote.
std::string AttributeText(std::string text) {
  for (char& c : text) {
    if (c == '"') c = '\'';
  }
  return text;
}

}  // namespace

std::string MakePlaylist(const std::vector<Channel>& channels, const std::string& base) {
  std::string text = "#EXTM3U x-tvg-url=\"" + base + "/guide.xml\"\n";
  for (const Channel& channel : channels) {
    text += "#EXTINF:-1 tvg-id=\"" + channel.id + "\" tvg-name=\"" + AttributeText(channel.name) +
            "\" tvg-chno=\"" + channel.number + "\"";
    if (channel.traits.radio) text += " radio=\"true\"";
    if (!channel.group.empty()) text += " group-title=\"" + AttributeText(channel.group) + "\"";
    text += "," + channel.name + "\n";
    // Kodi's IPTV client otherwise probes the URL with short requests before it plays.
    text += "#KODIPROP:mimetype=video/mp2t\n";
    text += base + "/stream/" + std::to_string(channel.frequency) + "\n";
  }
  return text;
}

}  // namespace qm::http_sink
