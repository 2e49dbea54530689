/*
 * Pins the formatter from two sides: the string-returning entry for how conversions render, the
 * fixed-buffer entry for cutting, termination and the return value. Expected texts sit in local
 * tables that a loop compares as UTF-8. The string tables format while they are being built,
 * whereas the buffer table stores calls, so the loop can prepare the buffer first.
 */
#include "platform/text/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/text/text.h"

namespace qm::platform {
namespace {

// UTF-8 gives gtest a std::string it can print as text. A char16_t array passed here is read up to
// its NUL, so it must be terminated.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// What wvnsprintfW gives for the conversions the system uses.
TEST(Format, MatchesWindowsRendering) {
  // Typed nulls pick the wide and the narrow FormatArg constructors, while a bare nullptr picks
  // the pointer kind; all three must render alike under %s.
  const char16_t* nullWide = nullptr;
  const char* nullNarrow = nullptr;
  struct Case {
    std::u16string got;
    std::u16string_view want;
  };
  // -1 is captured as a 64-bit signed value, yet plain %u and %x must show its 32-bit pattern,
  // 4294967295 and ffffffff. A negative width taken from '*' means left alignment: -4 with 7 gives
  // 7 and three spaces.
  const Case cases[] = {
      {FormatToString(u"%08X", 0xBEEFu), u"0000BEEF"},
      {FormatToString(u"%08x", 0xBEEF), u"0000beef"},
      {FormatToString(u"%-5d|", 42), u"42   |"},
      {FormatToString(u"%5d|", -42), u"  -42|"},
      {FormatToString(u"%05d", -42), u"-0042"},
      {FormatToString(u"%.5d", 42), u"00042"},
      {FormatToString(u"%+d % d", 5, 5), u"+5  5"},
      {FormatToString(u"%#x %#X %#x", 255, 255, 0), u"0xff 0XFF 0"},
      {FormatToString(u"%d", INT32_MIN), u"-2147483648"},
      {FormatToString(u"%u", -1), u"4294967295"},
      {FormatToString(u"%x", -1), u"ffffffff"},
      {FormatToString(u"%i", 17), u"17"},
      {FormatToString(u"%ld %lu %hd", 7L, 8UL, static_cast<short>(9)), u"7 8 9"},
      {FormatToString(u"%I64d", INT64_MIN), u"-9223372036854775808"},
      {FormatToString(u"%I64u", UINT64_MAX), u"18446744073709551615"},
      {FormatToString(u"%I64x", 0x123456789ABCDEF0ull), u"123456789abcdef0"},
      {FormatToString(u"%I64X", 0x123456789ABCDEF0ull), u"123456789ABCDEF0"},
      {FormatToString(u"%I64d", UINT64_MAX), u"-1"},
      {FormatToString(u"%s", nullWide), u"(null)"},
      {FormatToString(u"%s", nullNarrow), u"(null)"},
      {FormatToString(u"%s", nullptr), u"(null)"},
      {FormatToString(u"%ls|%hs|%ws", u"a", "b", u"c"), u"a|b|c"},
      {FormatToString(u"[%5s][%-5s]", u"ab", u"ab"), u"[   ab][ab   ]"},
      {FormatToString(u"%.2s", u"abcdef"), u"ab"},
      {FormatToString(u"%s", std::u16string(u"wide")), u"wide"},
      {FormatToString(u"%s", "caf\xC3\xA9"), u"caf\u00E9"},
      {FormatToString(u"%S", "narrow"), u"narrow"},
      {FormatToString(u"%c%c", u'A', 0x263A), u"A\u263A"},
      {FormatToString(u"%3c|", u'z'), u"  z|"},
      {FormatToString(u"100%%"), u"100%"},
      {FormatToString(u"%*d|%-*d|", 5, 42, 3, 7), u"   42|7  |"},
      {FormatToString(u"%*d|", -4, 7), u"7   |"},
      {FormatToString(u"%.*s", 3, u"abcdef"), u"abc"},
      {FormatToString(u"%p", reinterpret_cast<const void*>(0x1234)), u"0000000000001234"},
      {FormatToString(u"\"%s\" /SET /CHID %d", u"/opt/mt/mtsim", 12),
       u"\"/opt/mt/mtsim\" /SET /CHID 12"},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(c.got), U8(c.want));
}

// Mismatched or missing arguments render as text and never read out of bounds.
TEST(Format, MismatchesRenderAsText) {
  struct Case {
    std::u16string got;
    std::u16string_view want;
  };
  // Plain %d and %u must keep 5000000000 whole, so narrowing cannot be a blanket cut to 32 bits.
  // %f uses up 1.5 without output, leaving 3 for %d, while the unknown %y prints its letter and
  // consumes nothing, so 4 still reaches %d.
  const Case cases[] = {
      {FormatToString(u"%d", u"text"), u"text"},
      {FormatToString(u"%s", 42), u"42"},
      {FormatToString(u"%s", -7), u"-7"},
      {FormatToString(u"%s %s", u"a"), u"a (null)"},
      {FormatToString(u"%d|%x"), u"0|0"},
      {FormatToString(u"%f|%d", 1.5, 3), u"|3"},
      {FormatToString(u"%d", 2.5), u""},
      {FormatToString(u"%d", int64_t{5000000000}), u"5000000000"},
      {FormatToString(u"%u", uint64_t{5000000000}), u"5000000000"},
      {FormatToString(u"%y%d", 4), u"y4"},
      {FormatToString(u"end%"), u"end"},
      {FormatToString(u"%I64"), u""},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(c.got), U8(c.want));
}

TEST(Format, CutsToBufferAndReturnsMinusOne) {
  using Call = std::function<int(char16_t*, std::size_t)>;
  struct Case {
    const char* name;
    // Counts units including the NUL, and must stay below 16 because the loop reads buf[cap].
    std::size_t cap;
    Call call;
    int ret;
    std::u16string_view text;
  };
  // Padding takes room just as text does: ab, eight spaces and the bar need 11 units, and cap 8
  // keeps ab and five spaces. Likewise 0000BEEF in cap 3 keeps 00.
  const Case cases[] = {
      {"exact fit", 5, [](char16_t* b, std::size_t n) { return Format(b, n, u"abcd"); }, 4,
       u"abcd"},
      {"one too many", 5, [](char16_t* b, std::size_t n) { return Format(b, n, u"abcde"); }, -1,
       u"abcd"},
      {"number cut", 4, [](char16_t* b, std::size_t n) { return Format(b, n, u"%d", 123456); }, -1,
       u"123"},
      {"only the NUL fits", 1, [](char16_t* b, std::size_t n) { return Format(b, n, u"x"); }, -1,
       u""},
      {"empty output", 1, [](char16_t* b, std::size_t n) { return Format(b, n, u""); }, 0, u""},
      {"padding cut", 8, [](char16_t* b, std::size_t n) { return Format(b, n, u"%-10s|", u"ab"); },
       -1, u"ab     "},
      {"zero padding cut", 3,
       [](char16_t* b, std::size_t n) { return Format(b, n, u"%08X", 0xBEEF); }, -1, u"00"},
  };
  for (const Case& c : cases) {
    char16_t buf[16];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(c.call(buf, c.cap), c.ret) << c.name;
    EXPECT_EQ(U8(buf), U8(c.text)) << c.name;
    EXPECT_EQ(buf[c.cap], u'#') << "wrote past the buffer: " << c.name;
  }
  // With cap 0 there is no room even for the NUL, so the call must report a cut and leave the unit
  // alone.
  char16_t none[1] = {u'#'};
  EXPECT_EQ(Format(none, 0, u"x"), -1);
  EXPECT_EQ(none[0], u'#');
}

TEST(Format, HugeWidthIsBounded) {
  // No buffer limits the padding here, so the width itself must be bounded, and the value must
  // still follow the shortened padding.
  const std::u16string s = FormatToString(u"%999999999d", 1);
  EXPECT_LE(s.size(), 65536u);
  EXPECT_EQ(s.back(), u'1');
  char16_t buf[8];
  EXPECT_EQ(Format(buf, 8, u"%2147483647d", 1), -1);
  EXPECT_EQ(U8(buf), "       ");
}

TEST(Format, LogLineOfTheSystem) {
  char16_t buf[1024];
  const int n =
      Format(buf, 1024,
             u"Error. CQMTUFreqMapFileLoader::RetrieveFreqMapping. Channel mapping config "
             u"file is empty? (%s)",
             u"c:\\f.ini");
  EXPECT_EQ(U8(buf),
            "Error. CQMTUFreqMapFileLoader::RetrieveFreqMapping. Channel mapping config file is "
            "empty? (c:\\f.ini)");
  // The text fits, so the return value is its length without the NUL.
  EXPECT_EQ(n, static_cast<int>(WideLength(buf)));
}

}  // namespace
}  // namespace qm::platform
