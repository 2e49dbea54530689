// The last error is the thread's own Windows last error (GetLastError/SetLastError).
#include "platform/process/last_error.h"
#include "platform/win32.h"

namespace qm::platform {

std::uint32_t GetLastError() { return ::GetLastError(); }

void SetLastError(std::uint32_t code) { ::SetLastError(code); }

}  // namespace qm::platform
