// Internal to the named objects on Windows: the kernel object name for a facade name.
//
// The name is the caller's ("Global\QuillmarshSemaphore"): Windows keeps one namespace per
// session and a global one, and destroys the objects with their last handles. When
// QUILLMARSH_RUNTIME_DIR is set (tests, the demo) "." and a hash of its value are appended, so
// processes that set it to the same folder meet each other and no one else, as on Linux.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

// Empty when nothing is left of the name after a "Global\" or "Local\" prefix (case-insensitive).
std::u16string NamedObjectKernelName(std::u16string_view windowsName);

}  // namespace qm::platform
