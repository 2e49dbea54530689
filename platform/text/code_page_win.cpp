// Code page conversions through MultiByteToWideChar / WideCharToMultiByte (see code_page.h).
// The system's own tables do the work; a code page the system does not have is reported once
// per process on standard error, as on Linux. Two kinds the calls do not take are handled here:
// UTF-16 (1200 little-endian, 1201 big-endian), which Windows converts only in managed code, and
// GB2312 (20936) where the system lacks it (Wine 8): GBK (936) is read instead, of which GB2312 is
// a subset, so GB2312 text converts the same. ISO 6937 (20269), which Wine 8 lacks, goes through
// the layer's own table on every system, as on Linux (iso6937.h).
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/process/last_error.h"
#include "platform/text/code_page.h"
#include "platform/text/iso6937.h"
#include "platform/win32.h"

namespace qm::platform {
namespace {

constexpr std::uint32_t kUtf16Le = 1200;
constexpr std::uint32_t kUtf16Be = 1201;
constexpr std::uint32_t kGb2312 = 20936;
constexpr std::uint32_t kGbk = 936;

// GB2312 through GBK where the system has no GB2312 of its own.
std::uint32_t SystemCodePage(std::uint32_t codePage) {
  return codePage == kGb2312 && !::IsValidCodePage(kGb2312) ? kGbk : codePage;
}

// UTF-16 bytes to text; an odd trailing byte becomes the replacement character.
std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string text;
  text.reserve(bytes.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    text.push_back(static_cast<char16_t>(bigEndian ? first << 8 | second : second << 8 | first));
  }
  if (bytes.size() % 2 != 0) text.push_back(kReplacementCharacter);
  return text;
}

std::string EncodeUtf16(std::u16string_view text, bool bigEndian) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t c : text) {
    const auto high = static_cast<char>(c >> 8);
    const auto low = static_cast<char>(c & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

// Reports a code page the system cannot convert, once per process and code page.
void ReportUnknownCodePage(std::uint32_t codePage) {
  static std::mutex lock;
  static auto* reported = new std::vector<std::uint32_t>();  // never destroyed: used until exit
  {
    std::lock_guard<std::mutex> guard(lock);
    for (std::uint32_t c : *reported) {
      if (c == codePage) return;
    }
    reported->push_back(codePage);
  }
  std::fprintf(stderr,
               "Error. Code page %u is not supported: its texts are left empty. "
               "Set a code page that this system converts (e.g. 1252 or 28591).\n",
               static_cast<unsigned>(codePage));
}

}  // namespace

const char* CodePageCharset(std::uint32_t codePage) {
  // The names are made once per code page and kept for the life of the process.
  static std::mutex lock;
  static auto* names = new std::vector<std::pair<std::uint32_t, std::string>>();
  if (codePage != kUtf16Le && codePage != kUtf16Be && codePage != kCodePageIso6937 &&
      !::IsValidCodePage(SystemCodePage(codePage))) {
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [page, name] : *names) {
    if (page == codePage) return name.c_str();
  }
  names->emplace_back(codePage, "CP" + std::to_string(codePage));
  return names->back().second.c_str();
}

std::u16string MultiByteToWide(std::uint32_t codePage, std::string_view bytes) {
  if (bytes.empty()) return {};
  if (codePage == kCodePageIso6937) return Iso6937ToWide(bytes);
  if (codePage == kUtf16Le || codePage == kUtf16Be) return DecodeUtf16(bytes, codePage == kUtf16Be);
  codePage = SystemCodePage(codePage);
  const int inLength = static_cast<int>(bytes.size());
  const int needed = ::MultiByteToWideChar(codePage, 0, bytes.data(), inLength, nullptr, 0);
  if (needed <= 0) {
    if (::GetLastError() == ERROR_INVALID_PARAMETER) ReportUnknownCodePage(codePage);
    return {};
  }
  std::u16string text(static_cast<std::size_t>(needed), u'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), inLength,
                        reinterpret_cast<wchar_t*>(text.data()), needed);
  return text;
}

std::string WideToMultiByte(std::uint32_t codePage, std::u16string_view text) {
  if (text.empty()) return {};
  if (codePage == kCodePageIso6937) {
    std::string bytes;
    return WideToIso6937(text, bytes) ? bytes : std::string();
  }
  if (codePage == kUtf16Le || codePage == kUtf16Be) return EncodeUtf16(text, codePage == kUtf16Be);
  codePage = SystemCodePage(codePage);
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int inLength = static_cast<int>(text.size());
  // The UTF forms take no default-character arguments; every other page reports a character
  // it lacks, and the whole result is then empty (see code_page.h).
  const bool unicodeForm = codePage == CP_UTF7 || codePage == CP_UTF8;
  BOOL usedDefault = FALSE;
  BOOL* lossy = unicodeForm ? nullptr : &usedDefault;
  const int needed = ::WideCharToMultiByte(codePage, 0, wide, inLength, nullptr, 0, nullptr, lossy);
  if (needed <= 0) {
    if (::GetLastError() == ERROR_INVALID_PARAMETER) ReportUnknownCodePage(codePage);
    return {};
  }
  if (usedDefault) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(codePage, 0, wide, inLength, out.data(), needed, nullptr, nullptr);
  return out;
}

}  // namespace qm::platform
