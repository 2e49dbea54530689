// Shared pieces of the platform tests that start the helper child: a private runtime folder per
// test, the helper's path, and a report file through which the child answers.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/process/environment.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tests/support/await.h"

namespace qm::platform::test_support {

// A fresh folder of its own under the temporary folder, removed with everything in it.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const std::string leaf = "qm-sys-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(random());
    std::error_code error;
    path_ = std::filesystem::temp_directory_path(error) / leaf;
    std::filesystem::create_directories(path_, error);
  }
  ~ScopedTempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Points QUILLMARSH_RUNTIME_DIR (inherited by children) at a fresh folder for one test, which
// gives the test's named objects names no other test uses.
class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir() { SetEnvironmentVariable("QUILLMARSH_RUNTIME_DIR", runtime()); }
  ~ScopedRuntimeDir() { UnsetEnvironmentVariable("QUILLMARSH_RUNTIME_DIR"); }
  std::string path() const { return dir_.path(); }
  std::string runtime() const { return (std::filesystem::path(dir_.path()) / "run").string(); }

 private:
  ScopedTempDir dir_;
};

// The helper program beside the test binaries.
inline std::string HelperPath() {
  return std::string(QM_BIN_DIR) + "/platform_sys_test_helper" + QM_EXE_SUFFIX;
}

// A file the child writes its answer to, all at once (it writes a side file and renames it), so
// the answer is there complete or not at all. The child gets path() on its command line.
class ChildReport {
 public:
  std::string path() const { return (std::filesystem::path(dir_.path()) / "report").string(); }
  // Waits for the answer; empty on time-out.
  std::string Read(int timeoutMs) const {
    const std::string file = path();
    if (!qm::test_support::Await([&] { return std::filesystem::exists(file); },
                                 std::chrono::milliseconds(timeoutMs))) {
      return {};
    }
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Waits for the child's "R" (ready).
  bool WaitReady(int timeoutMs) const { return Read(timeoutMs) == "R"; }

 private:
  ScopedTempDir dir_;
};

// Starts the helper with the given arguments (a Windows command line tail); 0 on failure.
inline std::uint32_t StartHelper(const std::string& arguments) {
  std::uint32_t pid = 0;
  const std::string line = "\"" + HelperPath() + "\" " + arguments;
  if (!CreateProcess(u"", Utf8ToUtf16(line), u"", &pid)) return 0;
  return pid;
}

// Quotes a path for the helper's command line.
inline std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

inline void KillHard(std::uint32_t pid) {
  ProcessHandle process = OpenProcess(pid);
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  WaitForProcess(process, 10000);
  CloseProcessHandle(process);
}

}  // namespace qm::platform::test_support
