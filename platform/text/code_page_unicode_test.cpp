// The code pages that both systems convert alike: UTF-16 in either byte order (which Windows'
// MultiByteToWideChar does not take, so the layer converts it) and GB2312 (read through GBK
// where Windows has no GB2312 of its own).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/text/code_page.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

TEST(CodePageUnicodeForms, DecodeAndEncodeAlike) {
  struct Case {
    const char* what;
    std::uint32_t codePage;
    std::string bytes;
    std::u16string_view text;
    bool encodes;  // whether the text encodes back to the same bytes
  };
  const Case cases[] = {
      {"UTF-16BE", 1201, std::string("\x00\x41\x04\x10", 4), u"A\u0410", true},
      {"UTF-16LE", 1200, std::string("\x41\x00\x10\x04", 4), u"A\u0410", true},
      {"odd UTF-16BE length", 1201, std::string("\x00\x41\x00", 3), u"A\uFFFD", false},
      {"odd UTF-16LE length", 1200, std::string("\x41\x00\x42", 3), u"A\uFFFD", false},
      {"UTF-16LE surrogate pair", 1200, std::string("\x3D\xD8\x00\xDE", 4), u"\U0001F600", true},
      {"GB2312", 20936, "\xC4\xE3\xBA\xC3", u"\u4F60\u597D", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(MultiByteToWide(c.codePage, c.bytes)), U8(c.text)) << c.what;
    if (c.encodes) {
      EXPECT_EQ(WideToMultiByte(c.codePage, c.text), c.bytes) << c.what;
    }
  }
  for (const std::uint32_t codePage : {1200u, 1201u, 20936u}) {
    EXPECT_NE(CodePageCharset(codePage), nullptr) << codePage;
  }
}

}  // namespace
}  // namespace qm::platform
