// The last error as a thread-local variable (GetLastError/SetLastError on Windows).
#include "platform/process/last_error.h"

namespace qm::platform {
namespace {
thread_local std::uint32_t t_lastError = ERROR_SUCCESS;
}  // namespace

std::uint32_t GetLastError() { return t_lastError; }

void SetLastError(std::uint32_t code) { t_lastError = code; }

}  // namespace qm::platform
