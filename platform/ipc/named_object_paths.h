// Where the named objects of named_semaphore.h and named_section.h live, and the socket of the
// stand-in host: one namespace per user, the same for every process of that user whatever its
// environment (login session, service or cron job, XDG_RUNTIME_DIR, TMPDIR, HOME, current folder).
//
// The runtime folder is /dev/shm/quillmarsh-<uid>: it sits in the same file system as the
// POSIX shared memory itself, so a process that sees a section's memory always sees its lock
// files too (a private /tmp, as services get, would hide them and make an opener discard a live
// block). The folder is created owner-only (0700) and must be a real folder owned by the current
// user (someone else's folder or a planted link is refused). Shared memory names carry the uid
// as well: "/quillmarsh-<uid>.<name>".
//
// QUILLMARSH_RUNTIME_DIR, when set, replaces the folder, and a hash of it is added to shared
// memory names. It is an explicit private namespace for tests and the demo: only processes that
// all set it to the same folder meet.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

// The per-user runtime folder (no override): /dev/shm/quillmarsh-<uid>. Not created here.
std::string DefaultNamedObjectRuntimeDirectory();

// The runtime folder, created when missing; empty when it cannot be created or is not ours.
std::string NamedObjectRuntimeDirectory();

// "Global\QuillmarshSemaphore" -> "QuillmarshSemaphore": drops a "Global\" or "Local\"
// prefix (case-insensitive) and replaces '/', '\' and control characters with '_'.
// Empty when nothing is left.
std::string NamedObjectBaseName(std::u16string_view windowsName);

// POSIX shared memory name of a section: "/quillmarsh-<uid>." + base name, plus "." and a hash of
// the runtime folder when QUILLMARSH_RUNTIME_DIR is set.
std::string NamedSectionShmName(std::u16string_view windowsName);

}  // namespace qm::platform
