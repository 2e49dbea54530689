// What the channel database readers (libmdb on Linux, ODBC on Windows) share: where the file
// is, the name length a query delivers and the join of the list names. Pure functions on the
// caller's thread.
#pragma once

#include <cstddef>
#include <string>

#include "common/channel_database.h"

// A name column is bound into 128 bytes: 64 UTF-16 units with the terminator.
inline constexpr std::size_t kChannelDatabaseNameBytes = 128;
inline constexpr std::size_t kChannelDatabaseNameUnits =
    kChannelDatabaseNameBytes / sizeof(char16_t) - 1;
static_assert(kChannelDatabaseNameUnits == 63);

// "<directory>\channels.mdb"; the "\" only when the directory does not end in one. The
// directory must not be empty.
std::u16string ChannelDatabaseFile(const std::u16string& directory);

// Every channel gets its list's name; a list without a row gets an empty name entered.
void JoinFavoriteNames(ChannelDatabase& database);
