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

// The dlerror() text of this thread's last failed LoadLibrary/GetProcAddress/FreeLibrary;
// empty after a success.
std::string LastModuleError();

}  // namespace qm::platform
