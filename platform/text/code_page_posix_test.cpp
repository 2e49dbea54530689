// Code page cases where glibc, the Linux realisation, answers otherwise than Windows' own
// tables (code_page.h lists the differences); code_page_win_test.cpp holds Windows' answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/code_page.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

TEST(MultiByteToWideGlibc, UnconvertibleBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::uint32_t codePage;
    std::string bytes;
    std::u16string_view text;
  };
  const Case cases[] = {
      {"undefined ISO 8859-7 byte", 28597, "a\xFF", u"a\uFFFD"},
      {"undefined ISO 8859-6 byte", 28596, "a\xA1", u"a\uFFFD"},
      {"cut double-byte character", 949, "a\xB0", u"a\uFFFD"},
      {"GB2312 high byte alone", 20936, "a\x8A", u"a\uFFFD"},
      {"2003 Greek set: euro sign", 28597, "\xA4", u"\u20AC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(MultiByteToWide(c.codePage, c.bytes)), U8(c.text)) << c.name;
  }
}

TEST(MultiByteToWideGlibc, MacArabicIsUnknown) {
  EXPECT_TRUE(MultiByteToWide(10004, "abc").empty());
}

// A rejected byte must not leave state behind in the thread's cached descriptor.
TEST(MultiByteToWideGlibc, RejectedInputDoesNotAffectTheNextCall) {
  EXPECT_EQ(U8(MultiByteToWide(949, "a\xB0")), U8(u"a\uFFFD"));
  EXPECT_EQ(U8(MultiByteToWide(949, "\xB0\xA1")), U8(u"\uAC00"));
  EXPECT_EQ(U8(MultiByteToWide(50220, "\x1B$B")), "");  // shift into JIS X 0208, nothing after
  EXPECT_EQ(U8(MultiByteToWide(50220, "AB")), "AB");    // starts again in ASCII
}

// The Windows code pages in use for broadcast and host names, Western and Eastern European,
// Cyrillic, DOS and East Asian: each must be known to this machine's iconv.
TEST(CodePageCharset, EveryListedCodePageConverts) {
  std::vector<std::uint32_t> pages = {
      20269, 1200,  1201,  949,   20936, 65001, 874,   932,   936,   950,   437,   737,
      775,   850,   852,   855,   857,   858,   860,   861,   862,   863,   864,   865,
      866,   869,   37,    500,   1047,  1140,  1361,  20866, 21866, 10000, 10007, 12000,
      12001, 20127, 54936, 51932, 51949, 50220, 50225, 65000, 38598, 20261};
  for (std::uint32_t cp = 1250; cp <= 1258; ++cp) pages.push_back(cp);
  for (std::uint32_t cp = 28591; cp <= 28605; ++cp) pages.push_back(cp);
  for (std::uint32_t cp : pages) {
    if (cp == 28602) {
      EXPECT_EQ(CodePageCharset(cp), nullptr);
      continue;
    }
    ASSERT_NE(CodePageCharset(cp), nullptr) << cp;
    const std::string bytes = WideToMultiByte(cp, u"Az");
    ASSERT_FALSE(bytes.empty()) << cp << " " << CodePageCharset(cp);
    EXPECT_EQ(U8(MultiByteToWide(cp, bytes)), "Az") << cp;
  }
}

}  // namespace
}  // namespace qm::platform
