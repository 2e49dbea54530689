// Windows code page conversions (MultiByteToWideChar / WideCharToMultiByte), realised with
// glibc iconv. Every Windows code page whose character set glibc converts is supported: the
// ISO 8859 parts (28591-28605), ISO 6937 (20269), the Windows ANSI pages (874, 1250-1258), the
// DOS/OEM pages (437, 737, 775, 850-869), the EBCDIC pages, the East Asian pages (932, 936,
// 949, 950, 20932, 20936, 51932, 51936, 51949, 54936, 50220-50227, 1361), KOI8-R/U, the Mac
// pages glibc knows, and the Unicode forms (1200, 1201, 12000, 12001, 65000, 65001).
//
// MultiByteToWide behaves as MultiByteToWideChar with flags 0: a byte that the code page cannot
// convert (undefined in the page, a cut multi-byte sequence, an odd trailing byte of UTF-16)
// becomes U+FFFD and the rest of the text is kept; the bytes 0x80-0x9F that the Windows ANSI
// pages (874, 1250-1258) leave undefined become the C1 controls of the same value, as Windows
// gives them. ISO 6937 is converted by the layer's own
// table on every system (iso6937.h): the bytes the standard leaves unused and a non-spacing
// accent that cannot combine with what follows become U+FFFD.
// An unknown code page gives the empty result (Windows fails the call) and is reported once per
// process and code page on standard error.
// Where Windows' own tables answer otherwise, Windows is right and the Linux realisation keeps
// glibc's answer, for text no caller meets in practice:
// - undefined bytes of the ISO 8859, OEM and Windows pages other than the C1 range above:
//   Windows gives private-use characters (U+F79C-U+F8FF, e.g. 28597 0xFF U+F7C7), Linux U+FFFD;
// - a cut double-byte sequence (932, 936, 949, 950, 20936): Windows '?', Linux U+FFFD;
// - 28597 is the 1987 Greek set on Windows: 0xA1/0xA2 are U+02BD/U+02BC, and 0xA4, 0xA5, 0xAA
//   (euro, drachma, ypogegrammeni, added in 2003) are private-use characters; 28598 0xAF is
//   U+203E and 0xFD/0xFE private-use; the Mac pages 10000, 10007 and 10079, 21866 (0xAE, 0xBE),
//   708 and 20127 (bytes above 0x7F lose their top bit) follow Microsoft's tables;
// - Windows knows some pages glibc lacks (e.g. 10004 Mac Arabic) and lacks some glibc knows
//   (28600, 28601, 28604).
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
