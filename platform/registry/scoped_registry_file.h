// ScopedRegistryFile (tests only): a fresh temporary folder whose registry file the variable
// QUILLMARSH_REGISTRY names for the object's lifetime; the folder and the variable go with it.
// Every write stamps the file with a modification time of its own (unique in the process), so
// the registry reader sees each write as a new version even where time stamps are coarse.
// One per test at a time (the variable is process-wide).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::test_support {

class ScopedRegistryFile {
 public:
  static constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

  explicit ScopedRegistryFile(const std::string& prefix = "qm_registry") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    dir_ = pattern;
    ::setenv("QUILLMARSH_REGISTRY", Path().c_str(), 1);
  }
  ~ScopedRegistryFile() {
    ::unsetenv("QUILLMARSH_REGISTRY");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScopedRegistryFile(const ScopedRegistryFile&) = delete;
  ScopedRegistryFile& operator=(const ScopedRegistryFile&) = delete;

  // The temporary folder (for the test's other files) and the registry file in it.
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Path() const { return dir_ / "quillmarsh.reg"; }

  // The export header, then body ("[key]" and value lines).
  void Write(const std::string& body) const { WriteText(kHeader + body); }
  // Exactly these bytes (encodings, malformed files).
  void WriteBytes(const std::vector<uint8_t>& bytes) const {
    WriteText(std::string(bytes.begin(), bytes.end()));
  }

 private:
  void WriteText(const std::string& text) const {
    {
      std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + Path().string());
    }
    static std::atomic<int64_t> versions{0};
    const int64_t stamp = 1'000'000 + ++versions;
    const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    if (::utimensat(AT_FDCWD, Path().c_str(), times, 0) != 0) {
      throw std::runtime_error("cannot stamp " + Path().string());
    }
  }

  std::filesystem::path dir_;
};

}  // namespace qm::test_support
