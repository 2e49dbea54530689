// Windows-style paths on POSIX (see paths.h).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/process/paths.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

// Turns Windows-style paths into native ones and runs the file checks and folder creation on the
// result. ToNativePath is the common step: the public helpers convert first, then hand the native
// string to stat or to MakeDirectories. Nothing is cached, so a changed environment variable takes
// effect on the next call.
bool IsDriveLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and only the null result tells.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "/tmp";
}

bool StatPath(std::u16string_view windowsPath, struct stat& st) {
  const std::string native = ToNativePath(windowsPath);
  return !native.empty() && ::stat(native.c_str(), &st) == 0;
}

// Takes a native path without trailing slashes; both callers strip them. An existing path is
// decided by its type alone.
bool MakeDirectories(const std::string& native) {
  if (native.empty()) return false;
  struct stat st {};
  if (::stat(native.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Create each missing component from the root down.
  for (std::size_t pos = native.find('/', 1);; pos = native.find('/', pos + 1)) {
    // The search starts at 1 to skip the root slash: "/p/drive_c/logs" gives "/p", "/p/drive_c",
    // then the whole string once find returns npos.
    const std::string part = native.substr(0, pos);
    // EEXIST is fine for parents and for a folder someone else has just made. If a plain file has
    // the name, the next mkdir or the final stat fails.
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string DrivePrefix() {
  const char* prefix = std::getenv("QUILLMARSH_PREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  return HomeFolder() + "/.quillmarsh";
}

std::string ToNativePath(std::u16string_view windowsPath) {
  std::string rest;
  std::string native;
  if (windowsPath.size() >= 2 && IsDriveLetter(windowsPath[0]) && windowsPath[1] == u':') {
    native = DrivePrefix();
    native += "/drive_";
    // Setting bit 0x20 lower-cases an ASCII letter: 'C' (0x43) becomes 'c' (0x63).
    native += static_cast<char>(windowsPath[0] | 0x20);
    windowsPath.remove_prefix(2);
    // "c:x" (relative to the drive's current folder) is taken from the drive's root.
    if (!windowsPath.empty() && windowsPath[0] != u'\\' && windowsPath[0] != u'/') native += '/';
  }
  // Replacing bytes after the conversion is sound because UTF-8 never uses the '\' byte inside a
  // longer character.
  rest = Utf16ToUtf8(windowsPath);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return native + rest;
}

bool FileExists(std::u16string_view windowsPath) {
  struct stat st {};
  return StatPath(windowsPath, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::u16string_view windowsPath) {
  struct stat st {};
  return StatPath(windowsPath, st) && S_ISDIR(st.st_mode);
}

bool CreateDirectories(std::u16string_view windowsDir) {
  std::string native = ToNativePath(windowsDir);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return MakeDirectories(native);
}

bool CreateParentDirectories(std::u16string_view windowsFilePath) {
  const std::string native = ToNativePath(windowsFilePath);
  const std::size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return true;  // relative name in the current folder
  if (slash == 0) return true;                  // a file in the root folder
  std::string parent = native.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return MakeDirectories(parent);
}

}  // namespace qm::platform
