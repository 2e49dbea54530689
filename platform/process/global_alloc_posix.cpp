// Global memory blocks on the C heap of the process.
#include <cstdlib>
#include <cstring>

#include "platform/process/global_alloc.h"
#include "platform/process/last_error.h"

namespace qm::platform {

void* GlobalAlloc(std::uint32_t flags, std::size_t bytes) {
  const std::size_t size = bytes == 0 ? 1 : bytes;  // a 0-byte block is still a unique pointer
  void* block = (flags & GMEM_ZEROINIT) != 0 ? std::calloc(1, size) : std::malloc(size);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

void* GlobalFree(void* block) {
  std::free(block);
  return nullptr;
}

}  // namespace qm::platform
