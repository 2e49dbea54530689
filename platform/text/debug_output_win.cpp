// Debugger output on Windows: OutputDebugStringW, and standard error as well when
// QUILLMARSH_DEBUG_OUTPUT is "1" (see debug_output.h), so that a console shows the same lines.
#include <io.h>

#include <cstdlib>
#include <cstring>

#include "platform/text/debug_output.h"
#include "platform/text/text.h"
#include "platform/win32.h"

namespace qm::platform {

bool DebugOutputEnabled() {
  const char* v = std::getenv("QUILLMARSH_DEBUG_OUTPUT");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void OutputDebugString(std::u16string_view text) {
  if (text.empty()) return;
  const std::u16string terminated(text);
  ::OutputDebugStringW(reinterpret_cast<const wchar_t*>(terminated.c_str()));
  if (!DebugOutputEnabled()) return;
  // One WriteFile per call keeps concurrent messages whole. The handle behind descriptor 2
  // follows a redirection made with _dup2, and WriteFile adds no CR as the C runtime's text
  // mode would. A program without a console has no such handle: the text is dropped.
  const auto err = reinterpret_cast<HANDLE>(::_get_osfhandle(2));
  if (err == INVALID_HANDLE_VALUE) return;
  const std::string utf8 = Utf16ToUtf8(text);
  const char* p = utf8.data();
  DWORD left = static_cast<DWORD>(utf8.size());
  while (left > 0) {
    DWORD written = 0;
    if (!::WriteFile(err, p, left, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

}  // namespace qm::platform
