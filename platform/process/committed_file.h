// A file opened for appending whose every write is on the disk when Append returns, as a
// Windows stream opened in commit mode flushes at each line. Linux: open(O_WRONLY | O_CREAT |
// O_APPEND | O_CLOEXEC, 0644), write and fdatasync. Windows: CreateFileW(FILE_APPEND_DATA,
// shared for reading and writing, OPEN_ALWAYS), WriteFile and FlushFileBuffers.
// Opening a FIFO that nobody reads blocks, as open() does; callers that must not hang watch it.
// Not thread-safe: one owner thread opens, appends and closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::platform {

class CommittedFile {
 public:
  CommittedFile() = default;
  ~CommittedFile();
  CommittedFile(const CommittedFile&) = delete;
  CommittedFile& operator=(const CommittedFile&) = delete;

  // Opens or creates the file at a native path (paths.h). On failure returns false and, when
  // whyNot is given, stores the system's words for the reason ("No such file or directory").
  bool Open(const std::string& nativePath, std::string* whyNot = nullptr);
  bool is_open() const { return handle_ != kClosed; }

  // Writes all of `bytes` at the end of the file and commits them; false when a write fails.
  bool Append(std::string_view bytes);

  void Close();

  // Whether the open file is still the one at nativePath: false when it was removed (or
  // replaced) since it was opened, which Linux allows under an open file, and then appends
  // go nowhere anyone can read. Windows refuses to delete a file its writer holds open: there
  // it is true while the file is open.
  bool IsStillAt(const std::string& nativePath) const;

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // a descriptor or a HANDLE
};

}  // namespace qm::platform
