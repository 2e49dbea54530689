// Test helpers shared by the editor model and dialog tests: a scratch installation (its own
// registry, frequency map file, channels.mdb written from an mdbgen description) and models
// built in memory. Programs that use the installation link qmtestfixtures.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "common/channel_database.h"
#include "common/freq_map_file.h"
#include "platform/text/text.h"
#include "tests/support/channel_database_writer.h"
#include "tests/support/registry_fixture.h"

namespace qm::test_support {

// One line of a frequency map in memory: key (kHz), text, scan flag.
struct MapLine {
  uint32_t key;
  std::u16string text;
  bool scan = false;
};

inline FreqMap MakeFreqMap(std::initializer_list<MapLine> lines) {
  FreqMap map;
  for (const MapLine& line : lines) {
    map[line.key * 1000u] = FreqMapping{line.key * 1000u, line.text, line.scan};
  }
  return map;
}

// A map as key (kHz) -> (text, scan flag), ordered, for comparisons with a readable diff.
using MapLines = std::map<uint32_t, std::pair<std::u16string, bool>>;

inline MapLines Lines(const FreqMap& map) {
  MapLines lines;
  for (const auto& [frequency, mapping] : map) {
    lines[frequency / 1000] = {mapping.ChannelIdText, mapping.ScanEPG};
  }
  return lines;
}

inline MapLines Lines(std::initializer_list<MapLine> lines) { return Lines(MakeFreqMap(lines)); }

inline ChannelRecord MakeChannel(int32_t id, std::u16string name, std::u16string favourite = u"TV",
                                 int32_t number = 0) {
  ChannelRecord record;
  record.CHID = id;
  record.Name = std::move(name);
  record.FavID = 1;
  record.FavoriteName = std::move(favourite);
  record.ChNum = number;
  return record;
}

inline ChannelDatabase MakeDatabase(std::initializer_list<ChannelRecord> channels) {
  ChannelDatabase database;
  for (const ChannelRecord& record : channels) {
    database.Channels[record.CHID] = record;
    database.Favorites[record.FavID] = record.FavoriteName;
  }
  return database;
}

// Installations whose frequency map file cannot be read.
struct UnreadableMapCase {
  const char* name;
  const char* registryMapName;  // "FrequencyMapFile"; "" leaves the setting out
  const char* fileBytes;        // the file in the place of frequencies.ini; nullptr: none
};
inline constexpr UnreadableMapCase kUnreadableMapCases[] = {
    {"no file", "frequencies.ini", nullptr},
    {"empty frequency section", "frequencies.ini", "[Frequencies]\r\n\r\n[EPGScanList]\r\n"},
    {"only the scan list", "frequencies.ini", "[EPGScanList]\r\n474000 = \r\n"},
    {"no FrequencyMapFile setting", "", "[Frequencies]\r\n474000 = 9\r\n"},
};

// A private folder laid out as an installation: its registry names <root> as the installation
// path, <root>/mt as MyTheatre's folder and "frequencies.ini" as the map file, which therefore
// lives in <root>/Sources/MyTheatre/. On Linux the registry is <root>/quillmarsh.reg.
class EditorInstallation {
 public:
  EditorInstallation() {
    std::filesystem::create_directories(root_ / "mt");
    std::filesystem::create_directories(root_ / "Sources" / "MyTheatre");
    WriteRegistry("frequencies.ini");
  }
  EditorInstallation(const EditorInstallation&) = delete;
  EditorInstallation& operator=(const EditorInstallation&) = delete;

  bool ok() const { return !root_.empty(); }
  std::string Root() const { return root_.string(); }
  std::string RegistryPath() const { return registry_.Path().string(); }
  std::string MapFile(const std::string& name = "frequencies.ini") const {
    return (root_ / "Sources" / "MyTheatre" / name).string();
  }
  std::string DatabaseDir() const {
    return databaseDir_.empty() ? (root_ / "mt").string() : databaseDir_;
  }
  // MyTheatre's folder named by the next WriteRegistry ("" for <root>/mt).
  void SetDatabaseDir(std::string dir) { databaseDir_ = std::move(dir); }

  // Rewrites the registry; mapFileName empty leaves "FrequencyMapFile" out.
  void WriteRegistry(const std::string& mapFileName) {
    std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\r\n\"Install path\"=" +
                       RegString(root_.string()) +
                       "\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]\r\n"
                       "\"ExecutableDir\"=" +
                       RegString(DatabaseDir()) + "\r\n";
    if (!mapFileName.empty()) body += "\"FrequencyMapFile\"=" + RegString(mapFileName) + "\r\n";
    registry_.Write(body);
  }

  // Lays the installation out as the case says.
  void Arrange(const UnreadableMapCase& c) {
    std::filesystem::remove(MapFile());
    if (c.fileBytes != nullptr) WriteMapFile(c.fileBytes);
    WriteRegistry(c.registryMapName);
  }

  void WriteMapFile(const std::string& bytes, const std::string& name = "frequencies.ini") const {
    std::ofstream(MapFile(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string ReadMapFile(const std::string& name = "frequencies.ini") const {
    std::ifstream in(MapFile(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Writes <MyTheatre's folder>/channels.mdb from an mdbgen description; true on success (the
  // reason goes to standard error otherwise).
  bool WriteDatabase(const std::string& json) const {
    const std::string problem =
        WriteChannelDatabase(std::filesystem::path(DatabaseDir()) / "channels.mdb", json);
    if (!problem.empty()) std::fprintf(stderr, "channels.mdb: %s\n", problem.c_str());
    return problem.empty();
  }

 private:
  RegistryFixture registry_{"qm_editor"};
  const std::filesystem::path root_ = registry_.Dir();
  std::string databaseDir_;
};

}  // namespace qm::test_support
