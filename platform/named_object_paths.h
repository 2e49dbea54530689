// Where the named objects of named_semaphore.h and named_section.h live.
// The runtime folder is $QUILLMARSH_RUNTIME_DIR when set (tests), else
// $XDG_RUNTIME_DIR/quillmarsh, else /tmp/quillmarsh-<uid>; it is created owner-only (0700)
// and must be owned by the current user (a folder of someone else's is refused).
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

// The runtime folder, created when missing; empty when it cannot be created or is not ours.
std::string NamedObjectRuntimeDirectory();

// "Global\QuillmarshSemaphore" -> "QuillmarshSemaphore": drops a "Global\" or "Local\"
// prefix (case-insensitive) and replaces '/', '\' and control characters with '_'.
// Empty when nothing is left.
std::string NamedObjectBaseName(std::u16string_view windowsName);

// POSIX shared memory name of a section: "/" + base name, plus "." and a hash of the runtime
// folder when QUILLMARSH_RUNTIME_DIR is set.
std::string NamedSectionShmName(std::u16string_view windowsName);

}  // namespace qm::platform
