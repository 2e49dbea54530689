#include "editor/dialog/favourite_order.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "editor/dialog/dialog_template.h"
#include "platform/text/text.h"

namespace {

using namespace qm::editor;

TEST(FavouriteOrderTest, ComparisonRules) {
  struct Case {
    int column;
    std::u16string a, b;
    bool less;
  } cases[] = {
      // Texts: unit by unit, case-sensitive, no locale.
      {kFavouriteColumnName, u"Apple", u"Banana", true},
      {kFavouriteColumnName, u"Banana", u"Apple", false},
      {kFavouriteColumnName, u"Zed", u"apple", true},  // 'Z' (0x5A) before 'a' (0x61)
      {kFavouriteColumnName, u"", u"A", true},
      {kFavouriteColumnName, u"Same", u"Same", false},
      {kFavouriteColumnName, u"Quill One", u"Первый Квилл", true},
      {kFavouriteColumnFavorite, u"Radio", u"TV", true},
      {kFavouriteColumnFavorite, u"tv", u"TV", false},
      // Numbers: empty texts last, otherwise by value, not by text.
      {kFavouriteColumnNumber, u"9", u"10", true},
      {kFavouriteColumnNumber, u"10", u"9", false},
      {kFavouriteColumnNumber, u"", u"5", false},
      {kFavouriteColumnNumber, u"5", u"", true},
      {kFavouriteColumnNumber, u"", u"", false},
      {kFavouriteColumnNumber, u"-3", u"2", true},
      {kFavouriteColumnNumber, u"7", u"7", false},
      {kFavouriteColumnFrequency, u"482000000", u"474000000", false},
      {kFavouriteColumnFrequency, u"474000000", u"3000000000", true},  // above 2^31
      {kFavouriteColumnFrequency, u"", u"474000000", false},
      {kFavouriteColumnFrequency, u"474000000", u"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + ": " + qm::platform::Utf16ToUtf8(c.a) + " < " +
                 qm::platform::Utf16ToUtf8(c.b));
    EXPECT_EQ(FavouriteRowLess(c.column, c.a, c.b), c.less);
  }
}

TEST(FavouriteOrderTest, OnlyTheFirst199UnitsCount) {
  const std::u16string prefix(199, u'x');
  EXPECT_FALSE(FavouriteRowLess(kFavouriteColumnName, prefix + u"a", prefix + u"b"));
  EXPECT_FALSE(FavouriteRowLess(kFavouriteColumnName, prefix + u"b", prefix + u"a"));
  EXPECT_TRUE(
      FavouriteRowLess(kFavouriteColumnName, prefix.substr(1) + u"a", prefix.substr(1) + u"b"));
}

TEST(FavouriteOrderTest, ReadDecimal) {
  struct Case {
    std::u16string text;
    int64_t value;
  } cases[] = {
      {u"0", 0},
      {u"474000000", 474000000},
      {u"4294967295", 4294967295LL},
      {u"  12x", 12},
      {u"+7", 7},
      {u"-7", -7},
      {u"x12", 0},
      {u"", 0},
      {u"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {u"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadDecimal(c.text), c.value) << qm::platform::Utf16ToUtf8(c.text);
  }
}

}  // namespace
