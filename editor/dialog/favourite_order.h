// The order of the favourite channel list when a column header is clicked (ascending only).
// Each cell text counts with at most its first 199 UTF-16 units.
//  - "Channel name", "Favorite": the texts compared unit by unit (case-sensitive, no locale).
//  - "Channel number", "Frequency": an empty text comes after a non-empty one; otherwise both
//    are read as decimal numbers (leading white space, optional sign, digits up to the first
//    non-digit) and the smaller comes first. Numbers are read in 64 bits so that frequencies of
//    2^31 Hz and above order as the unsigned values they are.
// No Qt; pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::editor {

inline constexpr std::size_t kSortTextUnits = 199;

// True when the row whose sort-column text is a comes before the row whose text is b.
bool FavouriteRowLess(int column, std::u16string_view a, std::u16string_view b);

// The decimal number at the start of text (as above); saturates at the 64-bit range.
int64_t ReadDecimal(std::u16string_view text);

}  // namespace qm::editor
