// Internal to thread.cpp: the system's id of the calling thread and the priority setter
// (Linux: a nice value per thread, relative to the process's; Windows: SetThreadPriority).
// Best effort: a priority the caller may not set is left as it is.
#pragma once

#include <cstdint>

#include "platform/sync/thread.h"

namespace qm::platform {

using NativeThreadId = std::uint32_t;

NativeThreadId CurrentNativeThreadId();

void ApplyPriority(NativeThreadId thread, ThreadPriority priority);

}  // namespace qm::platform
