// Thread priorities as per-thread nice values (see thread.h), thread ids from gettid.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sync/thread_priority.h"

namespace qm::platform {
namespace {

int NiceOffset(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::kBelowNormal:
      return 1;
    case ThreadPriority::kNormal:
      return 0;
    case ThreadPriority::kAboveNormal:
      return -1;
    case ThreadPriority::kTimeCritical:
      return -10;
  }
  return 0;
}

}  // namespace

NativeThreadId CurrentNativeThreadId() { return static_cast<NativeThreadId>(syscall(SYS_gettid)); }

// Best effort: raising a priority without privilege fails and is ignored.
void ApplyPriority(NativeThreadId tid, ThreadPriority priority) {
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (base == -1 && errno != 0) return;
  int value = base + NiceOffset(priority);
  if (value > 19) value = 19;
  if (value < -20) value = -20;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), value);
}

}  // namespace qm::platform
