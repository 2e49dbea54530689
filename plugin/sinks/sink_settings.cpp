#include "plugin/sinks/sink_settings.h"

#include <vector>

#include "common/registry_functions.h"
#include "platform/registry/registry.h"

namespace {

constexpr char16_t kSinkControlValue[] = u"SinkControl";
constexpr char16_t kActiveValue[] = u"Active";
// Larger than any number a registry value holds; a bigger "Active" value is not a flag.
constexpr uint32_t kMaxActiveBytes = 64;

}  // namespace

std::u16string CQMSRVSinkSettings::SinkRegistryKey(const std::u16string& sinkName) {
  return std::u16string(kSinksRegistryKey) + u"\\" + sinkName;
}

int32_t CQMSRVSinkSettings::GetSinkNames(std::vector<std::u16string>& names) {
  names.clear();
  CQMGERegistryKey key(kSinksRegistryKey);
  if (!key.IsOpen()) return 1;
  for (uint32_t index = 0;; ++index) {
    char16_t name[kSinkNameUnits];
    uint32_t units = kSinkNameUnits;
    if (qm::platform::RegEnumKeyEx(key.Get(), index, name, &units) != qm::platform::kErrorSuccess) {
      break;
    }
    names.emplace_back(name, units);
  }
  return 1;
}

int32_t CQMSRVSinkSettings::GetSinkControlDllName(const std::u16string& sinkName,
                                                  std::u16string& dllName) {
  CQMGERegistryKey key(SinkRegistryKey(sinkName).c_str());
  return ReadRegistryString(kSinkControlValue, dllName, key.Get());
}

uint32_t CQMSRVSinkSettings::IsSinkActive(const std::u16string& sinkName) {
  CQMGERegistryKey key(SinkRegistryKey(sinkName).c_str());
  if (!key.IsOpen()) return 0;
  uint32_t size = 0;
  if (qm::platform::RegQueryValueEx(key.Get(), kActiveValue, nullptr, nullptr, nullptr, &size) !=
          qm::platform::kErrorSuccess ||
      size == 0 || size > kMaxActiveBytes) {
    return 0;
  }
  std::vector<uint8_t> bytes(size);
  if (qm::platform::RegQueryValueEx(key.Get(), kActiveValue, nullptr, nullptr, bytes.data(),
                                    &size) != qm::platform::kErrorSuccess) {
    return 0;
  }
  // The low four bytes as a little-endian number (a shorter value is zero-extended); a longer
  // value whose low bytes are zero still counts as active when any byte is set.
  uint32_t number = 0;
  for (uint32_t i = 0; i < size && i < sizeof number; ++i) number |= uint32_t{bytes[i]} << (8 * i);
  if (number != 0) return number;
  for (uint8_t b : bytes) {
    if (b != 0) return 1;
  }
  return 0;
}
