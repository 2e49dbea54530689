// Thread-local last error with the Windows codes that the system logs.
#include <cerrno>

#include "platform/process/last_error.h"

namespace qm::platform {
namespace {
thread_local std::uint32_t t_lastError = ERROR_SUCCESS;
}  // namespace

std::uint32_t GetLastError() { return t_lastError; }

void SetLastError(std::uint32_t code) { t_lastError = code; }

std::uint32_t ErrnoToWindowsError(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
    case ESRCH:
      return ERROR_INVALID_PARAMETER;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOEXEC:
      return ERROR_BAD_FORMAT;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    default:
      return ERROR_GEN_FAILURE;
  }
}

void SetLastErrorFromErrno(int error) { SetLastError(ErrnoToWindowsError(error)); }

}  // namespace qm::platform
