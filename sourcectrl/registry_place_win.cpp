#include "sourcectrl/registry_place.h"

std::string RegistryPlace() { return "in the registry (64-bit programs: the 64-bit view)"; }
