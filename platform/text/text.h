// UTF-8 <-> UTF-16 conversions and small wide-string helpers.
// Windows keeps text as UTF-16 (WCHAR); the system does too, as std::u16string / const char16_t*.
// Lengths and truncations count UTF-16 code units, as on Windows.
// Invalid input sequences become U+FFFD; nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Length of a NUL-terminated wide string (wcslen); a null pointer has length 0.
std::size_t WideLength(const char16_t* s);

// Copies at most cap-1 units of src and always terminates (cap > 0); returns units copied.
std::size_t WideCopyTruncate(char16_t* dst, std::size_t cap, std::u16string_view src);

// wcstol-like decimal read: leading white space, optional sign, digits up to the first
// non-digit; no digits give 0. Saturates at the 32-bit range.
long WideToLong(std::u16string_view s);

// ASCII case-insensitive comparison (Windows key/section names).
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);

}  // namespace qm::platform
