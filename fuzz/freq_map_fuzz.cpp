// Frequency map file reader: arbitrary file contents through the profile-section reader and
// RetrieveFreqMapping (both flags), then a write and re-read. Once a map has been written and
// read back, writing and reading it again must give the same map: the writer's keys are
// canonical and its values are what the reader delivers. (The scan flag of an entry with an
// empty text is never written, so it is compared only where the text is not blank.)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/freq_map_file.h"
#include "common/log_writer.h"
#include "platform/text/text.h"

namespace {

// A private folder for the input file, removed at exit.
class Folder {
 public:
  Folder() {
    // Memory-backed when available: rewriting a file in place on ext4 waits for the disk.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "qm_freq_map_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

FreqMap ReadMap(CQMTUFreqMapFileLoader& loader, bool skipUnmapped) {
  FreqMap map;
  loader.RetrieveFreqMapping(map, skipUnmapped);
  return map;
}

bool ListedForScan(const FreqMapping& m) {
  return m.ScanEPG && m.ChannelIdText.find_first_not_of(u' ') != std::u16string::npos;
}

bool SameMaps(const FreqMap& a, const FreqMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [frequency, mapping] : a) {
    const auto it = b.find(frequency);
    if (it == b.end() || it->second.Frequency != mapping.Frequency ||
        it->second.ChannelIdText != mapping.ChannelIdText ||
        ListedForScan(it->second) != ListedForScan(mapping)) {
      return false;
    }
  }
  return true;
}

void DrainLog() {
  LogRecord record{};
  while (CQMGELogWriter::GetInstance()->PopMessage(&record) == 1) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Folder folder;
  const std::string path = folder.path() + "/freqmap.ini";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  CQMTUFreqMapFileLoader loader;
  loader.SetFilePath(qm::platform::Utf8ToUtf16(path));
  ReadMap(loader, true);
  const FreqMap first = ReadMap(loader, false);

  loader.WriteFreqMapping(first);
  const FreqMap second = ReadMap(loader, false);
  loader.WriteFreqMapping(second);
  const FreqMap third = ReadMap(loader, false);
  if (!SameMaps(second, third)) std::abort();

  DrainLog();
  return 0;
}
