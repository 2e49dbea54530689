// Atomic file replacement over open/write/fsync/rename.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/process/file_replace.h"
#include "platform/process/paths.h"

namespace qm::platform {
namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string FolderOf(const std::string& native) {
  const std::size_t slash = native.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : native.substr(0, slash);
}

// Flushes a folder's entries (the rename) to disk; a file system that cannot is no failure.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Digits only, at least one.
bool ParseNumber(std::string_view text, unsigned long long& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

// The writer's pid when name is "<name>.<pid>.<n>.tmp", else 0.
pid_t WriterOfTemporary(std::string_view name) {
  if (name.size() <= kTemporarySuffix.size() ||
      name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix) {
    return 0;
  }
  name.remove_suffix(kTemporarySuffix.size());
  const std::size_t counterDot = name.rfind('.');
  if (counterDot == std::string_view::npos) return 0;
  unsigned long long counter = 0, pid = 0;
  if (!ParseNumber(name.substr(counterDot + 1), counter)) return 0;
  const std::size_t pidDot = name.rfind('.', counterDot - 1);
  if (pidDot == std::string_view::npos || pidDot == 0) return 0;
  if (!ParseNumber(name.substr(pidDot + 1, counterDot - pidDot - 1), pid)) return 0;
  return pid > 0 && pid <= 0x7FFFFFFF ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

bool ReplaceFileContents(std::u16string_view windowsPath, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string native = ToNativePath(windowsPath);
  const std::string temporary = native + "." + std::to_string(::getpid()) + "." +
                                std::to_string(counter.fetch_add(1)) +
                                std::string(kTemporarySuffix);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The new file keeps the old one's permissions, as ReplaceFileW keeps its attributes.
  struct stat old {};
  if (::stat(native.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ::fchmod(fd, old.st_mode & 07777);
  }
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), native.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  SyncFolder(FolderOf(native));
  return true;
}

int RemoveStaleReplacementFiles(std::u16string_view windowsDir) {
  const std::string folder = ToNativePath(windowsDir);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t writer = WriterOfTemporary(entry->d_name);
    if (writer == 0 || writer == ::getpid()) continue;
    if (::kill(writer, 0) == 0 || errno != ESRCH) continue;  // its writer may still be at it
    if (::unlink((folder + "/" + entry->d_name).c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace qm::platform
