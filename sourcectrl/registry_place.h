// Where srcctl tells the user the settings are: the registry file of the Linux layer (named by
// QUILLMARSH_REGISTRY, else the default file), or the Windows registry itself.
#pragma once

#include <string>

std::string RegistryPlace();
