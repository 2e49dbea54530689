// Paths on Windows are Windows paths: drive letters are real, '\' and '/' both separate, and
// the native form is the path itself in UTF-8 (see paths.h). The directory calls go through the
// wide-character API, so any name works.
#include <filesystem>
#include <system_error>

#include "platform/process/paths.h"
#include "platform/text/text.h"
#include "platform/win32.h"

namespace qm::platform {
namespace {

DWORD Attributes(std::u16string_view windowsPath) {
  const std::u16string path(windowsPath);
  return ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(path.c_str()));
}

std::filesystem::path WidePath(std::u16string_view windowsPath) {
  return std::filesystem::path(std::wstring(windowsPath.begin(), windowsPath.end()));
}

bool MakeDirectories(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  return std::filesystem::is_directory(dir, error);
}

}  // namespace

// No drive letters are mapped: the prefix is the empty string.
std::string DrivePrefix() { return {}; }

std::string ToNativePath(std::u16string_view windowsPath) { return Utf16ToUtf8(windowsPath); }

bool FileExists(std::u16string_view windowsPath) {
  const DWORD attributes = Attributes(windowsPath);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(std::u16string_view windowsPath) {
  const DWORD attributes = Attributes(windowsPath);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDirectories(std::u16string_view windowsDir) {
  return MakeDirectories(WidePath(windowsDir));
}

bool CreateParentDirectories(std::u16string_view windowsFilePath) {
  const std::filesystem::path parent = WidePath(windowsFilePath).parent_path();
  // A relative name in the current folder, or a file in a drive's root.
  if (parent.empty() || parent == parent.root_path()) return true;
  return MakeDirectories(parent);
}

}  // namespace qm::platform
