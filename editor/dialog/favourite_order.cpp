#include "editor/dialog/favourite_order.h"

#include <limits>

#include "editor/dialog/dialog_template.h"

namespace qm::editor {

int64_t ReadDecimal(std::u16string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == u' ' || (text[at] >= u'\t' && text[at] <= u'\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
  uint64_t magnitude = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
    const auto digit = static_cast<uint64_t>(text[at] - u'0');
    if (magnitude > (kLimit - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    magnitude = magnitude * 10 + digit;
  }
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

bool FavouriteRowLess(int column, std::u16string_view a, std::u16string_view b) {
  a = a.substr(0, kSortTextUnits);
  b = b.substr(0, kSortTextUnits);
  if (column == kFavouriteColumnNumber || column == kFavouriteColumnFrequency) {
    if (a.empty() || b.empty()) return !a.empty() && b.empty();
    return ReadDecimal(a) < ReadDecimal(b);
  }
  return a < b;
}

}  // namespace qm::editor
