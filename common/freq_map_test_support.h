// Test helpers shared by the frequency map file and channel map model tests: a private
// temporary folder, whole-file read and write, and the messages queued in the log writer.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/log_writer.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

namespace qm::test_support {

class TempFolder {
 public:
  // A name of this process and a serial number, created fresh (a leftover of the same name
  // from a process whose id was reused is emptied first).
  TempFolder() {
    static std::atomic<int> serial{0};
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("qm_freqmap_" + std::to_string(qm::platform::GetCurrentProcessId()) + "_" +
         std::to_string(serial++));
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (std::filesystem::create_directory(path, ec)) path_ = path;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::u16string WideFile(const std::string& name) const {
    return qm::platform::Utf8ToUtf16(File(name));
  }

 private:
  std::filesystem::path path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every message pending in the process-wide log writer, oldest first, as UTF-8.
inline std::vector<std::string> DrainLog() {
  std::vector<std::string> messages;
  LogRecord record{};
  while (CQMGELogWriter::GetInstance()->PopMessage(&record) == 1) {
    messages.push_back(qm::platform::Utf16ToUtf8(record.text));
  }
  return messages;
}

}  // namespace qm::test_support
