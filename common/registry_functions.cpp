#include "common/registry_functions.h"

#include <cstring>
#include <utility>

using qm::platform::HKEY;

CQMGERegistryKey::CQMGERegistryKey(const char16_t* path) {
  if (qm::platform::RegOpenKeyEx(qm::platform::HKEY_LOCAL_MACHINE, path, 0, qm::platform::kKeyRead,
                                 &key_) != qm::platform::kErrorSuccess) {
    key_ = nullptr;
  }
}

CQMGERegistryKey::~CQMGERegistryKey() {
  if (key_ != nullptr) qm::platform::RegCloseKey(key_);
}

void RemoveTrailingBackslash(std::u16string& path) {
  if (!path.empty() && path.back() == u'\\') path.pop_back();
}

int32_t GetInstallPath(std::u16string& path) {
  CQMGERegistryKey key(kQuillmarshRegistryKey);
  std::u16string value;
  if (!ReadRegistryString(u"Install path", value, key.Get())) return 0;
  RemoveTrailingBackslash(value);
  path = std::move(value);
  return 1;
}

int32_t ReadRegistryString(const char16_t* valueName, std::u16string& text, HKEY key) {
  if (key == nullptr) return 0;
  uint8_t buffer[kRegistryStringBytes];
  uint32_t size = sizeof buffer;
  if (qm::platform::RegQueryValueEx(key, valueName, nullptr, nullptr, buffer, &size) !=
      qm::platform::kErrorSuccess) {
    return 0;
  }
  std::u16string value(size / sizeof(char16_t), u'\0');
  std::memcpy(value.data(), buffer, value.size() * sizeof(char16_t));
  const std::size_t nul = value.find(u'\0');
  if (nul != std::u16string::npos) value.resize(nul);
  text = std::move(value);
  return 1;
}

int32_t ReadRegistryDword(const char16_t* valueName, uint32_t& value, HKEY key) {
  if (key == nullptr) return 0;
  uint32_t number = 0;
  uint32_t size = sizeof number;
  if (qm::platform::RegQueryValueEx(key, valueName, nullptr, nullptr,
                                    reinterpret_cast<uint8_t*>(&number),
                                    &size) != qm::platform::kErrorSuccess ||
      size != sizeof number) {
    return 0;
  }
  value = number;
  return 1;
}

uint32_t SecondsToMilliseconds(uint32_t seconds) {
  constexpr uint64_t kMillisecondsPerSecond = 1000;
  const uint64_t ms = seconds * kMillisecondsPerSecond;
  return ms > kMaxTimeoutMs ? kMaxTimeoutMs : static_cast<uint32_t>(ms);
}

uint32_t ReadTimeoutSetting(const char16_t* valueName, uint32_t defaultMs, HKEY key) {
  uint32_t seconds = 0;
  return ReadRegistryDword(valueName, seconds, key) ? SecondsToMilliseconds(seconds) : defaultMs;
}
