#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace qm::platform {
namespace {

TEST(Utf8ToUtf16, ValidTextRoundTrips) {
  const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A e-acute euro emoji
  const std::u16string wide = Utf8ToUtf16(utf8);
  EXPECT_EQ(wide, (std::u16string{u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(wide), utf8);
}

TEST(Utf8ToUtf16, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"cut at end", "a\xE2\x82", u"a\uFFFD"},
      {"cut before ASCII", "\xE2\x82z", u"\uFFFDz"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"0xFF byte", "\xFF", u"\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.name;
}

TEST(Utf16ToUtf8, LoneSurrogatesBecomeReplacementCharacters) {
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', 0xD800, u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00}), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD83D}), "\xEF\xBF\xBD");
}

TEST(WideLength, CountsUnitsAndAcceptsNull) {
  EXPECT_EQ(WideLength(nullptr), 0u);
  EXPECT_EQ(WideLength(u""), 0u);
  EXPECT_EQ(WideLength(u"ab\U0001F600"), 4u);
}

TEST(WideCopyTruncate, CutsAndAlwaysTerminates) {
  char16_t buf[6] = {u'x', u'x', u'x', u'x', u'x', u'#'};
  EXPECT_EQ(WideCopyTruncate(buf, 4, u"abcdef"), 3u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(buf[4], u'x');  // nothing written beyond cap
  EXPECT_EQ(WideCopyTruncate(buf, 5, u"ab"), 2u);
  EXPECT_EQ(std::u16string(buf), u"ab");
  EXPECT_EQ(WideCopyTruncate(buf, 1, u"ab"), 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(WideCopyTruncate(buf, 0, u"ab"), 0u);
}

TEST(WideToLong, FollowsWcstolDecimalRules) {
  struct Case {
    std::u16string_view in;
    long out;
  };
  const Case cases[] = {
      {u"107", 107},
      {u"  -12abc", -12},
      {u"+7", 7},
      {u"\t\r\n 42 ", 42},
      {u"abc", 0},
      {u"", 0},
      {u"- 5", 0},
      {u"0x10", 0},
      {u"4294967", 4294967},
      {u"2147483647", INT32_MAX},
      {u"2147483648", INT32_MAX},
      {u"99999999999999999999999", INT32_MAX},
      {u"-2147483648", INT32_MIN},
      {u"-99999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WideToLong(c.in), c.out) << Utf16ToUtf8(c.in);
  }
}

TEST(IgnoreCase, FoldsAsciiOnly) {
  EXPECT_TRUE(EqualsIgnoreCase(u"EPGScanList", u"epgscanLIST"));
  EXPECT_FALSE(EqualsIgnoreCase(u"Frequencies", u"Frequencie"));
  EXPECT_FALSE(EqualsIgnoreCase(u"\u00C9", u"\u00E9"));
  EXPECT_EQ(CompareIgnoreCase(u"abc", u"ABC"), 0);
  EXPECT_LT(CompareIgnoreCase(u"a", u"B"), 0);
  EXPECT_GT(CompareIgnoreCase(u"b", u"A"), 0);
  EXPECT_GT(CompareIgnoreCase(u"ab", u"A"), 0);
  EXPECT_LT(CompareIgnoreCase(u"", u"a"), 0);
}

}  // namespace
}  // namespace qm::platform
