// The channels the sink offers: every mapped frequency of the host's frequency map with its
// channel name, a stable channel number and the id shared by the playlist, the lineup and
// the guide. The number is the frequency in MHz ("474", "474.5"): it depends on nothing but
// the frequency, so it stays when channels are added or removed, and sorting by it is
// sorting by frequency.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmarsh/sink.h"
#include "sinks/http/service_catalog.h"

namespace qm::http_sink {

struct Channel {
  int32_t frequency = 0;
  std::string name;      // UTF-8, one line
  std::string number;    // tvg-chno / GuideNumber
  std::string id;        // tvg-id / XMLTV channel id: the frequency in decimal
  ServiceTraits traits;  // what the stream has shown of the service (ServiceCatalog)
  std::string group;     // the MyTheatre favourite list it comes from; "" when not known
};

// The channel number of a frequency in Hz: its value in MHz without trailing zeros.
std::string ChannelNumberOf(int32_t frequency);

// Builds the list from frequencies and names (names may be empty: "Frequency <n>"), ordered
// by number; duplicate and non-positive frequencies are left out.
std::vector<Channel> MakeChannelList(const std::vector<std::pair<int32_t, std::string>>& entries);

// Asks the host; nullopt when it cannot give the frequency list.
std::optional<std::vector<Channel>> ReadChannelList(IQMSRVSinkHostTunerControl* tuner);

}  // namespace qm::http_sink
