// The merged programme guide (/guide.xml): one XMLTV document built from the listing files that
// the plug-in's guide scan writes, one file per channel, "<listings dir>/<frequency>.xml".
// Every channel of the list gets a `channel` element (id = the playlist's tvg-id) and its
// programmes are copied with that id, their children in the order the XMLTV DTD requires
// (titles, descriptions, categories; see CategoryText) and their times given an explicit UTC
// offset: the listing files hold the machine's local time without one, which XMLTV readers would
// take as UTC. Files are read at every call, so a new scan shows without a restart; a missing or
// unreadable file leaves its channel without programmes. Text that is not UTF-8 is read as
// ISO 8859-1; characters XML cannot hold are left out. Pure apart from reading the files.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sinks/http/channel_list.h"

namespace qm::http_sink {

struct GuideCounts {
  size_t channels = 0;
  size_t programmes = 0;
};

std::string MakeGuide(const std::vector<Channel>& channels, const std::string& listingsDir,
                      GuideCounts* counts = nullptr);

// "YYYYMMDDHHMMSS" in the machine's local time to "YYYYMMDDHHMMSS +hhmm"; a time that already
// carries an offset is kept; nullopt for anything else.
std::optional<std::string> WithUtcOffset(std::string_view localTime);

// A category word of the listing files as the guide writes it (two of them corrected).
std::string_view CategoryText(std::string_view category);

// `text` as valid UTF-8 without characters XML 1.0 cannot hold.
std::string XmlSafeText(std::string_view text);

}  // namespace qm::http_sink
