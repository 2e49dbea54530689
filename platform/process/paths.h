// Windows paths on POSIX. The system composes paths the Windows way ("c:\quillplugin.log",
// install path + "\Sources\" ...); these helpers turn them into native paths before any POSIX
// call: every '\' becomes '/', and a drive-letter path "x:\rest" maps to
// "$QUILLMARSH_PREFIX/drive_x/rest" (lower-case letter; default prefix "$HOME/.quillmarsh"),
// the convention Wine uses. Paths without a drive letter are taken as Linux paths.
// Not reproduced: UNC shares, device names (CON, NUL), case-insensitive file lookup.
// All functions are thread-safe and read the environment on each call.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qm::platform {

// The folder under which drive letters are mapped ($QUILLMARSH_PREFIX or $HOME/.quillmarsh).
std::string DrivePrefix();

// Windows-style path to native path (UTF-8); see the header comment.
std::string ToNativePath(std::u16string_view windowsPath);

// True when the path names an existing file that is not a directory.
bool FileExists(std::u16string_view windowsPath);

// True when the path names an existing directory.
bool DirectoryExists(std::u16string_view windowsPath);

// Creates the directory and its missing parents (mode 0755 before umask); true when it exists
// afterwards.
bool CreateDirectories(std::u16string_view windowsDir);

// Creates the folder that holds `windowsFilePath` (e.g. "drive_c" for "c:\quillplugin.log");
// true when it exists afterwards.
bool CreateParentDirectories(std::u16string_view windowsFilePath);

}  // namespace qm::platform
