// Local time through localtime_s; the offset is the local calendar time read as UTC
// (_mkgmtime) minus the moment itself (see local_time.h).
#include "platform/sync/local_time.h"

namespace qm::platform {

bool LocalTime(std::time_t when, std::tm* local, long* utcOffsetSeconds) {
  std::tm parts{};
  if (localtime_s(&parts, &when) != 0) return false;
  if (utcOffsetSeconds != nullptr) {
    std::tm asUtc = parts;
    const std::time_t shifted = _mkgmtime(&asUtc);
    if (shifted == static_cast<std::time_t>(-1)) return false;
    *utcOffsetSeconds = static_cast<long>(shifted - when);
  }
  *local = parts;
  return true;
}

}  // namespace qm::platform
