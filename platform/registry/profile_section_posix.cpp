// GetPrivateProfileSection on Linux: the file read through POSIX calls and given to the
// section parser (see profile_section.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/process/paths.h"
#include "platform/registry/profile_section.h"

namespace qm::platform {
namespace {

// Reads a regular file through POSIX calls (a folder or unreadable path is "missing").
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char chunk[16384];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::uint32_t GetPrivateProfileSection(std::u16string_view section, char16_t* buffer,
                                       std::uint32_t bufferUnits, std::u16string_view filePath) {
  std::string bytes;
  if (!ReadWholeFile(ToNativePath(filePath), bytes)) bytes.clear();  // missing: no entries
  return ParseProfileSection(bytes, section, buffer, bufferUnits);
}

}  // namespace qm::platform
