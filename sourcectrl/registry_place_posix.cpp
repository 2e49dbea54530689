#include <cstdlib>

#include "platform/registry/registry.h"
#include "sourcectrl/registry_place.h"

std::string RegistryPlace() {
  const char* file = std::getenv(qm::platform::kRegistryFileVariable);
  return std::string("in ") + (file && *file ? file : qm::platform::kDefaultRegistryFile);
}
