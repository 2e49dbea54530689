// CQMSRVSinkSettings: the list of installed sinks and the two values the host needs of each,
// from HKEY_LOCAL_MACHINE\SOFTWARE\Quillmarsh\Sinks (one subkey per sink, named after it).
// Holds no data; every operation opens its key afresh, closes it before returning, logs nothing
// and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/quillmarsh_settings.h"

// SOFTWARE\Quillmarsh\Sinks and the separator between it and a sink's name.
inline constexpr char16_t kSinksRegistryKey[] = u"SOFTWARE\\Quillmarsh\\Sinks";
inline constexpr char16_t kSinksFolder[] = u"\\Sinks\\";

class CQMSRVSinkSettings : public CQMGEQuillmarshSettings {
 public:
  // A sink name of up to 255 characters and its terminator.
  static constexpr uint32_t kSinkNameUnits = 256;

  ~CQMSRVSinkSettings() override = default;

  // The subkey names of SOFTWARE\Quillmarsh\Sinks in enumeration order; stops at the first
  // name that cannot be read (end of the list or a name too long). Always returns 1.
  int32_t GetSinkNames(std::vector<std::u16string>& names);
  // "SinkControl" of the sink's key (at most 127 characters): 1, or 0 with dllName unchanged.
  int32_t GetSinkControlDllName(const std::u16string& sinkName, std::u16string& dllName);
  // "Active" of the sink's key, whatever its size and type: the value's bytes as a little-endian
  // number (hex:01 is 1); 0 when it is missing, empty, all zero or cannot be read.
  uint32_t IsSinkActive(const std::u16string& sinkName);

  // SOFTWARE\Quillmarsh\Sinks\<name>.
  static std::u16string SinkRegistryKey(const std::u16string& sinkName);
};
