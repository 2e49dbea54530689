// Code page conversions through glibc iconv (see code_page.h).
// iconv descriptors carry shift state and are not safe to share between threads, so each thread
// keeps its own small cache of open descriptors, closed when the thread ends.
// glibc loads a converter module with the first descriptor for a charset and unloads it with
// the last; one descriptor per charset and direction stays open for the life of the process, so
// a thread that ends never unloads a module that another thread is loading or using.
#include <errno.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/text/code_page.h"
#include "platform/text/iso6937.h"

namespace qm::platform {
namespace {

// The UTF-16 side of every conversion; bytes are assembled explicitly so host byte order
// does not matter.
constexpr const char* kWideCharset = "UTF-16LE";

struct CodePageName {
  std::uint32_t codePage;
  const char* charset;
};

// Windows code page numbers and the glibc charsets that convert the same character sets.
// 28602 (ISO 8859 part 12) was never published; Windows pages whose set glibc lacks (720, the
// Mac Arabic, Greek, Turkish, Hebrew, Thai, Romanian, Croatian and CJK pages, ISCII, HZ) are
// absent and count as unknown.
constexpr CodePageName kCodePages[] = {
    // ISO 8859 and ISO 6937 (the DVB text tables)
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28600, "ISO-8859-10"},
    {28601, "ISO-8859-11"},
    {28603, "ISO-8859-13"},
    {28604, "ISO-8859-14"},
    {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},  // logical-order Hebrew: the same bytes
    {20269, "ISO_6937"},    // converted by the layer's own table (iso6937.h)
    {20261, "T.61-8BIT"},
    // Windows ANSI
    {874, "WINDOWS-874"},
    {1250, "CP1250"},
    {1251, "CP1251"},
    {1252, "CP1252"},
    {1253, "CP1253"},
    {1254, "CP1254"},
    {1255, "CP1255"},
    {1256, "CP1256"},
    {1257, "CP1257"},
    {1258, "CP1258"},
    // DOS / OEM
    {437, "IBM437"},
    {708, "ASMO-708"},
    {737, "CP737"},
    {775, "CP775"},
    {850, "IBM850"},
    {852, "IBM852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "IBM862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "IBM866"},
    {869, "IBM869"},
    // EBCDIC
    {37, "IBM037"},
    {500, "IBM500"},
    {870, "IBM870"},
    {875, "IBM875"},
    {1026, "IBM1026"},
    {1047, "IBM1047"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {21025, "IBM1025"},
    // East Asian
    {932, "WINDOWS-31J"},
    {936, "CP936"},
    {949, "CP949"},
    {950, "CP950"},
    {1361, "JOHAB"},
    {20932, "EUC-JP"},
    {20936, "GB2312"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {54936, "GB18030"},
    // Cyrillic, Mac, 7-bit national variants
    {20866, "KOI8-R"},
    {21866, "KOI8-U"},
    {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"},
    {10017, "MACUKRAINIAN"},
    {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},
    {20106, "DIN_66003"},
    {20107, "SEN_850200_B"},
    {20108, "NS_4551-1"},
    {20127, "ANSI_X3.4-1968"},
    // Unicode
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},
    {65000, "UTF-7"},
    {65001, "UTF-8"},
};

const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

// Opens, once per process, a descriptor for this charset pair that is never closed. Called
// before a thread opens its own, so the module is loaded here, under the lock, and stays loaded.
void KeepConverterLoaded(std::uint32_t codePage, bool toWide, const char* charset) {
  struct Kept {
    std::uint32_t codePage;
    bool toWide;
  };
  static std::mutex lock;
  static auto* kept = new std::vector<Kept>();  // never destroyed: used until the process ends
  static auto* descriptors = new std::vector<iconv_t>();
  std::lock_guard<std::mutex> guard(lock);
  for (const Kept& k : *kept) {
    if (k.codePage == codePage && k.toWide == toWide) return;
  }
  kept->push_back({codePage, toWide});
  const iconv_t cd = toWide ? iconv_open(kWideCharset, charset) : iconv_open(charset, kWideCharset);
  if (cd != kInvalid) descriptors->push_back(cd);
}

class DescriptorCache {
 public:
  ~DescriptorCache() {
    for (const Entry& e : entries_) {
      if (e.cd != kInvalid) iconv_close(e.cd);
    }
  }
  // A descriptor in its initial state, or kInvalid when iconv cannot convert these charsets.
  iconv_t Get(std::uint32_t codePage, bool toWide) {
    for (const Entry& e : entries_) {
      if (e.codePage == codePage && e.toWide == toWide) {
        if (e.cd != kInvalid) iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
        return e.cd;
      }
    }
    const char* charset = CodePageCharset(codePage);
    iconv_t cd = kInvalid;
    if (charset != nullptr) {
      KeepConverterLoaded(codePage, toWide, charset);
      cd = toWide ? iconv_open(kWideCharset, charset) : iconv_open(charset, kWideCharset);
    }
    entries_.push_back({codePage, toWide, cd});
    return cd;
  }

 private:
  struct Entry {
    std::uint32_t codePage;
    bool toWide;
    iconv_t cd;
  };
  std::vector<Entry> entries_;
};

DescriptorCache& Cache() {
  thread_local DescriptorCache cache;
  return cache;
}

// Appends one UTF-16LE code unit to a raw conversion result.
void AppendUnit(std::string& out, std::size_t& used, char16_t unit) {
  if (out.size() < used + 2) out.resize(out.size() * 2 + 2);
  out[used++] = static_cast<char>(unit & 0xFF);
  out[used++] = static_cast<char>(unit >> 8);
}

// What replaces an input byte that glibc rejects. Windows gives the bytes 0x80-0x9F that its
// ANSI pages leave undefined the C1 control of the same value; every other rejected byte becomes
// the replacement character (code_page.h lists where Windows answers otherwise).
char16_t Substitute(std::uint32_t codePage, unsigned char byte) {
  const bool ansiPage = codePage == 874 || (codePage >= 1250 && codePage <= 1258);
  if (ansiPage && byte >= 0x80 && byte <= 0x9F) return static_cast<char16_t>(byte);
  return kReplacementCharacter;
}

// Runs the whole input through `cd`, then the shift back to the initial state. With a code page
// (UTF-16LE output), a byte the converter rejects (EILSEQ, or a sequence cut by the end of the
// input) is substituted and the conversion goes on with the next byte; without one (codePage 0),
// any rejected input fails the whole conversion.
bool Convert(iconv_t cd, const char* in, std::size_t inSize, std::string& out,
             std::uint32_t substituteFor) {
  out.assign(inSize * 4 + 16, '\0');
  char* src = const_cast<char*>(in);
  std::size_t srcLeft = inSize;
  std::size_t used = 0;
  bool flushing = false;
  for (;;) {
    char* dst = out.data() + used;
    std::size_t dstLeft = out.size() - used;
    const std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &dstLeft)
                                    : iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      if (srcLeft == 0) flushing = true;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ or EINVAL: an unconvertible or cut sequence starts at src.
    if (substituteFor == 0 || flushing || srcLeft == 0) return false;
    AppendUnit(out, used, Substitute(substituteFor, static_cast<unsigned char>(*src)));
    ++src;
    --srcLeft;
  }
  out.resize(used);
  return true;
}

// Reports a code page that no charset stands for, once per process and code page.
void ReportUnknownCodePage(std::uint32_t codePage) {
  static std::mutex lock;
  static auto* reported = new std::vector<std::uint32_t>();  // never destroyed, like the cache
  {
    std::lock_guard<std::mutex> guard(lock);
    for (std::uint32_t c : *reported) {
      if (c == codePage) return;
    }
    reported->push_back(codePage);
  }
  char line[200];
  const int n = std::snprintf(line, sizeof line,
                              "Error. Code page %u is not supported: its texts are left empty. "
                              "Set a code page that iconv converts (e.g. 1252 or 28591).\n",
                              static_cast<unsigned>(codePage));
  if (n > 0) {
    const ssize_t ignored = write(STDERR_FILENO, line, std::min<std::size_t>(n, sizeof line - 1));
    (void)ignored;
  }
}

}  // namespace

const char* CodePageCharset(std::uint32_t codePage) {
  for (const CodePageName& c : kCodePages) {
    if (c.codePage == codePage) return c.charset;
  }
  return nullptr;
}

std::u16string MultiByteToWide(std::uint32_t codePage, std::string_view bytes) {
  if (bytes.empty()) return {};
  if (codePage == kCodePageIso6937) return Iso6937ToWide(bytes);
  iconv_t cd = Cache().Get(codePage, true);
  if (cd == kInvalid) {
    ReportUnknownCodePage(codePage);
    return {};
  }
  std::string raw;
  if (!Convert(cd, bytes.data(), bytes.size(), raw, codePage)) return {};
  std::u16string text(raw.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                    (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
  }
  // A byte-order mark that iconv passes through for the UTF-16 code pages is content on
  // Windows too; nothing is stripped.
  return text;
}

std::string WideToMultiByte(std::uint32_t codePage, std::u16string_view text) {
  if (text.empty()) return {};
  if (codePage == kCodePageIso6937) {
    std::string bytes;
    return WideToIso6937(text, bytes) ? bytes : std::string();
  }
  iconv_t cd = Cache().Get(codePage, false);
  if (cd == kInvalid) {
    ReportUnknownCodePage(codePage);
    return {};
  }
  std::string raw(text.size() * 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    raw[2 * i] = static_cast<char>(text[i] & 0xFF);
    raw[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  std::string out;
  if (!Convert(cd, raw.data(), raw.size(), out, 0)) return {};
  return out;
}

}  // namespace qm::platform
