// Windows code page conversions (MultiByteToWideChar / WideCharToMultiByte), realised with
// glibc iconv. Supported code pages: 28591-28605 (ISO-8859-n where glibc knows n),
// 20269 (ISO 6937), 1200 (UTF-16LE), 1201 (UTF-16BE), 949 (CP949), 20936 (GB2312),
// 1252 (CP1252), 65001 (UTF-8).
// Differs from Windows: a byte sequence (or character) that the code page cannot convert makes
// the whole result empty instead of being replaced by a default character; an unknown code page
// also gives the empty result. Code pages 1200/1201 are accepted here, as the callers need them.
// Thread-safe: each thread keeps its own conversion descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::platform {

// Bytes in `codePage` to UTF-16; empty when the input is empty or cannot be converted.
std::u16string MultiByteToWide(std::uint32_t codePage, std::string_view bytes);

// UTF-16 to bytes in `codePage`; empty when the text is empty or cannot be converted.
std::string WideToMultiByte(std::uint32_t codePage, std::u16string_view text);

// The iconv charset name for a code page, or nullptr when the code page is not supported.
const char* CodePageCharset(std::uint32_t codePage);

}  // namespace qm::platform
