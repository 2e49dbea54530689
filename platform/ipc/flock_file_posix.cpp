// flock-held files for the named objects.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ipc/flock_file.h"

namespace qm::platform {

FlockFile::~FlockFile() { Close(); }

bool FlockFile::Open(const std::string& path) {
  Close();
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  struct stat info {};
  if (fstat(fd_, &info) != 0 || info.st_uid != geteuid() || !S_ISREG(info.st_mode)) {
    Close();
    errno = EACCES;
    return false;
  }
  if ((info.st_mode & 0777) != 0600) fchmod(fd_, 0600);
  return true;
}

void FlockFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool FlockFile::LockExclusive() {
  for (;;) {
    if (flock(fd_, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool FlockFile::TryLockExclusive() { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }

bool FlockFile::TryLockShared() { return flock(fd_, LOCK_SH | LOCK_NB) == 0; }

void FlockFile::Unlock() { flock(fd_, LOCK_UN); }

}  // namespace qm::platform
