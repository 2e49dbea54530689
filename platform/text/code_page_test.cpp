#include "platform/text/code_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/text.h"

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
      {949, "\xB0\xA1", u"\uAC00"},
      {1252, "\x80", u"\u20AC"},
      {65001, "\xE2\x82\xAC", u"\u20AC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(MultiByteToWide(c.codePage, c.bytes)), U8(c.text)) << c.codePage;
  }
}

TEST(MultiByteToWide, UnknownCodePageOrEmptyInputGivesEmptyText) {
  struct Case {
    const char* name;
    std::uint32_t codePage;
    std::string bytes;
  };
  const Case cases[] = {
      {"unknown code page", 12345, "abc"},
      {"ISO 8859-12 does not exist", 28602, "abc"},
      {"empty input", 28591, ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(MultiByteToWide(c.codePage, c.bytes).empty()) << c.name;
  }
}

// Standard error captured into a temporary file while the object lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    std::string text;
    std::rewind(file_);
    for (int ch; (ch = std::fgetc(file_)) != EOF;) text += static_cast<char>(ch);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

TEST(MultiByteToWide, UnknownCodePageIsReportedOncePerCodePage) {
  StderrCapture capture;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(MultiByteToWide(4711, "abc").empty());
    EXPECT_TRUE(WideToMultiByte(4711, u"abc").empty());
  }
  EXPECT_TRUE(MultiByteToWide(4712, "abc").empty());
  const std::string text = capture.Text();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find("Code page 4711 is not supported", at)) != text.npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_NE(text.find("Code page 4712 is not supported"), std::string::npos) << text;
}

// As MultiByteToWideChar with flags 0: what cannot be converted becomes U+FFFD, one per
// rejected byte, and the text around it is kept (the cases where Windows' tables answer
// otherwise are in code_page_<system>_test.cpp).
TEST(MultiByteToWide, UnconvertibleBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::uint32_t codePage;
    std::string bytes;
    std::u16string_view text;
  };
  const Case cases[] = {
      {"invalid UTF-8 in the middle", 65001,
       "a\xFF"
       "b",
       u"a\uFFFDb"},
      {"ISO 6937 accent at the end", 20269, "ab\xC2", u"ab\uFFFD"},
      {"ISO 6937 accent before a digit", 20269,
       "\xC2"
       "1x",
       u"\uFFFD1x"},
      {"ISO 6937 unused positions", 20269, "a\xC0\xD8\xE5z", u"a\uFFFD\uFFFD\uFFFDz"},
      {"every byte rejected", 65001, "\xFF\xFE", u"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(MultiByteToWide(c.codePage, c.bytes)), U8(c.text)) << c.name;
  }
}

// glibc leaves two positions of ISO 6937 undefined; the code page supplies them.
TEST(MultiByteToWide, Iso6937IsTotal) {
  EXPECT_EQ(U8(MultiByteToWide(20269,
                               "\xA4"
                               "5 \xA6"
                               "1")),
            "$5 #1");
  // Every single byte converts to exactly one character (a lone accent to U+FFFD), and every
  // accent followed by a letter it takes gives one precomposed character.
  for (int b = 0x01; b <= 0xFF; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(MultiByteToWide(20269, one).size(), 1u) << b;
  }
  EXPECT_EQ(U8(MultiByteToWide(20269,
                               "\xA4\xC2"
                               "e\xA6")),
            "$\u00E9#");
}

// The bytes the Windows ANSI pages leave undefined are the C1 controls on Windows; the host's
// names in such a page keep them.
TEST(MultiByteToWide, UndefinedAnsiBytesAreC1Controls) {
  struct Case {
    std::uint32_t codePage;
    std::string bytes;
    std::u16string_view text;
  };
  const Case cases[] = {
      {1252,
       "ab\x81"
       "cd",
       u"ab\u0081cd"},
      {1252, "\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D"},
      {1250, "\x81\x8A", u"\u0081\u0160"},
      {1251, "\x98\xC0", u"\u0098\u0410"},
      {1253, "\x81\xC1", u"\u0081\u0391"},
      {874, "\x81\xA1", u"\u0081\u0E01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(MultiByteToWide(c.codePage, c.bytes)), U8(c.text)) << c.codePage;
  }
}

TEST(WideToMultiByte, EncodesAndRejects) {
  EXPECT_EQ(WideToMultiByte(28591, u"\u00E9t\u00E9"), "\xE9t\xE9");
  EXPECT_EQ(WideToMultiByte(65001, u"\u20AC"), "\xE2\x82\xAC");
  EXPECT_TRUE(WideToMultiByte(28591, u"\u20AC").empty());  // no euro in Latin-1
  EXPECT_TRUE(WideToMultiByte(28591, u"").empty());
  EXPECT_TRUE(WideToMultiByte(99, u"A").empty());
}

// Names from hosts set to the Windows pages of Central and Eastern Europe.
TEST(MultiByteToWide, DecodesWindowsAndDosPages) {
  struct Case {
    std::uint32_t codePage;
    std::string bytes;
    std::u16string_view text;
  };
  const Case cases[] = {
      {1250, "\x8A\xE8", u"\u0160\u010D"},  // S caron, c caron
      {1251, "\xC0\xFF", u"\u0410\u044F"},  // Cyrillic A, ya
      {866, "\x80\xEF", u"\u0410\u044F"},
      {850, "\x82\x9D", u"\u00E9\u00D8"},
      {437, "\x82\xE1", u"\u00E9\u00DF"},
      {1253, "\xC1", u"\u0391"},
      {874, "\xA1", u"\u0E01"},
      {20866, "\xC1", u"\u0430"},
      {932, "\x82\xA0", u"\u3042"},
      {936, "\xC4\xE3", u"\u4F60"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(MultiByteToWide(c.codePage, c.bytes)), U8(c.text)) << c.codePage;
  }
}

// A rejected byte must not leave state behind in the thread's cached descriptor.
TEST(MultiByteToWide, RejectedInputDoesNotAffectTheNextCall) {
  EXPECT_EQ(U8(MultiByteToWide(65001, "\xAC")), U8(u"\uFFFD"));
  EXPECT_EQ(U8(MultiByteToWide(20269, "a\xC2")), U8(u"a\uFFFD"));  // accent without base letter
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
        if (MultiByteToWide(65001, "\xFF") != u"\uFFFD") ++failures[t];
        if (WideToMultiByte(28595, u"\u0410") != "\xB0") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace qm::platform
