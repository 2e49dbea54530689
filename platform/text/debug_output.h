// OutputDebugStringW: text for an attached debugger. Here it goes to standard error when the
// environment variable QUILLMARSH_DEBUG_OUTPUT is "1" (read on each call) and is dropped
// otherwise. The text is written as UTF-8 in one write() per call, so lines from several threads
// never interleave (for texts up to PIPE_BUF bytes on a pipe). Like Windows, no line end is
// added. Thread-safe; never blocks on a lock.
#pragma once

#include <string_view>

namespace qm::platform {

void OutputDebugString(std::u16string_view text);

// True when debugger output is currently enabled.
bool DebugOutputEnabled();

}  // namespace qm::platform
