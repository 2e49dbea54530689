// IsProcessExiting (module.h), the same on every system: an exit handler registered when this
// library is loaded. Exit handlers run before any module's destructors (Linux) or detach
// (Windows), so the flag is set by the time those run at exit; unloading another module leaves
// it alone.
#include <atomic>
#include <cstdlib>

#include "platform/process/module.h"

namespace qm::platform {
namespace {

std::atomic<bool> g_exiting{false};

__attribute__((constructor)) void WatchForExit() {
  std::atexit([] { g_exiting.store(true); });
}

}  // namespace

bool IsProcessExiting() { return g_exiting.load(); }

}  // namespace qm::platform
