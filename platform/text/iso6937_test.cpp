/*
 * Checks the ISO 6937 conversion in both directions, directly and through the general code-page
 * converters, which must give the same results. Fixed cases pin chosen positions and failures. A
 * sweep over single bytes and diacritic pairs then confirms that decoded characters survive
 * encoding and decoding again.
 */
#include "platform/text/iso6937.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/code_page.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// Positions of the standard, those where glibc's ISO_6937 answers otherwise first.
TEST(Iso6937, DecodesTheStandardsCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string_view text;
  };
  // A literal must be split after an escape when a hex digit follows, since \xC1a would be read as
  // one escape. A diacritic without a match yields U+FFFD and uses up only its own byte: in C2 C2
  // e the first C2 fails, then the second joins e as U+00E9.
  const Case cases[] = {
      {"dollar sign (glibc: undefined)", "\xA4", u"$"},
      {"number sign (glibc: undefined)", "\xA6", u"#"},
      {"horizontal bar (glibc: em dash)", "\xD0", u"\u2015"},
      {"capital D with stroke (glibc: capital eth)", "\xE2", u"\u0110"},
      {"small d with stroke, small eth", "\xF2\xF3", u"\u0111\u00F0"},
      {"spacing grave (glibc: undefined)", "\xC1 ", u"`"},
      {"spacing circumflex (glibc: undefined)", "\xC3 ", u"^"},
      {"spacing tilde (glibc: undefined)", "\xC4 ", u"~"},
      {"spacing acute", "\xC2 ", u"\u00B4"},
      {"spacing caron", "\xCF ", u"\u02C7"},
      {"G caron, outside the repertoire (glibc: undefined)", "\xCFG", u"\u01E6"},
      {"currency sign", "\xA8", u"\u00A4"},
      {"quotation marks", "\xA9\xB9\xAA\xBA", u"\u2018\u2019\u201C\u201D"},
      {"arrows", "\xAC\xAD\xAE\xAF", u"\u2190\u2191\u2192\u2193"},
      {"registered, copyright, trade mark, note", "\xD2\xD3\xD4\xD5", u"\u00AE\u00A9\u2122\u266A"},
      {"eighths", "\xDC\xDD\xDE\xDF", u"\u215B\u215C\u215D\u215E"},
      {"ohm, AE, OE, sharp s", "\xE0\xE1\xEA\xFB", u"\u2126\u00C6\u0152\u00DF"},
      {"soft hyphen", "\xFF", u"\u00AD"},
      {"C1 controls pass through", "\x86x\x87\x8A", u"\u0086x\u0087\u008A"},
      {"every diacritic on a letter",
       "\xC1"
       "a\xC2"
       "e\xC3"
       "i\xC4"
       "n\xC5"
       "o\xC6"
       "u\xC7"
       "z\xC8"
       "y\xCA"
       "a\xCB"
       "c\xCD"
       "o\xCE"
       "e\xCF"
       "s",
       u"\u00E0\u00E9\u00EE\u00F1\u014D\u016D\u017C\u00FF\u00E5\u00E7\u0151\u0119\u0161"},
      {"unused diacritic positions",
       "\xC9"
       "a\xCC"
       "a",
       u"\uFFFDa\uFFFDa"},
      {"diacritic before a diacritic",
       "\xC2\xC2"
       "e",
       u"\uFFFD\u00E9"},
      {"diacritic before a supplementary character", "\xC8\xE1", u"\uFFFD\u00C6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(Iso6937ToWide(c.bytes)), U8(c.text)) << c.name;
    EXPECT_EQ(U8(MultiByteToWide(kCodePageIso6937, c.bytes)), U8(c.text)) << c.name;
  }
}

// Every character the table decodes encodes back to bytes that decode to it again, and every
// diacritic pair decodes to exactly one character.
TEST(Iso6937, EveryDecodedCharacterEncodesBack) {
  // Counts the pairs that really combined. Failed pairs are skipped below, so without this count a
  // table that combined none of them would pass.
  int pairs = 0;
  for (int first = 0x01; first <= 0xFF; ++first) {
    for (int second = 0x20; second <= 0x7F; ++second) {
      const bool diacritic = first >= 0xC1 && first <= 0xCF;
      // Only a diacritic looks at a second byte; other first bytes need just one round.
      if (!diacritic && second != 0x20) continue;
      const std::string bytes =
          diacritic ? std::string{static_cast<char>(first), static_cast<char>(second)}
                    : std::string(1, static_cast<char>(first));
      const std::u16string text = Iso6937ToWide(bytes);
      ASSERT_FALSE(text.empty()) << first;
      // A failed pair decodes to U+FFFD and then the second character, so the first unit is enough
      // to spot it.
      if (text[0] == kReplacementCharacter) continue;
      if (diacritic) {
        EXPECT_EQ(text.size(), 1u) << first << " " << second;
        ++pairs;
      }
      std::string encoded;
      ASSERT_TRUE(WideToIso6937(text, encoded)) << first << " " << second;
      // Compares characters, not bytes, because one character can have two encodings: C1 and a
      // space decode to a grave accent, which encodes back as the single byte 60.
      EXPECT_EQ(U8(Iso6937ToWide(encoded)), U8(text)) << first << " " << second;
    }
  }
  // The standard's repertoire alone has over 160 letters with diacritics.
  EXPECT_GT(pairs, 160);
}

TEST(Iso6937, EncodesWithDiacriticsAndRejectsWhatItLacks) {
  struct Case {
    const char* name;
    std::u16string_view text;
    bool converts;
    std::string bytes;
  };
  // U+00E9 has no single byte, so it is found in the acute row at e and becomes C2 65. The dollar
  // sign also decodes from A4, but being below A0 it is written as plain 24.
  const Case cases[] = {
      {"precomposed letters", u"Caf\u00E9 \u0160", true,
       "Caf\xC2"
       "e \xCF"
       "S"},
      {"dollar stays in the basic set", u"$5", true, "$5"},
      {"spacing acute", u"\u00B4", true, "\xC2 "},
      {"currency sign", u"\u00A4", true, "\xA8"},
      {"euro sign: not in ISO 6937", u"5\u20AC", false, ""},
      {"Cyrillic", u"\u0416", false, ""},
      {"letter with a dot below: no such diacritic", u"\u1EA0", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(WideToIso6937(c.text, out), c.converts) << c.name;
    // On failure out can hold the part already converted, such as the 5 before the euro sign, so
    // it is compared only on success.
    if (c.converts) {
      EXPECT_EQ(out, c.bytes) << c.name;
    }
    // Here a failure must show as an empty string, with no partial text.
    EXPECT_EQ(WideToMultiByte(kCodePageIso6937, c.text), c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace qm::platform
