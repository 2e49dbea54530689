// GetPrivateProfileSectionW: reads one section of an INI-style file.
// Reproduced: entries "key=value" in file order, each NUL-terminated, the list ended by a second
// NUL; blanks (space, tab) around the key and around the value removed ("107 = 12" gives
// "107=12"); a line without '=' is delivered trimmed as it stands; empty lines and lines whose
// first non-blank character is ';' are skipped; section names match ASCII case-insensitively
// and the first matching section is read; CR LF, LF and CR line ends; UTF-8 (with or without
// BOM, invalid bytes become U+FFFD) and UTF-16LE/BE with BOM.
// Output cut to the buffer as Windows does: when the entries do not fit, the buffer is filled
// up to bufferUnits - 2 units, ended with two NULs, and bufferUnits - 2 is returned. Otherwise the
// result is the number of units written without the final NUL; 0 when the file, the section or
// its content is missing (the buffer then holds two NULs, room permitting).
// Differs from Windows: no profile cache or registry mapping; every call reads the file anew;
// NUL characters inside the file are dropped; non-UTF-8 8-bit files are read as UTF-8.
// Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// The buffer size, in UTF-16 units, that the system's callers pass.
inline constexpr std::uint32_t kProfileSectionBufferUnits = 65536;

std::uint32_t GetPrivateProfileSection(std::u16string_view section, char16_t* buffer,
                                       std::uint32_t bufferUnits, std::u16string_view filePath);

// The same reader over file contents already in memory (the raw bytes of the file).
std::uint32_t ParseProfileSection(std::string_view fileBytes, std::u16string_view section,
                                  char16_t* buffer, std::uint32_t bufferUnits);

// Convenience: the section's entries as GetPrivateProfileSection with a buffer of
// kProfileSectionBufferUnits would deliver them (an entry cut by the buffer end is included as
// cut).
std::vector<std::u16string> ReadProfileSection(std::u16string_view section,
                                               std::u16string_view filePath);

// Splits a double-NUL-terminated list of `units` units into its strings.
std::vector<std::u16string> SplitProfileSection(const char16_t* buffer, std::uint32_t units);

}  // namespace qm::platform
