// Atomic file replacement through a temporary beside the file, FlushFileBuffers and ReplaceFileW
// (which keeps the old file's attributes and security), or MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH while the file does not exist yet.
#include <atomic>
#include <string>

#include "platform/win32.h"
// The layer's names after <windows.h> (win32.h).
#include "platform/process/file_replace.h"
#include "platform/process/paths.h"
#include "platform/process/process.h"
#include "platform/process/replacement_temporary.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

const wchar_t* Wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

bool WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool IsFile(const std::u16string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

bool ReplaceFileContents(std::u16string_view windowsPath, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::u16string target = Utf8ToUtf16(ToNativePath(windowsPath));
  const std::u16string temporary = Utf8ToUtf16(
      ReplacementTemporaryName(Utf16ToUtf8(target), ::GetCurrentProcessId(), counter.fetch_add(1)));
  const HANDLE file = ::CreateFileW(Wide(temporary), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = WriteAll(file, bytes) && ::FlushFileBuffers(file);
  const bool closed = ::CloseHandle(file) != 0;
  bool replaced = false;
  if (written && closed) {
    replaced = IsFile(target)
                   ? ::ReplaceFileW(Wide(target), Wide(temporary), nullptr,
                                    REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                   : ::MoveFileExW(Wide(temporary), Wide(target),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!replaced) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(Wide(temporary));
    ::SetLastError(error);
  }
  return replaced;
}

int RemoveStaleReplacementFiles(std::u16string_view windowsDir) {
  const std::u16string folder = Utf8ToUtf16(ToNativePath(windowsDir));
  WIN32_FIND_DATAW entry;
  const HANDLE search = ::FindFirstFileW(Wide(folder + u"\\*"), &entry);
  if (search == INVALID_HANDLE_VALUE) return 0;
  const std::uint32_t self = ::GetCurrentProcessId();
  int removed = 0;
  do {
    const std::u16string name(reinterpret_cast<const char16_t*>(entry.cFileName));
    const std::uint32_t writer = WriterOfReplacementTemporary(Utf16ToUtf8(name));
    if (writer == 0 || writer == self || IsProcessAlive(writer)) continue;
    if (::DeleteFileW(Wide(folder + u"\\" + name))) ++removed;
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return removed;
}

}  // namespace qm::platform
