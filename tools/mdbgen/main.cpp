// mdbgen: writes a Jet 4 Access database with MyTheatre's "Channels" and "Favorites" tables
// from a JSON description (see channel_tables.h).
//   mdbgen [--omit-channels] [--omit-favorites] <description.json|-> <output.mdb>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "tools/mdbgen/channel_tables.h"
#include "tools/mdbgen/jet4_writer.h"

namespace {

int Usage() {
  std::cerr << "usage: mdbgen [--omit-channels] [--omit-favorites] <description.json|-> "
               "<output.mdb>\n";
  return 2;
}

}  // namespace

// Returns 2 for a bad command line, 1 when reading, building or writing fails, and 0 once the
// database is on disk. The tests tell a rejected description apart by the value 1.
int main(int argc, char** argv) {
  qm::tools::ChannelTablesOptions options;
  std::string input;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--omit-channels") {
      options.omitChannels = true;
    } else if (arg == "--omit-favorites") {
      options.omitFavorites = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      // A lone "-" has length one, so it skips this branch and becomes a positional argument; as
      // the input it selects stdin.
      return Usage();
    } else if (input.empty()) {
      input = arg;
    } else if (output.empty()) {
      output = arg;
    } else {
      return Usage();
    }
  }
  if (input.empty() || output.empty()) return Usage();

  std::string json;
  if (input == "-") {
    json.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::cerr << "mdbgen: cannot read " << input << "\n";
      return 1;
    }
    json.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  try {
    // The whole database is built in memory before the output is opened with trunc, so a
    // description that throws leaves an existing output file untouched.
    const auto file = qm::tools::WriteJet4Database(qm::tools::BuildChannelTables(json, options));
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    // Closing flushes the buffered bytes and sets the stream's fail state if that goes wrong. The
    // single test after it therefore covers a failed open, a failed write and a failed flush.
    out.close();
    if (!out) {
      std::cerr << "mdbgen: cannot write " << output << "\n";
      return 1;
    }
  } catch (const qm::tools::Jet4Error& e) {
    std::cerr << "mdbgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
