// GetTickCount itself: milliseconds since boot, wrapping after about 49.7 days.
#include "platform/sync/tick_count.h"
#include "platform/win32.h"

namespace qm::platform {

std::uint32_t GetTickCount() { return ::GetTickCount(); }

}  // namespace qm::platform
