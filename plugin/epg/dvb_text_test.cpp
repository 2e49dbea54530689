#include "plugin/epg/dvb_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/code_page.h"
#include "platform/text/text.h"

namespace {

std::string Decode(const std::string& bytes) {
  return qm::platform::Utf16ToUtf8(
      DecodeDvbText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The code pages the cases below need that not every system converts: ISO 6937 for the default
// table, Korean, GB 2312, and the ISO 8859 parts that Windows has no code page for (10, 11,
// 14). Wine 8 lacks all of them; a system without one skips its cases (named in the output)
// instead of failing them.
constexpr uint32_t kIso6937 = 20269, kKorean = 949, kGb2312 = 20936;
constexpr uint32_t kIso8859_10 = 28600, kIso8859_11 = 28601, kIso8859_14 = 28604;

TEST(DecodeDvbText, SelectsTheCharacterTableByTheFirstBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;       // UTF-8
    uint32_t codePage = 0;  // the system code page the case needs, 0: none beyond the usual
  };
  const Case cases[] = {
      {"default table, decoded whole",
       "A caf\xC2"
       "e",
       "A caf\u00E9", kIso6937},
      {"default table: euro sign at 0xA4", "5 \xA4", "5 \u20AC", kIso6937},
      {"default table: euro between accents",
       "\xC2"
       "e\xA4\xC1"
       "a",
       "\u00E9\u20AC\u00E0", kIso6937},
      {"ISO 8859-5", "\x01\xB0\xD0", "\u0410\u0430"},
      {"ISO 8859-6", "\x02\xC7", "\u0627"},
      {"ISO 8859-7", "\x03\xC1", "\u0391"},
      {"ISO 8859-8", "\x04\xE0", "\u05D0"},
      {"ISO 8859-9", "\x05\xD0\xFD", "\u011E\u0131"},
      {"ISO 8859-10", "\x06\xA1", "\u0104", kIso8859_10},
      {"ISO 8859-11", "\x07\xA1", "\u0E01", kIso8859_11},
      {"no ISO 8859-12: Latin-1", "\x08\xE9", "\u00E9"},
      {"ISO 8859-13", "\x09\xC0", "\u0104"},
      {"ISO 8859-14", "\x0A\xA1", "\u1E02", kIso8859_14},
      {"ISO 8859-15", "\x0B\xA4", "\u20AC"},
      {"reserved 0x0C: Latin-1", "\x0C\xE9", "\u00E9"},
      {"0x10 00 02: ISO 8859-2", std::string("\x10\x00\x02\xB1\xE8", 5), "\u0105\u010D"},
      {"0x10 00 05: ISO 8859-5", std::string("\x10\x00\x05\xD0", 4), "\u0430"},
      {"0x10 00 0C: Latin-1", std::string("\x10\x00\x0C\xE9", 4), "\u00E9"},
      {"0x10 with a non-zero first table byte: Latin-1", std::string("\x10\x01\x02\xE9", 4),
       "\u00E9"},
      {"UCS-2 big-endian",
       std::string("\x11\x04\x10\x00"
                   "A",
                   5),
       "\u0410A"},
      {"Korean", "\x12\xB0\xA1", "\uAC00", kKorean},
      {"GB 2312", "\x13\xC4\xE3", "\u4F60", kGb2312},
      {"GB 2312 after 0x00", std::string("\x00\xC4\xE3", 3), "\u4F60", kGb2312},
      {"UTF-8", "\x15\xE2\x82\xAC", "\u20AC"},
      {"control codes pass through",
       "A\x8A"
       "B\x86",
       "A\u008AB\u0086", kIso6937},
      {"empty", "", ""},
      {"only the selector", "\x05", ""},
      {"only the three selector bytes", std::string("\x10\x00\x05", 3), ""},
      {"odd UCS-2 length",
       std::string("\x11\x00"
                   "A\x00",
                   4),
       "A\uFFFD"},
  };
  std::string skipped;
  for (const Case& c : cases) {
    if (c.codePage != 0 && qm::platform::CodePageCharset(c.codePage) == nullptr) {
      skipped += std::string(" \"") + c.name + "\" (code page " + std::to_string(c.codePage) + ")";
      continue;
    }
    EXPECT_EQ(Decode(c.bytes), c.text) << c.name;
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "this system cannot convert the code pages of these cases:" << skipped;
  }
}

// ISO 8859-7 leaves 0xFF undefined: where the system's table has no character for it (iconv),
// it becomes U+FFFD; a system that maps it (Windows gives a private-use character) keeps its
// character. Either way the rest of the text stays.
TEST(DecodeDvbText, UndefinedByteKeepsTheRestOfTheText) {
  const std::u16string own = qm::platform::MultiByteToWide(28597, "\xFF");
  const std::string expected = own.size() == 1 ? qm::platform::Utf16ToUtf8(own) : "\uFFFD";
  EXPECT_EQ(Decode("\x03"
                   "a\xFF"
                   "b"),
            "a" + expected + "b");
}

TEST(DecodeDvbText, NullTextIsEmpty) { EXPECT_TRUE(DecodeDvbText(nullptr, 5).empty()); }

}  // namespace
