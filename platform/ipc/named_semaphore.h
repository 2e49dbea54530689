// A named semaphore of count 1 used as a cross-process lock (CreateSemaphoreW, OpenSemaphoreW,
// WaitForSingleObject, ReleaseSemaphore, CloseHandle), e.g. "Global\QuillmarshSemaphore".
//
// Names: a "Global\" or "Local\" prefix is dropped (one namespace per machine and user here);
// the rest names files in the runtime folder (named_object_paths.h). Objects are owner-only
// (0600), as the Windows default security lets only the creating account in; another user's
// object of the same name cannot be opened (ERROR_ACCESS_DENIED).
//
// Realisation: the count is an exclusive flock on the object's lock file, so the kernel
// releases a holder that dies while holding it (on Windows the semaphore would be destroyed
// with the dead holder's handles, or stay taken for ever when others hold it open: here every
// later Wait succeeds). The object exists while some handle is open (each handle holds a shared
// flock on the object's holders file), so Open fails once every handle has been closed, also
// when the last holder crashed.
//
// Windows realisation: a named mutex of that name (only this system's modules open the object),
// because Windows gives a semaphore's count back to no one when its holder dies while holding it
// (it stays taken while any other handle keeps it alive), whereas a mutex whose holder ended is
// handed to the next waiter as abandoned, which Wait reports as kSignalled: on both systems a
// dead holder never wedges the others. The mutex belongs to the thread that took it, so Release
// must come from that thread (on another it fails with ERROR_NOT_OWNER); a thread that ends
// holding it releases it for the other processes, not for the other threads of its own. Within a
// process a second Wait, on the same thread too, waits as on a semaphore of count 1. A count still
// held when its handle is closed is released first (this layer's rule on both systems).
// The names are the caller's; with QUILLMARSH_RUNTIME_DIR set a hash of it is appended
// (named_object_name.h).
//
// Differences: only maximum count 1 (initial count 0 or 1); a handle's count is released
// through the handle that took it (Release on a handle that does not hold it fails with
// ERROR_TOO_MANY_POSTS, as releasing above the maximum does on Windows). One handle may be shared
// by the threads of a process: a thread's Wait then waits for the other thread's Release.
// Create/Open set GetLastError (last_error.h): ERROR_ALREADY_EXISTS when Create opened an
// existing object, ERROR_FILE_NOT_FOUND when Open finds none.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/sync/timeout.h"

namespace qm::platform {

class NamedSemaphore {
 public:
  // CreateSemaphoreW: opens the object when it exists, else creates it; null on failure.
  // A created object with initialCount 0 is held by the new handle.
  static std::unique_ptr<NamedSemaphore> Create(std::u16string_view name, std::int32_t initialCount,
                                                std::int32_t maximumCount);
  // OpenSemaphoreW: null (ERROR_FILE_NOT_FOUND) when no handle of that name is open anywhere.
  static std::unique_ptr<NamedSemaphore> Open(std::u16string_view name);

  // CloseHandle. A count still held by this handle is released.
  ~NamedSemaphore();
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  // WaitForSingleObject: takes the count within timeoutMs.
  WaitResult Wait(std::uint32_t timeoutMs = kInfinite);
  // ReleaseSemaphore(handle, 1, nullptr).
  bool Release();

  struct Impl;

 private:
  explicit NamedSemaphore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform
