// Thread priorities through SetThreadPriority on the thread opened by its id (see thread.h).
#include "platform/sync/thread_priority.h"
#include "platform/win32.h"

namespace qm::platform {
namespace {

int WindowsPriority(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::kBelowNormal:
      return THREAD_PRIORITY_BELOW_NORMAL;
    case ThreadPriority::kNormal:
      return THREAD_PRIORITY_NORMAL;
    case ThreadPriority::kAboveNormal:
      return THREAD_PRIORITY_ABOVE_NORMAL;
    case ThreadPriority::kTimeCritical:
      return THREAD_PRIORITY_TIME_CRITICAL;
  }
  // Reached by a value that none of the cases names, which then counts as normal priority.
  return THREAD_PRIORITY_NORMAL;
}

}  // namespace

NativeThreadId CurrentNativeThreadId() { return ::GetCurrentThreadId(); }

void ApplyPriority(NativeThreadId thread, ThreadPriority priority) {
  // SetThreadPriority needs a handle with this access right, not an id. The handle is this
  // function's own and is closed below.
  const HANDLE handle = ::OpenThread(THREAD_SET_INFORMATION, FALSE, thread);
  // OpenThread reports failure as null, for instance when access is denied; the priority then
  // stays unchanged.
  if (handle == nullptr) return;
  ::SetThreadPriority(handle, WindowsPriority(priority));
  ::CloseHandle(handle);
}

}  // namespace qm::platform
