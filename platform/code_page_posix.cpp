// Code page conversions through glibc iconv (see code_page.h).
// iconv descriptors carry shift state and are not safe to share between threads, so each thread
// keeps its own small cache of open descriptors, closed when the thread ends.
// glibc loads a converter module with the first descriptor for a charset and unloads it with
// the last; one descriptor per charset and direction stays open for the life of the process, so
// a thread that ends never unloads a module that another thread is loading or using.
#include <errno.h>
#include <iconv.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/code_page.h"

namespace qm::platform {
namespace {

// The UTF-16 side of every conversion; bytes are assembled explicitly so host byte order
// does not matter.
constexpr const char* kWideCharset = "UTF-16LE";

struct CodePageName {
  std::uint32_t codePage;
  const char* charset;
};

// ISO 8859 parts that glibc knows; 28602 (part 12) was never published.
constexpr CodePageName kCodePages[] = {
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},  {28600, "ISO-8859-10"}, {28601, "ISO-8859-11"}, {28603, "ISO-8859-13"},
    {28604, "ISO-8859-14"}, {28605, "ISO-8859-15"}, {20269, "ISO_6937"},    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},     {949, "CP949"},         {20936, "GB2312"},      {1252, "CP1252"},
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

// Runs the whole input through `cd`; false on any invalid or incomplete input.
bool Convert(iconv_t cd, const char* in, std::size_t inSize, std::string& out) {
  out.assign(inSize * 4 + 16, '\0');
  char* src = const_cast<char*>(in);
  std::size_t srcLeft = inSize;
  std::size_t used = 0;
  // First the input, then (src == nullptr) the shift back to the initial state.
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
    return false;  // EILSEQ or EINVAL: unconvertible or cut sequence
  }
  out.resize(used);
  return true;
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
  iconv_t cd = Cache().Get(codePage, true);
  if (cd == kInvalid) return {};
  std::string raw;
  if (!Convert(cd, bytes.data(), bytes.size(), raw)) return {};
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
  iconv_t cd = Cache().Get(codePage, false);
  if (cd == kInvalid) return {};
  std::string raw(text.size() * 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    raw[2 * i] = static_cast<char>(text[i] & 0xFF);
    raw[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  std::string out;
  if (!Convert(cd, raw.data(), raw.size(), out)) return {};
  return out;
}

}  // namespace qm::platform
