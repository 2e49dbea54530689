// WriteChannelDatabase (tests only): MyTheatre's channel database ("channels.mdb") with the
// tables of an mdbgen description (the JSON of tools/mdbgen/channel_tables.h), built by mdbgen's
// own table builder so both systems hold the same rows:
//   Linux:   a Jet 4 Access file, written by mdbgen's writer (the libmdb reader reads it);
//   Windows: a SQLite file that the Access driver's stand-in (common/access_driver_standin.c)
//            opens, written through ODBC with the reader's own connection string
//            (CREATE TABLE, INSERT), so the ODBC reader reads it under Wine. The test needs the
//            stand-in's ODBCSYSINI in its environment: in CMake, a test gets it with
//            qm_channel_database_test(<target>) (common/access_driver_standin.cmake).
// Text is stored as given (UTF-8 in the description); Long columns keep the low 32 bits, as
// mdbgen stores them. Runs on the calling thread; touches only `file`.
#pragma once

#include <filesystem>
#include <string>

namespace qm::test_support {

struct ChannelDatabaseTables {
  bool channels = true;   // false leaves the "Channels" table out even when described
  bool favorites = true;  // false leaves the "Favorites" table out
};

// Replaces `file`. Returns an empty string on success, else what went wrong (for the test's
// failure message).
std::string WriteChannelDatabase(const std::filesystem::path& file, const std::string& json,
                                 ChannelDatabaseTables tables = {});

}  // namespace qm::test_support
