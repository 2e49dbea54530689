// Code page cases where Windows' own tables answer otherwise than glibc (code_page.h lists the
// differences); code_page_posix_test.cpp holds the Linux realisation's answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/text/code_page.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

TEST(MultiByteToWideWindows, UndefinedBytesFollowWindowsTables) {
  struct Case {
    const char* name;
    std::uint32_t codePage;
    std::string bytes;
    std::u16string_view text;
  };
  const Case cases[] = {
      {"undefined ISO 8859-7 byte: private use", 28597, "a\xFF", u"a\uF7C7"},
      {"undefined ISO 8859-6 byte: private use", 28596, "a\xA1", u"a\uF7C8"},
      {"cut double-byte character", 949, "a\xB0", u"a?"},
      {"GB2312 high byte alone", 20936, "a\x8A", u"a?"},
      {"1987 Greek set: no euro sign", 28597, "\xA4", u"\uF7C2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(MultiByteToWide(c.codePage, c.bytes)), U8(c.text)) << c.name;
  }
}

TEST(MultiByteToWideWindows, MacArabicIsKnown) {
  EXPECT_EQ(U8(MultiByteToWide(10004, "ab\xC7")), U8(u"ab\u0627"));  // alef
}

TEST(MultiByteToWideWindows, RejectedInputDoesNotAffectTheNextCall) {
  EXPECT_EQ(U8(MultiByteToWide(949, "a\xB0")), "a?");
  EXPECT_EQ(U8(MultiByteToWide(949, "\xB0\xA1")), U8(u"\uAC00"));
}

// The Windows code pages in use for broadcast and host names. The layer converts 20269, 1200,
// 1201 and 20936 itself where the system lacks them; the second list are pages Windows has and
// Wine 8 does not, checked where the system has them.
TEST(CodePageCharset, EveryListedCodePageConverts) {
  std::vector<std::uint32_t> pages = {
      20269, 1200, 1201,  949,   20936, 65001, 874,   932,   936,   950,   437,  737, 775,
      850,   852,  855,   857,   860,   861,   862,   863,   864,   865,   866,  869, 37,
      500,   1361, 20866, 21866, 10000, 10007, 10004, 20127, 65000, 28603, 28605};
  for (std::uint32_t cp = 1250; cp <= 1258; ++cp) pages.push_back(cp);
  for (std::uint32_t cp = 28591; cp <= 28599; ++cp) pages.push_back(cp);
  const std::vector<std::uint32_t> notUnderWine = {858,   1047,  1140,  12000, 12001, 54936,
                                                   51932, 51949, 50220, 50225, 38598, 20261};
  for (std::uint32_t cp : notUnderWine) {
    if (CodePageCharset(cp) != nullptr) {
      pages.push_back(cp);
    } else {
      std::printf("code page %u: not on this system (Wine 8 lacks it), not checked\n", cp);
    }
  }
  EXPECT_EQ(CodePageCharset(28602), nullptr);
  for (std::uint32_t cp : pages) {
    ASSERT_NE(CodePageCharset(cp), nullptr) << cp;
    const std::string bytes = WideToMultiByte(cp, u"Az");
    ASSERT_FALSE(bytes.empty()) << cp << " " << CodePageCharset(cp);
    EXPECT_EQ(U8(MultiByteToWide(cp, bytes)), "Az") << cp;
  }
}

}  // namespace
}  // namespace qm::platform
