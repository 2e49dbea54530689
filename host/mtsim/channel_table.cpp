/*
 * Flattens the services of all scanned files into one list with running ids: files with 3 and 2
 * services get 1 to 3 and 4 to 5. Loading stops at the first failure, keeping the entries made so
 * far.
 */
#include "host/mtsim/channel_table.h"

namespace qm::host {

bool ChannelTable::Load(const std::vector<std::string>& paths, std::string& error) {
  transponders.clear();
  channels.clear();
  int next = 1;
  for (const std::string& path : paths) {
    TransponderInfo info;
    if (!ScanTransponder(path, info, error)) return false;
    transponders.push_back(std::move(info));
    const std::size_t t = transponders.size() - 1;
    for (std::size_t s = 0; s < transponders[t].services.size(); ++s)
      channels.push_back(HostChannelEntry{next++, t, s});
  }
  return true;
}

// The result points into channels, so another Load invalidates it.
const HostChannelEntry* ChannelTable::Find(int chid) const {
  for (const auto& c : channels)
    if (c.chid == chid) return &c;
  return nullptr;
}

}  // namespace qm::host
