// Environment variables of the calling process (SetEnvironmentVariableW), for the variables the
// system reads with std::getenv (QUILLMARSH_PREFIX, QUILLMARSH_REGISTRY, TZ, ...): the C
// runtime's copy is updated too, so a getenv after the call sees the new value.
// Not thread-safe against concurrent getenv (neither is the C runtime's environment): tests and
// program start-up set variables before other threads read them.
#pragma once

#include <string>

namespace qm::platform {

// Sets `name` to `value`; false when the name is empty or holds '='.
// On Windows an empty value removes the variable (the C runtime keeps no empty variables).
bool SetEnvironmentVariable(const std::string& name, const std::string& value);

// Removes `name`; true also when it was not set.
bool UnsetEnvironmentVariable(const std::string& name);

}  // namespace qm::platform
