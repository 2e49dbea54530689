// ISO/IEC 6937 tables (see iso6937.h), as the standard and the figure of the DVB Latin table
// (ETSI EN 300 468, annex A) give them. Where glibc's ISO_6937 differs, the standard is followed:
//   0xA4 '$' and 0xA6 '#'   glibc: undefined
//   0xD0 U+2015 HORIZONTAL BAR   glibc: U+2014 EM DASH
//   0xE2 U+0110 CAPITAL D WITH STROKE (the capital of 0xF2)   glibc: U+00D0 CAPITAL ETH
//   grave, circumflex and tilde before a space: the spacing marks '`', '^', '~'   glibc: undefined
//   a diacritic before a letter outside the standard's repertoire that Unicode still composes
//   (e.g. caron + 'G' = U+01E6)   glibc: undefined
#include "platform/text/iso6937.h"

#include <cstdint>

#include "platform/text/code_page.h"

namespace qm::platform {
namespace {

constexpr unsigned char kSupplementaryFirst = 0xA0;
constexpr unsigned char kDiacriticFirst = 0xC1;
constexpr unsigned char kDiacriticLast = 0xCF;
constexpr char16_t kUnused = 0;

// 0xA0-0xFF; 0 marks a position the standard leaves unused, the diacritics included.
constexpr char16_t kSupplementary[0x60] = {
    // 0xA0
    u'\u00A0',
    u'\u00A1',
    u'\u00A2',
    u'\u00A3',
    u'$',
    u'\u00A5',
    u'#',
    u'\u00A7',
    u'\u00A4',
    u'\u2018',
    u'\u201C',
    u'\u00AB',
    u'\u2190',
    u'\u2191',
    u'\u2192',
    u'\u2193',
    // 0xB0
    u'\u00B0',
    u'\u00B1',
    u'\u00B2',
    u'\u00B3',
    u'\u00D7',
    u'\u00B5',
    u'\u00B6',
    u'\u00B7',
    u'\u00F7',
    u'\u2019',
    u'\u201D',
    u'\u00BB',
    u'\u00BC',
    u'\u00BD',
    u'\u00BE',
    u'\u00BF',
    // 0xC0: the diacritics, combined below
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    // 0xD0
    u'\u2015',
    u'\u00B9',
    u'\u00AE',
    u'\u00A9',
    u'\u2122',
    u'\u266A',
    u'\u00AC',
    u'\u00A6',
    kUnused,
    kUnused,
    kUnused,
    kUnused,
    u'\u215B',
    u'\u215C',
    u'\u215D',
    u'\u215E',
    // 0xE0
    u'\u2126',
    u'\u00C6',
    u'\u0110',
    u'\u00AA',
    u'\u0126',
    kUnused,
    u'\u0132',
    u'\u013F',
    u'\u0141',
    u'\u00D8',
    u'\u0152',
    u'\u00BA',
    u'\u00DE',
    u'\u0166',
    u'\u014A',
    u'\u0149',
    // 0xF0
    u'\u0138',
    u'\u00E6',
    u'\u0111',
    u'\u00F0',
    u'\u0127',
    u'\u0131',
    u'\u0133',
    u'\u0140',
    u'\u0142',
    u'\u00F8',
    u'\u0153',
    u'\u00DF',
    u'\u00FE',
    u'\u0167',
    u'\u014B',
    u'\u00AD',
};
static_assert(sizeof kSupplementary / sizeof kSupplementary[0] == 0x100 - kSupplementaryFirst);

// One diacritic: the characters it modifies (a space first, for the spacing mark) and, at the
// same index, what the pair decodes to.
struct Diacritic {
  unsigned char byte;
  std::string_view bases;
  std::u16string_view composed;
};

// The unused diacritic positions 0xC9 and 0xCC are absent.
constexpr Diacritic kDiacritics[] = {
    {0xC1, " AEINOUWYaeinouwy",  // grave
     u"`\u00C0\u00C8\u00CC\u01F8\u00D2\u00D9\u1E80\u1EF2\u00E0\u00E8\u00EC\u01F9\u00F2\u00F9\u1E81"
     u"\u1EF3"},
    {0xC2, " ACEGIKLMNOPRSUWYZacegiklmnoprsuwyz",  // acute
     u"\u00B4\u00C1\u0106\u00C9\u01F4\u00CD\u1E30\u0139\u1E3E\u0143\u00D3\u1E54\u0154\u015A\u00DA"
     u"\u1E82\u00DD\u0179\u00E1\u0107\u00E9\u01F5\u00ED\u1E31\u013A\u1E3F\u0144\u00F3\u1E55\u0155"
     u"\u015B\u00FA\u1E83\u00FD\u017A"},
    {0xC3, " ACEGHIJOSUWYZaceghijosuwyz",  // circumflex
     u"^\u00C2\u0108\u00CA\u011C\u0124\u00CE\u0134\u00D4\u015C\u00DB\u0174\u0176\u1E90\u00E2\u0109"
     u"\u00EA\u011D\u0125\u00EE\u0135\u00F4\u015D\u00FB\u0175\u0177\u1E91"},
    {0xC4, " AEINOUVYaeinouvy",  // tilde
     u"~\u00C3\u1EBC\u0128\u00D1\u00D5\u0168\u1E7C\u1EF8\u00E3\u1EBD\u0129\u00F1\u00F5\u0169\u1E7D"
     u"\u1EF9"},
    {0xC5, " AEGIOUYaegiouy",  // macron
     u"\u00AF\u0100\u0112\u1E20\u012A\u014C\u016A\u0232\u0101\u0113\u1E21\u012B\u014D\u016B\u0233"},
    {0xC6, " AEGIOUaegiou",  // breve
     u"\u02D8\u0102\u0114\u011E\u012C\u014E\u016C\u0103\u0115\u011F\u012D\u014F\u016D"},
    {0xC7, " ABCDEFGHIMNOPRSTWXYZabcdefghmnoprstwxyz",  // dot above
     u"\u02D9\u0226\u1E02\u010A\u1E0A\u0116\u1E1E\u0120\u1E22\u0130\u1E40\u1E44\u022E\u1E56\u1E58"
     u"\u1E60\u1E6A\u1E86\u1E8A\u1E8E\u017B\u0227\u1E03\u010B\u1E0B\u0117\u1E1F\u0121\u1E23\u1E41"
     u"\u1E45\u022F\u1E57\u1E59\u1E61\u1E6B\u1E87\u1E8B\u1E8F\u017C"},
    {0xC8, " AEHIOUWXYaehiotuwxy",  // diaeresis
     u"\u00A8\u00C4\u00CB\u1E26\u00CF\u00D6\u00DC\u1E84\u1E8C\u0178\u00E4\u00EB\u1E27\u00EF\u00F6"
     u"\u1E97\u00FC\u1E85\u1E8D\u00FF"},
    {0xCA, " AUauwy",  // ring above
     u"\u02DA\u00C5\u016E\u00E5\u016F\u1E98\u1E99"},
    {0xCB, " CDEGHKLNRSTcdeghklnrst",  // cedilla
     u"\u00B8\u00C7\u1E10\u0228\u0122\u1E28\u0136\u013B\u0145\u0156\u015E\u0162\u00E7\u1E11\u0229"
     u"\u0123\u1E29\u0137\u013C\u0146\u0157\u015F\u0163"},
    {0xCD, " OUou",  // double acute
     u"\u02DD\u0150\u0170\u0151\u0171"},
    {0xCE, " AEIOUaeiou",  // ogonek
     u"\u02DB\u0104\u0118\u012E\u01EA\u0172\u0105\u0119\u012F\u01EB\u0173"},
    {0xCF, " ACDEGHIKLNORSTUZacdeghijklnorstuz",  // caron
     u"\u02C7\u01CD\u010C\u010E\u011A\u01E6\u021E\u01CF\u01E8\u013D\u0147\u01D1\u0158\u0160\u0164"
     u"\u01D3\u017D\u01CE\u010D\u010F\u011B\u01E7\u021F\u01D0\u01F0\u01E9\u013E\u0148\u01D2\u0159"
     u"\u0161\u0165\u01D4\u017E"},
};

constexpr bool BasesMatchComposed() {
  for (const Diacritic& d : kDiacritics) {
    if (d.bases.size() != d.composed.size() || d.bases[0] != ' ') return false;
    if (d.byte < kDiacriticFirst || d.byte > kDiacriticLast) return false;
  }
  return true;
}
static_assert(BasesMatchComposed(), "every base letter needs its composed character");

const Diacritic* FindDiacritic(unsigned char byte) {
  for (const Diacritic& d : kDiacritics) {
    if (d.byte == byte) return &d;
  }
  return nullptr;
}

}  // namespace

std::u16string Iso6937ToWide(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < kSupplementaryFirst) {
      text.push_back(static_cast<char16_t>(byte));
      continue;
    }
    if (byte >= kDiacriticFirst && byte <= kDiacriticLast) {
      const Diacritic* d = FindDiacritic(byte);
      const std::size_t at =
          d != nullptr && i + 1 < bytes.size() ? d->bases.find(bytes[i + 1]) : std::string::npos;
      if (at == std::string::npos) {
        text.push_back(kReplacementCharacter);
      } else {
        text.push_back(d->composed[at]);
        ++i;
      }
      continue;
    }
    const char16_t c = kSupplementary[byte - kSupplementaryFirst];
    text.push_back(c == kUnused ? kReplacementCharacter : c);
  }
  return text;
}

bool WideToIso6937(std::u16string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (const char16_t c : text) {
    if (c < kSupplementaryFirst) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    bool found = false;
    for (std::size_t i = 0; i < sizeof kSupplementary / sizeof kSupplementary[0] && !found; ++i) {
      if (kSupplementary[i] == c) {
        out.push_back(static_cast<char>(kSupplementaryFirst + i));
        found = true;
      }
    }
    for (std::size_t d = 0; d < sizeof kDiacritics / sizeof kDiacritics[0] && !found; ++d) {
      const std::size_t at = kDiacritics[d].composed.find(c);
      if (at != std::u16string_view::npos) {
        out.push_back(static_cast<char>(kDiacritics[d].byte));
        out.push_back(kDiacritics[d].bases[at]);
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace qm::platform
