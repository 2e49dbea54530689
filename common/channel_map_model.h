// Lookups between frequencies, MyTheatre channel ids and DVB services, over a FreqMap (the
// frequency map file) and a ChannelDatabase (MyTheatre's favourite channels).
// A frequency counts as mapped when the number read from its ChannelIdText (leading white
// space, optional sign, decimal digits; no digits give 0) is not 0.
// Threads: the lookups only read their arguments and take no locks; callers share a pair
// between threads only once it is built. GetFrequencyList and GetEPGScanList read the file
// anew into a map of their own on each call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/channel_database.h"
#include "common/freq_map_file.h"

// Sets channelId to -1, then, when the map holds the frequency, to the number of its text.
// True exactly when the frequency is present and that number is not 0.
bool GetChannelIdForFrequency(const FreqMap& map, uint32_t frequency, int32_t& channelId);

// The first entry, in the map's iteration order, mapped to channelId: its frequency goes to
// frequency. False (frequency untouched) when none is; a channel id of 0 never matches.
bool GetFrequencyForChannelId(const FreqMap& map, int32_t channelId, uint32_t& frequency);

// Copies the whole record of channelId; false (record untouched) when the database lacks it.
bool GetChannel(const ChannelDatabase& database, int32_t channelId, ChannelRecord& record);

// The lowest channel id whose NetID, TSID and SID all match; -1 when none does.
int32_t FindChannelIdByService(const ChannelDatabase& database, uint16_t netId, uint16_t tsId,
                               uint16_t serviceId);

// The name of the channel mapped to a frequency: GetChannelIdForFrequency, then GetChannel.
// False (name untouched) when either fails.
bool GetChannelNameForFrequency(const FreqMap& map, const ChannelDatabase& database,
                                uint32_t frequency, std::u16string& name);

// Reads the frequency map file at mapFilePath and appends every frequency of it to list, in
// the map's iteration order (the list is neither cleared nor sorted). With skipUnmapped,
// frequencies whose value in the file is empty or blank are left out. Always returns 1; an
// unreadable file appends nothing.
int32_t GetFrequencyList(const std::u16string& mapFilePath, std::vector<uint32_t>& list,
                         bool skipUnmapped);

// Like GetFrequencyList with skipUnmapped set, appending only the frequencies listed for the
// programme-guide scan. Always returns 1.
int32_t GetEPGScanList(const std::u16string& mapFilePath, std::vector<uint32_t>& list);
