// Named section: POSIX shared memory whose life is tied to its handles through shared flocks on
// "<folder>/section.<name>.holders"; create, open and close are serialised by an exclusive
// flock on "<folder>/section.<name>.guard".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/ipc/flock_file.h"
#include "platform/ipc/named_object_paths.h"
#include "platform/ipc/named_section.h"
#include "platform/process/last_error.h"

namespace qm::platform {

struct NamedSection::Impl {
  std::string guardPath;
  std::string shmName;
  FlockFile holders;
  int fd = -1;
  std::size_t size = 0;
  std::map<void*, std::size_t> views;

  ~Impl() {
    if (fd >= 0) close(fd);
  }
};

namespace {

std::unique_ptr<NamedSection::Impl> OpenImpl(std::u16string_view name, bool create,
                                             std::size_t size) {
  const std::string base = NamedObjectBaseName(name);
  if (base.empty() || (create && size == 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string dir = NamedObjectRuntimeDirectory();
  if (dir.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto impl = std::make_unique<NamedSection::Impl>();
  const std::string stem = dir + "/section." + base;
  impl->guardPath = stem + ".guard";
  impl->shmName = NamedSectionShmName(name);
  FlockFile guard;
  if (!guard.Open(impl->guardPath) || !guard.LockExclusive() ||
      !impl->holders.Open(stem + ".holders")) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // Alone: every handle is closed, also those of crashed processes, so a block that is still
  // there is a leftover and does not count.
  bool exists = !impl->holders.TryLockExclusive();
  if (!exists) shm_unlink(impl->shmName.c_str());
  if (exists) {
    impl->fd = shm_open(impl->shmName.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (impl->fd < 0 && errno != ENOENT) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    exists = impl->fd >= 0;
  }
  if (!exists) {
    if (!create) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    impl->fd = shm_open(impl->shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (impl->fd < 0) {
      // EEXIST here: another account's block of that name, which we may not remove.
      SetLastError(errno == EEXIST ? ERROR_ACCESS_DENIED : ErrnoToWindowsError(errno));
      return nullptr;
    }
    // Whole pages, as Windows keeps a section backed by the paging file.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t pages = (size + page - 1) / page * page;
    if (fchmod(impl->fd, 0600) != 0 || ftruncate(impl->fd, static_cast<off_t>(pages)) != 0) {
      SetLastErrorFromErrno(errno);
      shm_unlink(impl->shmName.c_str());
      return nullptr;
    }
  }
  struct stat info {};
  if (fstat(impl->fd, &info) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  impl->size = static_cast<std::size_t>(info.st_size);
  if (!impl->holders.TryLockShared()) {  // under the guard nobody holds it exclusively
    SetLastErrorFromErrno(errno);
    if (!exists) shm_unlink(impl->shmName.c_str());
    return nullptr;
  }
  SetLastError(create && exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return impl;
}

}  // namespace

NamedSection::NamedSection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamedSection::~NamedSection() {
  for (const auto& [view, bytes] : impl_->views) munmap(view, bytes);
  impl_->views.clear();
  FlockFile guard;
  const bool guarded = guard.Open(impl_->guardPath) && guard.LockExclusive();
  // The last handle anywhere destroys the section. Without the guard (its file vanished) the
  // section is left for the next opener, which finds no holder and discards it.
  if (guarded && impl_->holders.TryLockExclusive()) shm_unlink(impl_->shmName.c_str());
  impl_->holders.Close();
}

std::unique_ptr<NamedSection> NamedSection::Create(std::u16string_view name, std::size_t size) {
  auto impl = OpenImpl(name, true, size);
  if (!impl) return nullptr;
  const std::uint32_t status = GetLastError();
  std::unique_ptr<NamedSection> section(new NamedSection(std::move(impl)));
  SetLastError(status);
  return section;
}

std::unique_ptr<NamedSection> NamedSection::Open(std::u16string_view name) {
  auto impl = OpenImpl(name, false, 0);
  if (!impl) return nullptr;
  return std::unique_ptr<NamedSection>(new NamedSection(std::move(impl)));
}

void* NamedSection::MapView(std::size_t bytes) {
  if (bytes == 0) bytes = impl_->size;
  if (bytes == 0 || bytes > impl_->size) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, impl_->fd, 0);
  if (view == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  impl_->views.emplace(view, bytes);
  return view;
}

bool NamedSection::UnmapView(void* view) {
  auto it = impl_->views.find(view);
  if (it == impl_->views.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  munmap(it->first, it->second);
  impl_->views.erase(it);
  return true;
}

std::size_t NamedSection::size() const { return impl_->size; }

bool NamedSection::IsMappedByProcess(std::uint32_t processId) const {
  struct stat info {};
  if (processId == 0 || fstat(impl_->fd, &info) != 0) return false;
  std::ifstream maps("/proc/" + std::to_string(processId) + "/maps");
  std::string line;
  // "address perms offset major:minor inode path", numbers of the device in hex.
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string address, perms, offset, device;
    unsigned long long inode = 0;
    if (!(fields >> address >> perms >> offset >> device >> inode)) continue;
    if (inode != static_cast<unsigned long long>(info.st_ino)) continue;
    unsigned int major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) == 2 &&
        major == ::major(info.st_dev) && minor == ::minor(info.st_dev)) {
      return true;
    }
  }
  return false;
}

}  // namespace qm::platform
