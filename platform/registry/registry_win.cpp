// HKEY_LOCAL_MACHINE through the registry functions themselves (see registry.h): the handles
// are Windows' own, the predefined key has the same value. Read only, as on Linux: write access
// is refused before Windows is asked.
#include <cstring>

#include "platform/registry/registry.h"
#include "platform/win32.h"

namespace qm::platform {
namespace {

constexpr uint32_t kReadAccessMask = kKeyRead | kKeyWow64_64Key | kKeyWow64_32Key;

::HKEY Native(HKEY key) { return reinterpret_cast<::HKEY>(key); }

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

int32_t RegOpenKeyEx(HKEY key, const char16_t* subKey, uint32_t options, uint32_t samDesired,
                     HKEY* result) {
  if (result == nullptr) return kErrorInvalidParameter;
  *result = nullptr;
  if ((samDesired & ~kReadAccessMask) != 0) return kErrorAccessDenied;
  ::HKEY opened = nullptr;
  const LONG rc = ::RegOpenKeyExW(Native(key), Wide(subKey), options, samDesired, &opened);
  if (rc == kErrorSuccess) *result = reinterpret_cast<HKEY>(opened);
  return rc;
}

int32_t RegQueryValueEx(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                        uint8_t* data, uint32_t* cbData) {
  DWORD valueType = 0;
  DWORD size = cbData != nullptr ? *cbData : 0;
  const LONG rc =
      ::RegQueryValueExW(Native(key), Wide(valueName), reinterpret_cast<DWORD*>(reserved),
                         &valueType, data, cbData != nullptr ? &size : nullptr);
  if (type != nullptr && (rc == kErrorSuccess || rc == kErrorMoreData)) *type = valueType;
  if (cbData != nullptr) *cbData = size;
  return rc;
}

int32_t RegEnumKeyEx(HKEY key, uint32_t index, char16_t* name, uint32_t* cchName,
                     uint32_t* reserved, char16_t* className, uint32_t* cchClassName,
                     void* lastWriteTime) {
  if (name == nullptr || cchName == nullptr) return kErrorInvalidParameter;
  DWORD length = *cchName;
  DWORD classLength = cchClassName != nullptr ? *cchClassName : 0;
  const LONG rc = ::RegEnumKeyExW(
      Native(key), index, reinterpret_cast<wchar_t*>(name), &length,
      reinterpret_cast<DWORD*>(reserved), reinterpret_cast<wchar_t*>(className),
      cchClassName != nullptr ? &classLength : nullptr, static_cast<FILETIME*>(lastWriteTime));
  if (rc == kErrorSuccess) *cchName = length;
  if (cchClassName != nullptr && rc == kErrorSuccess) *cchClassName = classLength;
  return rc;
}

int32_t RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return kErrorSuccess;
  return ::RegCloseKey(Native(key));
}

// The registry of Windows is always there.
std::string RegistrySetupProblem() { return {}; }

// The Windows registry reports nothing of its own.
void SetRegistryProblemListener(RegistryProblemListener) {}

}  // namespace qm::platform
