// The favourite channels of MyTheatre's channel database ("channels.mdb"), read once.
// ReadChannelDatabase runs on the caller's thread and takes no locks; the filled
// ChannelDatabase is read-only afterwards and may be shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct ChannelRecord {
  std::u16string Name;  // at most 63 UTF-16 units
  int32_t CHID = 0;
  uint16_t NetID = 0;
  uint16_t TSID = 0;
  uint16_t SID = 0;
  int32_t ChNum = 0;
  int32_t FavID = 0;
  std::u16string FavoriteName;  // at most 63 UTF-16 units; empty when the list has no name
};

struct ChannelDatabase {
  std::map<int32_t, ChannelRecord> Channels;    // ascending CHID
  std::map<int32_t, std::u16string> Favorites;  // FavID -> list name
};

// Reads "<directory>/channels.mdb" (a "\" is added only when missing). Returns 1 when the
// channel query ran to its end, else 0; the maps hold whatever was read.
int32_t ReadChannelDatabase(const std::u16string& directory, ChannelDatabase& database);

// For a caller whose read returned 0: says on standard error and in the log (as an error of
// `where`, "Class::Operation") that "<directory>/channels.mdb" cannot be read and what to fix.
// The reader itself says nothing, as its callers decide what a failed read means.
void ReportUnreadableChannelDatabase(const char16_t* where, const std::u16string& directory);
