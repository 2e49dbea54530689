// Windows: HKEY_LOCAL_MACHINE redirected to a private key under HKEY_CURRENT_USER.
#include <windows.h>

#include <stdexcept>

#include "platform/process/process.h"
#include "platform/registry/registry_file.h"
#include "tests/support/registry_fixture.h"

namespace qm::test_support {

namespace {

constexpr wchar_t kTestsKey[] = L"Software\\QuillmarshTests";

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring PrivateKeyPath(const std::filesystem::path& dir) {
  return std::wstring(kTestsKey) + L"\\" + dir.filename().wstring();
}

void Check(LSTATUS rc, const std::string& what) {
  if (rc != ERROR_SUCCESS) {
    throw std::runtime_error("registry fixture: " + what + " failed with error " +
                             std::to_string(rc));
  }
}

void CopyKey(HKEY target, const qm::platform::RegistryKey& source) {
  for (const auto& [folded, value] : source.values) {
    // Two bytes that are not NUL after the data: RegSetValueExW adds a NUL to a string value
    // whose last character is not one only when the caller's next character is NUL, and a
    // value written without its terminator must stay so.
    std::vector<BYTE> data(value.data.begin(), value.data.end());
    data.push_back(0xFF);
    data.push_back(0xFF);
    Check(::RegSetValueExW(target, Wide(value.name).c_str(), 0, value.type, data.data(),
                           static_cast<DWORD>(value.data.size())),
          "setting a value");
  }
  for (const auto& [folded, child] : source.subkeys) {
    HKEY created = nullptr;
    Check(::RegCreateKeyExW(target, Wide(child->name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &created, nullptr),
          "creating a key");
    CopyKey(created, *child);
    ::RegCloseKey(created);
  }
}

}  // namespace

void RegistryFixture::Attach() {
  HKEY key = nullptr;
  const std::wstring path = PrivateKeyPath(dir_);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
  Check(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key, nullptr),
        "creating the private key");
  key_ = key;
  Check(::RegOverridePredefKey(HKEY_LOCAL_MACHINE, key), "RegOverridePredefKey");
}

void RegistryFixture::Fill(const std::vector<std::uint8_t>& file) {
  const qm::platform::ParsedRegistryFile parsed = qm::platform::ParseRegistryFile(file);
  if (parsed.problemCount != 0) {
    const auto& first = parsed.problems.front();
    throw std::runtime_error("registry fixture: line " + std::to_string(first.line) + ": " +
                             first.reason);
  }
  HKEY key = static_cast<HKEY>(key_);
  Check(::RegDeleteTreeW(key, nullptr), "emptying the private key");
  CopyKey(key, parsed.root);
}

void RegistryFixture::Detach() noexcept {
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  if (key_ != nullptr) ::RegCloseKey(static_cast<HKEY>(key_));
  key_ = nullptr;
  ::RegDeleteTreeW(HKEY_CURRENT_USER, PrivateKeyPath(dir_).c_str());
}

}  // namespace qm::test_support
