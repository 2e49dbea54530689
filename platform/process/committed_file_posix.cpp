// Committed appends through write and fdatasync (see committed_file.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process/committed_file.h"

namespace qm::platform {

CommittedFile::~CommittedFile() { Close(); }

bool CommittedFile::Open(const std::string& nativePath, std::string* whyNot) {
  Close();
  const int fd = ::open(nativePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (whyNot != nullptr) *whyNot = std::strerror(errno);
    return false;
  }
  handle_ = fd;
  return true;
}

bool CommittedFile::Append(std::string_view bytes) {
  if (!is_open()) return false;
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::fdatasync(fd);
  return true;
}

void CommittedFile::Close() {
  if (!is_open()) return;
  ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

bool CommittedFile::IsStillAt(const std::string& nativePath) const {
  if (!is_open()) return false;
  struct stat open {
  }, named{};
  if (::fstat(static_cast<int>(handle_), &open) != 0 || open.st_nlink == 0) return false;
  return ::stat(nativePath.c_str(), &named) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

}  // namespace qm::platform
