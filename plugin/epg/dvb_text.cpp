// DVB text decoding (see dvb_text.h).
#include "plugin/epg/dvb_text.h"

#include <array>
#include <string_view>
#include <vector>

#include "platform/text/code_page.h"

namespace {

constexpr uint32_t kCodePageIso6937 = 20269;
constexpr uint32_t kCodePageLatin1 = 28591;
constexpr uint32_t kCodePageIso8859Base = 28590;  // + part number
constexpr uint32_t kCodePageKorean = 949;
constexpr uint32_t kCodePageGb2312 = 20936;
constexpr uint32_t kCodePageUtf8 = 65001;

constexpr uint8_t kFirstDefaultTableByte = 0x20;
constexpr uint8_t kLastIso8859Selector = 0x0B;  // 0x01 = part 5 ... 0x0B = part 15
constexpr uint8_t kIso8859SelectorToPart = 4;
constexpr uint8_t kDynamicIso8859Selector = 0x10;
constexpr std::size_t kDynamicSelectorSize = 3;
constexpr uint8_t kUcs2Selector = 0x11;
constexpr uint8_t kKoreanSelector = 0x12;
constexpr uint8_t kUtf8Selector = 0x15;
constexpr uint8_t kUnpublishedIso8859Part = 12;
constexpr uint8_t kLastIso8859Part = 15;
// The DVB Latin table is ISO 6937 with the euro sign in place of the dollar sign at 0xA4.
constexpr uint8_t kDvbEuroByte = 0xA4;
constexpr char16_t kEuroSign = u'\u20AC';

// The ISO 8859 parts are single-byte: each thread keeps their byte-to-character tables, made once
// through the code page (a byte it cannot convert maps to U+FFFD), instead of running every text
// through the converter.
const std::array<char16_t, 256>& SingleByteTable(uint32_t codePage) {
  struct Table {
    uint32_t codePage;
    std::array<char16_t, 256> characters;
  };
  thread_local std::vector<Table> tables;
  for (const Table& t : tables) {
    if (t.codePage == codePage) return t.characters;
  }
  Table& t = tables.emplace_back();
  t.codePage = codePage;
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const std::u16string one = qm::platform::MultiByteToWide(codePage, std::string_view(&byte, 1));
    t.characters[b] = one.size() == 1 ? one[0] : qm::platform::kReplacementCharacter;
  }
  return t.characters;
}

std::u16string DecodeSingleByte(uint32_t codePage, std::string_view bytes) {
  const std::array<char16_t, 256>& table = SingleByteTable(codePage);
  std::u16string text(bytes.size(), u'\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = table[static_cast<uint8_t>(bytes[i])];
  return text;
}

// Two bytes per unit, high byte first; a byte left over becomes U+FFFD. Decoded here rather than
// through code page 1201, which MultiByteToWideChar does not convert on Windows.
std::u16string DecodeUcs2BigEndian(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) << 8 |
                                         static_cast<uint8_t>(bytes[i + 1])));
  }
  if (bytes.size() % 2 != 0) text.push_back(qm::platform::kReplacementCharacter);
  return text;
}

uint32_t Iso8859CodePage(unsigned part) {
  if (part == 0 || part == kUnpublishedIso8859Part || part > kLastIso8859Part)
    return kCodePageLatin1;
  return kCodePageIso8859Base + part;
}

std::u16string DecodeDefaultTable(std::string_view bytes) {
  std::u16string text;
  std::size_t from = 0;
  for (std::size_t at = bytes.find(static_cast<char>(kDvbEuroByte)); at != std::string_view::npos;
       at = bytes.find(static_cast<char>(kDvbEuroByte), from)) {
    text += qm::platform::MultiByteToWide(kCodePageIso6937, bytes.substr(from, at - from));
    text += kEuroSign;
    from = at + 1;
  }
  text += qm::platform::MultiByteToWide(kCodePageIso6937, bytes.substr(from));
  return text;
}

}  // namespace

std::u16string DecodeDvbText(const uint8_t* text, std::size_t length) {
  if (text == nullptr || length == 0) return {};
  const std::string_view bytes(reinterpret_cast<const char*>(text), length);
  const uint8_t first = text[0];
  if (first >= kFirstDefaultTableByte) return DecodeDefaultTable(bytes);
  if (first == kDynamicIso8859Selector) {
    if (length <= kDynamicSelectorSize) return {};
    const unsigned part = text[1] == 0 ? text[2] : 0;
    return qm::platform::MultiByteToWide(Iso8859CodePage(part), bytes.substr(kDynamicSelectorSize));
  }
  uint32_t codePage = kCodePageGb2312;
  if (first >= 0x01 && first <= kLastIso8859Selector) {
    return DecodeSingleByte(Iso8859CodePage(first + kIso8859SelectorToPart), bytes.substr(1));
  } else if (first > kLastIso8859Selector && first < kDynamicIso8859Selector) {
    return DecodeSingleByte(kCodePageLatin1, bytes.substr(1));
  } else if (first == kUcs2Selector) {
    return DecodeUcs2BigEndian(bytes.substr(1));
  } else if (first == kKoreanSelector) {
    codePage = kCodePageKorean;
  } else if (first == kUtf8Selector) {
    codePage = kCodePageUtf8;
  }
  return qm::platform::MultiByteToWide(codePage, bytes.substr(1));
}
