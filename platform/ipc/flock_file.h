// Internal to the named objects: a file held open for its flock locks.
// flock locks belong to the open file description, so each FlockFile is a lock holder of its
// own, also between FlockFiles of one process; the kernel drops them when the holder dies.
// Files are created owner-only (0600) and close on exec. Not thread-safe.
#pragma once

#include <string>

namespace qm::platform {

class FlockFile {
 public:
  FlockFile() = default;
  ~FlockFile();
  FlockFile(const FlockFile&) = delete;
  FlockFile& operator=(const FlockFile&) = delete;

  // Opens or creates the file; false (errno set) on failure.
  bool Open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  void Close();

  // Blocking exclusive lock (retried on EINTR).
  bool LockExclusive();
  // Non-blocking; false when another holder conflicts (or on error).
  bool TryLockExclusive();
  bool TryLockShared();
  void Unlock();

 private:
  int fd_ = -1;
};

}  // namespace qm::platform
