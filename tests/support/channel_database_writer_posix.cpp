// Linux: the Jet 4 file, as the mdbgen program writes it.
#include <fstream>

#include "tests/support/channel_database_writer.h"
#include "tools/mdbgen/channel_tables.h"
#include "tools/mdbgen/jet4_writer.h"

namespace qm::test_support {

// Turns the JSON description into a Jet 4 image in memory and writes it to the file in one go. A
// Jet4Error comes back as text, before the file is opened, so a bad description leaves an existing
// file untouched.
std::string WriteChannelDatabase(const std::filesystem::path& file, const std::string& json,
                                 ChannelDatabaseTables tables) {
  std::vector<std::uint8_t> bytes;
  try {
    qm::tools::ChannelTablesOptions options;
    options.omitChannels = !tables.channels;
    options.omitFavorites = !tables.favorites;
    bytes = qm::tools::WriteJet4Database(qm::tools::BuildChannelTables(json, options));
  } catch (const qm::tools::Jet4Error& e) {
    return std::string("mdbgen: ") + e.what();
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Closing first flushes the buffer, so this one test covers a failed open, write or flush.
  return out ? std::string() : "cannot write " + file.string();
}

}  // namespace qm::test_support
