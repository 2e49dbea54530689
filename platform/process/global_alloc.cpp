// What every realisation of the global memory blocks shares: fixed blocks are their own
// handles, and the C exports through which separately built modules allocate and free.
#include "platform/process/global_alloc.h"

#include "quillmarsh/global_memory.h"

namespace qm::platform {

void* GlobalLock(void* block) { return block; }

bool GlobalUnlock(void* block) { return block != nullptr; }

}  // namespace qm::platform

extern "C" QM_EXPORT void* QMGlobalAlloc(uint32_t flags, size_t bytes) {
  return qm::platform::GlobalAlloc(flags, bytes);
}

extern "C" QM_EXPORT void* QMGlobalFree(void* block) { return qm::platform::GlobalFree(block); }
