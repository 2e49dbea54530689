// Environment variables through setenv/unsetenv (see environment.h).
#include <stdlib.h>

#include "platform/process/environment.h"

namespace qm::platform {

bool SetEnvironmentVariable(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool UnsetEnvironmentVariable(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

}  // namespace qm::platform
