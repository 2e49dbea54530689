// The MyTheatre favourite list each mapped frequency's channel comes from ("TV", "Radio", ...),
// for the playlist's group-title: the frequency map file and the channel database that the
// plug-in reads (Sources\MyTheatre "FrequencyMapFile" and "ExecutableDir"), read anew at each
// call so that the editor's changes show without a restart. A frequency whose channel or list
// cannot be found has no entry; a missing file gives an empty map.
// Threads: any; nothing is shared between calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qm::http_sink {

// Frequency (Hz) -> favourite list name (UTF-8, not empty).
std::map<int32_t, std::string> ReadFavouriteLists();

}  // namespace qm::http_sink
