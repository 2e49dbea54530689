// Debugger output on POSIX: standard error, when enabled (see debug_output.h).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/text/debug_output.h"
#include "platform/text/text.h"

namespace qm::platform {

bool DebugOutputEnabled() {
  const char* v = std::getenv("QUILLMARSH_DEBUG_OUTPUT");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void OutputDebugString(std::u16string_view text) {
  if (text.empty() || !DebugOutputEnabled()) return;
  const std::string utf8 = Utf16ToUtf8(text);
  // One write() per call keeps concurrent messages whole; a short write (a full pipe) is
  // completed, an error drops the rest, as a missing debugger would.
  const char* p = utf8.data();
  std::size_t left = utf8.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace qm::platform
