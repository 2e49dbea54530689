// Windows code page conversions (MultiByteToWideChar / WideCharToMultiByte), realised with
// glibc iconv. Every Windows code page whose character set glibc converts is supported: the
// ISO 8859 parts (28591-28605), ISO 6937 (20269), the Windows ANSI pages (874, 1250-1258), the
// DOS/OEM pages (437, 737, 775, 850-869), the EBCDIC pages, the East Asian pages (932, 936,
// 949, 950, 20932, 20936, 51932, 51936, 51949, 54936, 50220-50227, 1361), KOI8-R/U, the Mac
// pages glibc knows, and the Unicode forms (1200, 1201, 12000, 12001, 65000, 65001).
//
// MultiByteToWide behaves as MultiByteToWideChar with flags 0: a byte that the code page cannot
// convert (undefined in the page, a cut multi-byte sequence, an odd trailing byte of UTF-16)
// becomes U+FFFD and the rest of the text is kept. ISO 6937 is converted by the layer's own
// table on every system (iso6937.h): the bytes the standard leaves unused and a non-spacing
// accent that cannot combine with what follows become U+FFFD.
// An unknown code page gives the empty result (Windows fails the call) and is reported once per
// process and code page on standard error.
// WideToMultiByte differs from Windows: a character that the code page lacks makes the whole
// result empty instead of being replaced by the default character (callers substitute their own).
// Thread-safe: each thread keeps its own conversion descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::platform {

// The replacement character for bytes that cannot be converted.
inline constexpr char16_t kReplacementCharacter = u'\uFFFD';

// Bytes in `codePage` to UTF-16; empty when the input is empty or the code page is unknown.
std::u16string MultiByteToWide(std::uint32_t codePage, std::string_view bytes);

// UTF-16 to bytes in `codePage`; empty when the text is empty or cannot be converted.
std::string WideToMultiByte(std::uint32_t codePage, std::u16string_view text);

// The iconv charset name for a code page, or nullptr when the code page is not supported.
const char* CodePageCharset(std::uint32_t codePage);

}  // namespace qm::platform
