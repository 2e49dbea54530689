// Local time through localtime_r; glibc gives the offset as tm_gmtoff (see local_time.h).
#include "platform/sync/local_time.h"

namespace qm::platform {

bool LocalTime(std::time_t when, std::tm* local, long* utcOffsetSeconds) {
  std::tm parts{};
  if (localtime_r(&when, &parts) == nullptr) return false;
  *local = parts;
  if (utcOffsetSeconds != nullptr) *utcOffsetSeconds = parts.tm_gmtoff;
  return true;
}

}  // namespace qm::platform
