// TestRegistry (tests only): the HKEY_LOCAL_MACHINE keys a sink test needs, written from the text
// of a registry export ("[HKEY_LOCAL_MACHINE\key]" lines, then "name"="text" lines with \\ and
// \" escapes and "name"=dword:hex lines), and a fresh temporary folder for the test's files.
// On Linux the text becomes the registry file the platform layer reads (ScopedRegistryFile);
// on Windows the keys are written into the registry itself (under the tests: the Wine
// prefix's) with RegCreateKeyExW/RegSetValueExW. Each Write replaces what the previous one wrote;
// the keys and the folder go with the object. One per test process at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace qm::sinks_test {

class TestRegistry {
 public:
  explicit TestRegistry(const std::string& prefix);
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // The temporary folder, with forward slashes (it goes into registry text as it is).
  const std::filesystem::path& Dir() const;
  // `body`: key and value lines, without the export header.
  void Write(const std::string& body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm::sinks_test
