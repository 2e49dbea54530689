// Committed appends through WriteFile and FlushFileBuffers (see committed_file.h).
#include <string>

#include "platform/process/committed_file.h"
#include "platform/text/text.h"
#include "platform/win32.h"

namespace qm::platform {

CommittedFile::~CommittedFile() { Close(); }

bool CommittedFile::Open(const std::string& nativePath, std::string* whyNot) {
  Close();
  const std::u16string path = Utf8ToUtf16(nativePath);
  const HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()),
                                    FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (whyNot != nullptr) *whyNot = SystemErrorText(::GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool CommittedFile::Append(std::string_view bytes) {
  if (!is_open()) return false;
  const auto file = reinterpret_cast<HANDLE>(handle_);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  ::FlushFileBuffers(file);
  return true;
}

void CommittedFile::Close() {
  if (!is_open()) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kClosed;
}

bool CommittedFile::IsStillAt(const std::string&) const { return is_open(); }

}  // namespace qm::platform
