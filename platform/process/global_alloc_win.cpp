// Global memory blocks through GlobalAlloc/GlobalFree (see global_alloc.h). GMEM_MOVEABLE is
// dropped so that every handle is the block's address, as the callers rely on.
#include "platform/process/global_alloc.h"
#include "platform/process/last_error.h"
#include "platform/win32.h"

namespace qm::platform {

void* GlobalAlloc(std::uint32_t flags, std::size_t bytes) {
  const std::size_t size = bytes == 0 ? 1 : bytes;  // a 0-byte block is still a unique pointer
  const UINT fixedFlags = flags & ~GMEM_MOVEABLE;
  return ::GlobalAlloc(fixedFlags, size);  // sets ERROR_NOT_ENOUGH_MEMORY itself
}

void* GlobalFree(void* block) {
  if (block == nullptr) return nullptr;
  return ::GlobalFree(block);
}

}  // namespace qm::platform
