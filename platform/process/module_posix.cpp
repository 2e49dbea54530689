// Modules over dlopen/dlsym/dlclose.
#include <dlfcn.h>

#include <string>

#include "platform/process/module.h"
#include "platform/process/paths.h"

namespace qm::platform {
namespace {

// Wraps dlopen, dlsym and dlclose, and keeps the outcome as text for the calling thread. Each
// operation here either clears that text on success or replaces it on failure, so LastModuleError
// speaks only of the latest one on the same thread.
thread_local std::string t_lastModuleError;

// dlerror() hands out its text once and then forgets it, so it is called a single time here and
// the text is copied.
void KeepError() {
  const char* text = dlerror();
  t_lastModuleError = text != nullptr ? text : "unknown error";
}

}  // namespace

ModuleHandle LoadLibrary(std::u16string_view path) {
  const std::string native = ToNativePath(path);
  // Discards an error left by earlier dl calls, so that KeepError can only pick up one from this
  // dlopen.
  dlerror();
  ModuleHandle module = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    KeepError();
  } else {
    t_lastModuleError.clear();
  }
  return module;
}

void* GetProcAddress(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) {
    t_lastModuleError = "invalid module handle or symbol name";
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(module, name);
  // A symbol whose address really is null counts as missing too.
  if (symbol == nullptr) {
    KeepError();
  } else {
    t_lastModuleError.clear();
  }
  return symbol;
}

bool FreeLibrary(ModuleHandle module) {
  if (module == nullptr) {
    t_lastModuleError = "invalid module handle";
    return false;
  }
  dlerror();
  if (dlclose(module) != 0) {
    KeepError();
    return false;
  }
  t_lastModuleError.clear();
  return true;
}

bool PinModuleContaining(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    t_lastModuleError = "no loaded module holds the address";
    return false;
  }
  dlerror();
  // A reference that is never dropped, and the flag that keeps the module mapped for good.
  if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
    KeepError();
    return false;
  }
  t_lastModuleError.clear();
  return true;
}

// Reading does not clear the text, so it can be asked for repeatedly.
std::string LastModuleError() { return t_lastModuleError; }

}  // namespace qm::platform
