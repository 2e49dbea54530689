// RegistryFixture (tests only): a registry of the test's own for the object's lifetime, filled
// from ".reg" text, and a fresh temporary folder for the test's other files.
//   Linux:   the registry export file that QUILLMARSH_REGISTRY names (platform/registry); every
//            write stamps it with a modification time of its own, so the reader sees a new
//            version.
//   Windows: HKEY_LOCAL_MACHINE of this process is redirected (RegOverridePredefKey) to a
//            private key under HKEY_CURRENT_USER\Software\QuillmarshTests, which each write
//            empties and fills with the keys and values of the text (parsed by the layer's
//            .reg reader), so the machine's own HKEY_LOCAL_MACHINE is never touched. A line
//            the reader rejects throws: the fixture text is the test's own.
// The file Path() is written on both systems. One fixture per process at a time (the variable
// and the redirection are process-wide); construct and write it before the code under test
// reads the registry on other threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test_support {

class RegistryFixture {
 public:
  static constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

  // `prefix` names the temporary folder. Throws std::runtime_error when it cannot be set up.
  explicit RegistryFixture(const std::string& prefix = "qm_registry");
  ~RegistryFixture();
  RegistryFixture(const RegistryFixture&) = delete;
  RegistryFixture& operator=(const RegistryFixture&) = delete;

  // The temporary folder (for the test's other files) and the registry file in it.
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Path() const { return dir_ / "quillmarsh.reg"; }

  // Replaces the registry by the export header, then body ("[key]" and value lines).
  void Write(const std::string& body);

 private:
  // Per system (registry_fixture_posix.cpp / _win.cpp): route the process's registry to the
  // fixture, fill it from a whole export file (already written to Path()), and undo the route.
  void Attach();
  void Fill(const std::vector<std::uint8_t>& file);
  void Detach() noexcept;

  std::filesystem::path dir_;
  void* key_ = nullptr;  // Windows: the private key standing in for HKEY_LOCAL_MACHINE
};

// A REG_SZ value as a .reg line writes it: quoted, with '\' and '"' escaped (Windows paths).
std::string RegString(const std::string& text);

}  // namespace qm::test_support
