// The host's channel list: every service of every transponder, numbered as a scan numbers them
// (channel ids from 1, in transponder order, then PAT order). `mtsim scan` and a running mtsim
// build it from the same files in the same order, so the ids in channels.mdb match the ids
// that the running host switches to.
#pragma once

#include <string>
#include <vector>

#include "host/mtsim/transponder_info.h"

namespace qm::host {

struct HostChannelEntry {
  int chid = 0;
  std::size_t transponder = 0;  // index into the transponder list
  std::size_t service = 0;      // index into its services
};

struct ChannelTable {
  std::vector<TransponderInfo> transponders;
  std::vector<HostChannelEntry> channels;

  // Scans each file; false with a message naming the first file that fails.
  bool Load(const std::vector<std::string>& paths, std::string& error);
  const HostChannelEntry* Find(int chid) const;
  const ServiceInfo& Service(const HostChannelEntry& e) const {
    return transponders[e.transponder].services[e.service];
  }
};

}  // namespace qm::host
