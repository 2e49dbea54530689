#include "plugin/sinks/sink_settings.h"

#include "common/registry_functions.h"
#include "platform/registry.h"

namespace {

constexpr char16_t kSinkControlValue[] = u"SinkControl";
constexpr char16_t kActiveValue[] = u"Active";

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
  uint32_t active = 0;
  if (ReadRegistryDword(kActiveValue, active, key.Get()) == 0) return 0;
  return active;
}
