// Test helpers shared by the editor model and dialog tests: a scratch installation (registry
// file named by QUILLMARSH_REGISTRY, frequency map file, channels.mdb written by mdbgen) and
// models built in memory.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

// A private folder laid out as an installation: <root>/quillmarsh.reg names <root> as the
// installation path, <root>/mt as MyTheatre's folder and "frequencies.ini" as the map file,
// which therefore lives in <root>/Sources/MyTheatre/.
class EditorInstallation {
 public:
  EditorInstallation() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm_editor_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    std::filesystem::create_directories(root_ / "mt");
    std::filesystem::create_directories(root_ / "Sources" / "MyTheatre");
    ::setenv("QUILLMARSH_REGISTRY", RegistryPath().c_str(), 1);
    WriteRegistry("frequencies.ini");
  }
  ~EditorInstallation() {
    ::unsetenv("QUILLMARSH_REGISTRY");
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  EditorInstallation(const EditorInstallation&) = delete;
  EditorInstallation& operator=(const EditorInstallation&) = delete;

  bool ok() const { return !root_.empty(); }
  std::string Root() const { return root_.string(); }
  std::string RegistryPath() const { return (root_ / "quillmarsh.reg").string(); }
  std::string MapFile(const std::string& name = "frequencies.ini") const {
    return (root_ / "Sources" / "MyTheatre" / name).string();
  }
  std::string DatabaseDir() const {
    return databaseDir_.empty() ? (root_ / "mt").string() : databaseDir_;
  }
  // MyTheatre's folder named by the next WriteRegistry ("" for <root>/mt).
  void SetDatabaseDir(std::string dir) { databaseDir_ = std::move(dir); }

  // Rewrites the registry file; mapFileName empty leaves "FrequencyMapFile" out. Every write
  // gets a modification time of its own, so the registry is read anew.
  void WriteRegistry(const std::string& mapFileName) {
    std::ofstream out(RegistryPath(), std::ios::binary | std::ios::trunc);
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\r\n"
        << "\"Install path\"=\"" << root_.string() << "\"\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]\r\n"
        << "\"ExecutableDir\"=\"" << DatabaseDir() << "\"\r\n";
    if (!mapFileName.empty()) out << "\"FrequencyMapFile\"=\"" << mapFileName << "\"\r\n";
    out.close();
    ++writes_;
    const struct timespec times[2] = {{3000000 + writes_, 0}, {3000000 + writes_, 0}};
    ::utimensat(AT_FDCWD, RegistryPath().c_str(), times, 0);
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

  // Writes <root>/mt/channels.mdb from an mdbgen JSON description; true on success.
  bool WriteDatabase(const std::string& json) const {
    const std::string description = (root_ / "channels.json").string();
    std::ofstream(description, std::ios::binary | std::ios::trunc) << json;
    const std::string command = std::string(QM_BIN_DIR) + "/mdbgen '" + description + "' '" +
                                DatabaseDir() + "/channels.mdb'";
    return std::system(command.c_str()) == 0;
  }

 private:
  std::filesystem::path root_;
  std::string databaseDir_;
  int writes_ = 0;
};

}  // namespace qm::test_support
