// `mtsim scan`: writes the services of the transponders into a channels.mdb, as MyTheatre does
// after a scan: table "Channels" (CHID as the running host numbers them, names converted from
// their DVB character table, ids, favourite list) and table "Favorites" (1 "TV", 2 "Radio").
// The database is written by mdbgen from a JSON description.
#pragma once

#include <string>
#include <vector>

#include "host/mtsim/channel_table.h"

namespace qm::host {

struct ScanOptions {
  std::vector<std::string> transponders;
  std::string output;      // channels.mdb
  std::string mdbgen;      // default: mdbgen beside this program, else on PATH
  std::string jsonOutput;  // also keep the description here (optional)
};

// The JSON description mdbgen reads.
std::string ChannelDescriptionJson(const ChannelTable& table);

// Returns the process exit code; messages on stderr.
int RunScan(const ScanOptions& options);

}  // namespace qm::host
