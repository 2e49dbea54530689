// The channel database reader over a database image already in memory: the same two queries
// and the same rules as ReadChannelDatabase (channel_database.h), without the file lookup.
// Used by the fuzz target and by tests that damage an image on purpose. Runs on the caller's
// thread; the image is only read and stays owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/channel_database.h"

// Returns 1 when the channel query ran to its end, else 0; the maps hold whatever was read.
int32_t ReadChannelDatabaseImage(const void* image, std::size_t size, ChannelDatabase& database);
