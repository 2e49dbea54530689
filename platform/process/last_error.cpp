// The errno to Windows error mapping, shared by the POSIX and Windows realisations (the C
// runtime sets errno on both).
#include "platform/process/last_error.h"

#include <cerrno>

namespace qm::platform {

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
