// Modules through LoadLibraryW/GetProcAddress/FreeLibrary (see module.h). A failure keeps the
// system's message for the error code, after the file or symbol it concerns, as the module
// error text.
#include <string>

#include "platform/process/module.h"
#include "platform/process/paths.h"
#include "platform/text/text.h"
#include "platform/win32.h"

namespace qm::platform {
namespace {

thread_local std::string t_lastModuleError;

// The system's text for `code`, after the file or symbol it concerns as dlerror() puts them
// ("<what>: <text>"), so a log line names what failed.
void KeepError(DWORD code, const std::string& what = {}) {
  t_lastModuleError = what.empty() ? SystemErrorText(code) : what + ": " + SystemErrorText(code);
  ::SetLastError(code);
}

}  // namespace

ModuleHandle LoadLibrary(std::u16string_view path) {
  const std::u16string native = Utf8ToUtf16(ToNativePath(path));
  HMODULE module = ::LoadLibraryW(reinterpret_cast<const wchar_t*>(native.c_str()));
  if (module == nullptr) {
    KeepError(::GetLastError(), ToNativePath(path));
  } else {
    t_lastModuleError.clear();
  }
  return reinterpret_cast<ModuleHandle>(module);
}

void* GetProcAddress(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) {
    t_lastModuleError = "invalid module handle or symbol name";
    return nullptr;
  }
  const FARPROC symbol = ::GetProcAddress(static_cast<HMODULE>(module), name);
  if (symbol == nullptr) {
    KeepError(::GetLastError(), name);
    return nullptr;
  }
  t_lastModuleError.clear();
  return reinterpret_cast<void*>(symbol);
}

bool FreeLibrary(ModuleHandle module) {
  if (module == nullptr) {
    t_lastModuleError = "invalid module handle";
    return false;
  }
  if (!::FreeLibrary(static_cast<HMODULE>(module))) {
    KeepError(::GetLastError());
    return false;
  }
  t_lastModuleError.clear();
  return true;
}

bool PinModuleContaining(const void* address) {
  HMODULE module = nullptr;
  if (address == nullptr ||
      !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            static_cast<const wchar_t*>(address), &module)) {
    t_lastModuleError = "no loaded module holds the address";
    return false;
  }
  t_lastModuleError.clear();
  return true;
}

std::string LastModuleError() { return t_lastModuleError; }

}  // namespace qm::platform
