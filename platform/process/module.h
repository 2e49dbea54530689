// Modules: LoadLibraryW, GetProcAddress, FreeLibrary.
// LoadLibrary maps the path with ToNativePath (paths.h) and calls dlopen(RTLD_NOW | RTLD_LOCAL), so
// every symbol is resolved at load (a missing import fails the load, as on Windows) and the
// module's symbols do not leak into others. A name without '/' is searched the dlopen way. Loading
// a module twice returns the same handle and counts references; FreeLibrary drops one. Failures
// keep the dlerror() text for LastModuleError on the calling thread.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

using ModuleHandle = void*;

// null on failure.
ModuleHandle LoadLibrary(std::u16string_view path);
// null when the symbol is missing or the handle is null.
void* GetProcAddress(ModuleHandle module, const char* name);
// false when the handle is null or dlclose fails.
bool FreeLibrary(ModuleHandle module);

// Keeps the loaded module that holds `address` (code or data) in memory for the rest of the
// process: a later FreeLibrary/dlclose no longer unloads it, so its destructors run at exit
// instead. A module uses this on itself once a thread of its own may still run its code after
// the host frees it; it must be called before that free begins (glibc unmaps a module whose
// dlclose has started whatever its destructors do). false when no module holds the address.
// POSIX: a self-dlopen of the module's file with RTLD_NOLOAD | RTLD_NODELETE (dladdr finds the
// file); Windows: GetModuleHandleExW with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | _PIN.
bool PinModuleContaining(const void* address);

// true once the process has begun to exit (exit() or a return from main), when nothing is
// unmapped any more; false during an ordinary FreeLibrary/dlclose.
bool IsProcessExiting();

// The dlerror() text of this thread's last failed LoadLibrary/GetProcAddress/FreeLibrary;
// empty after a success.
std::string LastModuleError();

}  // namespace qm::platform
