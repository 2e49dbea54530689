// Runtime folder and names of the named objects.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/ipc/named_object_paths.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

constexpr char kRuntimeOverride[] = "QUILLMARSH_RUNTIME_DIR";

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// mkdir -p with mode 0700 for the folders it creates.
bool MakeDirectories(const std::string& path) {
  // Starting at 1 skips the root slash: "/a/b" makes "/a" first, then, with `slash` at npos, the
  // whole path.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    // EEXIST also comes back for a plain file or a link, so the caller still has to check what is
    // there.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::string DefaultNamedObjectRuntimeDirectory() {
  return "/dev/shm/quillmarsh-" + std::to_string(geteuid());
}

std::string NamedObjectRuntimeDirectory() {
  std::string dir;
  if (const char* overridden = std::getenv(kRuntimeOverride); overridden && *overridden) {
    dir = overridden;
  } else {
    dir = DefaultNamedObjectRuntimeDirectory();
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!MakeDirectories(dir)) return {};
  // lstat judges a link itself, which then fails S_ISDIR. The trailing slashes had to go first,
  // since a path ending in '/' would make lstat follow the link.
  struct stat info {};
  // A folder that someone else owns (or a link planted in /tmp) could let others in.
  if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    return {};
  }
  // mkdir leaves the mode of an existing folder alone, so one found with 0750, say, is narrowed
  // here.
  if ((info.st_mode & 0077) != 0) chmod(dir.c_str(), 0700);
  return dir;
}

std::string NamedObjectBaseName(std::u16string_view windowsName) {
  if (StartsWithIgnoreCase(windowsName, u"Global\\")) {
    // At most one prefix is dropped: "Global\Local\x" becomes "Local_x".
    windowsName.remove_prefix(7);
  } else if (StartsWithIgnoreCase(windowsName, u"Local\\")) {
    windowsName.remove_prefix(6);
  }
  // Replacing single bytes after the conversion cannot split a character, as the bytes of a
  // multi-byte UTF-8 sequence are all 0x80 or above.
  std::string name = Utf16ToUtf8(windowsName);
  for (char& c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  // As path components these two would mean a folder rather than a name.
  if (name == "." || name == "..") name = "_";
  return name;
}

std::string NamedSectionShmName(std::u16string_view windowsName) {
  std::string name =
      "/quillmarsh-" + std::to_string(geteuid()) + "." + NamedObjectBaseName(windowsName);
  if (const char* overridden = std::getenv(kRuntimeOverride); overridden && *overridden) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx",
                  static_cast<unsigned long long>(Fnv1a(overridden)));
    name += suffix;
  }
  return name;
}

}  // namespace qm::platform
