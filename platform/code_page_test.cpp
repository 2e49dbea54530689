#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace qm::platform {
namespace {

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// The code pages the DVB text decoder and the host names use, with a sample each.
TEST(MultiByteToWide, DecodesEachCodePage) {
  struct Case {
    std::uint32_t codePage;
    std::string bytes;
    std::u16string_view text;
  };
  const Case cases[] = {
      {28591, "\xE9t\xE9", u"\u00E9t\u00E9"},
      {28595, "\xB0\xD0", u"\u0410\u0430"},  // Cyrillic A, a
      {28597, "\xC1", u"\u0391"},            // Greek Alpha
      {28599, "\xD0", u"\u011E"},            // Turkish G breve
      {28603, "\xC0", u"\u0104"},            // Baltic A ogonek
      {28605, "\xA4", u"\u20AC"},            // euro sign
      {20269,
       "caf\xC2"
       "e",
       u"caf\u00E9"},  // non-spacing acute before the base letter
      {20269,
       "A\x8A"
       "B",
       u"A\u008AB"},  // DVB control codes pass through
      {1201,
       std::string("\x00"
                   "A\x04\x10",
                   4),
       u"A\u0410"},
      {1200, std::string("A\x00\x10\x04", 4), u"A\u0410"},
      {949, "\xB0\xA1", u"\uAC00"},
      {20936, "\xC4\xE3\xBA\xC3", u"\u4F60\u597D"},
      {1252, "\x80", u"\u20AC"},
      {65001, "\xE2\x82\xAC", u"\u20AC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(MultiByteToWide(c.codePage, c.bytes)), U8(c.text)) << c.codePage;
  }
}

TEST(MultiByteToWide, UnconvertibleInputGivesEmptyText) {
  struct Case {
    const char* name;
    std::uint32_t codePage;
    std::string bytes;
  };
  const Case cases[] = {
      {"unknown code page", 12345, "abc"},
      {"ISO 8859-12 does not exist", 28602, "abc"},
      {"odd UTF-16BE length", 1201,
       std::string("\x00"
                   "A\x00",
                   3)},
      {"undefined CP1252 byte", 1252, "ab\x81"},
      {"undefined ISO 8859-7 byte", 28597, "a\xFF"},
      {"cut double-byte character", 949, "a\xB0"},
      {"invalid UTF-8", 65001, "a\xFF"},
      {"GB2312 high byte alone", 20936, "a\x8A"},
      {"empty input", 28591, ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(MultiByteToWide(c.codePage, c.bytes).empty()) << c.name;
  }
}

TEST(WideToMultiByte, EncodesAndRejects) {
  EXPECT_EQ(WideToMultiByte(28591, u"\u00E9t\u00E9"), "\xE9t\xE9");
  EXPECT_EQ(WideToMultiByte(1201, u"A"), std::string("\x00"
                                                     "A",
                                                     2));
  EXPECT_EQ(WideToMultiByte(65001, u"\u20AC"), "\xE2\x82\xAC");
  EXPECT_TRUE(WideToMultiByte(28591, u"\u20AC").empty());  // no euro in Latin-1
  EXPECT_TRUE(WideToMultiByte(28591, u"").empty());
  EXPECT_TRUE(WideToMultiByte(99, u"A").empty());
}

// Every listed code page must be known to this machine's iconv.
TEST(CodePageCharset, EveryListedCodePageConverts) {
  std::vector<std::uint32_t> pages = {20269, 1200, 1201, 949, 20936, 1252, 65001};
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

// A failed conversion must not leave state behind in the thread's cached descriptor.
TEST(MultiByteToWide, FailureDoesNotAffectTheNextCall) {
  EXPECT_TRUE(MultiByteToWide(949, "a\xB0").empty());
  EXPECT_EQ(U8(MultiByteToWide(949, "\xB0\xA1")), U8(u"\uAC00"));
  EXPECT_TRUE(MultiByteToWide(20269, "a\xC2").empty());  // accent without base letter
  EXPECT_EQ(U8(MultiByteToWide(20269, "e")), "e");
}

TEST(MultiByteToWide, ConcurrentConversionsAgree) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 500; ++i) {
        if (MultiByteToWide(20269,
                            "caf\xC2"
                            "e") != u"caf\u00E9")
          ++failures[t];
        if (MultiByteToWide(949, "\xB0\xA1") != u"\uAC00") ++failures[t];
        if (!MultiByteToWide(1252, "\x81").empty()) ++failures[t];
        if (WideToMultiByte(28595, u"\u0410") != "\xB0") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace qm::platform
