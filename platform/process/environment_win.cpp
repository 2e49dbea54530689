// Environment variables through _putenv_s, which updates the C runtime's copy (read by getenv)
// and the process environment block (read by GetEnvironmentVariableW and child processes).
#include <stdlib.h>

#include "platform/process/environment.h"

namespace qm::platform {

bool SetEnvironmentVariable(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  return ::_putenv_s(name.c_str(), value.c_str()) == 0;
}

bool UnsetEnvironmentVariable(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  return ::_putenv_s(name.c_str(), "") == 0;
}

}  // namespace qm::platform
