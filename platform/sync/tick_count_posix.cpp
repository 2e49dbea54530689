// GetTickCount from CLOCK_MONOTONIC.
#include <time.h>

#include "platform/sync/tick_count.h"

namespace qm::platform {

std::uint32_t GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened to 64 bits before multiplying, so the product does not overflow.
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  // Keeps the low 32 bits: 4,294,968,000 ms becomes 704.
  return static_cast<std::uint32_t>(ms);
}

}  // namespace qm::platform
