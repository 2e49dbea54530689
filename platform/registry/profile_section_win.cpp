// GetPrivateProfileSectionW itself (see profile_section.h). Windows reads a file without a
// UTF-16 byte-order mark in the ANSI code page, where the Linux realisation reads UTF-8.
#include <string>

#include "platform/registry/profile_section.h"
#include "platform/win32.h"

namespace qm::platform {

std::uint32_t GetPrivateProfileSection(std::u16string_view section, char16_t* buffer,
                                       std::uint32_t bufferUnits, std::u16string_view filePath) {
  const std::u16string name(section);
  const std::u16string path(filePath);
  return ::GetPrivateProfileSectionW(reinterpret_cast<const wchar_t*>(name.c_str()),
                                     reinterpret_cast<wchar_t*>(buffer), bufferUnits,
                                     reinterpret_cast<const wchar_t*>(path.c_str()));
}

}  // namespace qm::platform
