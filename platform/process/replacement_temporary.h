// Internal to file_replace: the names of the temporaries a replacement writes beside its file,
// "<name>.<pid>.<n>.tmp", and how to tell a writer's from other files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::platform {

// "<file>.<processId>.<counter>.tmp".
std::string ReplacementTemporaryName(const std::string& file, std::uint32_t processId,
                                     unsigned counter);

// The writer's process id when `name` is "<name>.<pid>.<n>.tmp" (pid 1 to 0x7FFFFFFF), else 0.
std::uint32_t WriterOfReplacementTemporary(std::string_view name);

}  // namespace qm::platform
