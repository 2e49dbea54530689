// ISO/IEC 6937 (Windows code page 20269), the default character table of DVB text, converted by
// the layer's own table on every system: Windows 8-era Wine has no 20269, and glibc's ISO_6937
// departs from the standard in a few places (see iso6937.cpp).
//
// Bytes 0x00-0x9F are ASCII and the C0/C1 controls, passed through (DVB's control codes 0x80-0x9F
// reach the caller). 0xA0-0xFF is the supplementary set; its non-spacing diacritics 0xC1-0xCF
// are written before the letter they modify, and a diacritic with the letter that follows it is
// decoded to one precomposed UTF-16 unit wherever Unicode has one (a diacritic before a space is
// the spacing form of the mark). A diacritic with nothing it can combine with, and the positions
// the standard leaves unused (0xC0, 0xC9, 0xCC, 0xD8-0xDB, 0xE5), become U+FFFD, one per byte;
// the text around them is kept.
// Pure functions, no state: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::platform {

inline constexpr std::uint32_t kCodePageIso6937 = 20269;

// ISO 6937 bytes to UTF-16.
std::u16string Iso6937ToWide(std::string_view bytes);

// UTF-16 to ISO 6937 bytes (a precomposed letter becomes diacritic + letter); false, with `out`
// unspecified, when a character has no ISO 6937 form.
bool WideToIso6937(std::u16string_view text, std::string& out);

}  // namespace qm::platform
