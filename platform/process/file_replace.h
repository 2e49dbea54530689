// Replacing a file's whole content atomically, as Windows writers do with a temporary file in
// the same folder, FlushFileBuffers and ReplaceFileW / MoveFileExW(MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH).
// POSIX: the bytes go to "<file>.<pid>.<n>.tmp" beside the file (created exclusively, mode 0666
// before the umask, or the old file's permissions when there is one), are written in full and
// flushed to disk (fsync), and the temporary is renamed over the file; the folder is then flushed
// too, so the rename survives a power cut. A reader sees the old file or the new one, never a part
// of either. Any failed step (open, write, fsync, close, rename) fails the replacement: the
// temporary is removed and the old file is left as it was. Paths are Windows-style and mapped with
// ToNativePath (paths.h); the folder must exist. Threads: safe from any thread; two replacements of
// one file race, and the last rename wins.
// Windows: the same temporary, written with WriteFile and FlushFileBuffers, replaces the file
// through ReplaceFileW (which keeps the old file's attributes and security), or is moved in with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) when there is no file yet.
#pragma once

#include <string_view>

namespace qm::platform {

// Replaces (or creates) the file with exactly `bytes`; see the header comment. false on any
// failure, with the old file untouched.
bool ReplaceFileContents(std::u16string_view windowsPath, std::string_view bytes);

// Removes the temporaries of ReplaceFileContents that a writer left in the folder when it
// ended in the middle of a replacement (a crash): names "<name>.<pid>.<n>.tmp" whose pid is
// not this process and names no running process. Temporaries of a running writer are left
// alone. Returns how many were removed.
int RemoveStaleReplacementFiles(std::u16string_view windowsDir);

}  // namespace qm::platform
