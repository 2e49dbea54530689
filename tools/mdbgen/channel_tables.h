// The two tables of MyTheatre's channel database, "Channels" and "Favorites", built from a
// small JSON description for mdbgen:
//
//   { "channels":  [ { "CHID": 1, "Name": "Das Erste", "NetID": 1, "TSID": 1051,
//                      "SID": 28106, "FavID": 1, "ChNum": 1, "Provider": "ARD",
//                      "Freq": 11836 }, ... ],
//     "favorites": [ { "FavID": 1, "Name": "TV" }, ... ] }
//
// A table whose key is absent is not written at all; a column whose key is absent or null
// is NULL. Names are UTF-8 in the description and UCS-2 in the file. Unknown keys are errors
// so that a typo does not silently become a NULL.
#pragma once

#include <string>
#include <vector>

#include "tools/mdbgen/jet4_writer.h"

namespace qm::tools {

struct ChannelTablesOptions {
  bool omitChannels = false;
  bool omitFavorites = false;
};

// Throws Jet4Error (with a message naming the row and key) on a malformed description.
std::vector<Jet4Table> BuildChannelTables(const std::string& json,
                                          const ChannelTablesOptions& options);

}  // namespace qm::tools
