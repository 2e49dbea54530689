// Code page conversions through MultiByteToWideChar / WideCharToMultiByte (see code_page.h).
// The system's own tables do the work; a code page the system does not have is reported once
// per process on standard error, as on Linux. Wine 8 lacks 20269 (ISO 6937): under Wine those
// texts are reported and left empty.
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/process/last_error.h"
#include "platform/text/code_page.h"
#include "platform/win32.h"

namespace qm::platform {
namespace {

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
  if (!::IsValidCodePage(codePage)) return nullptr;
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [page, name] : *names) {
    if (page == codePage) return name.c_str();
  }
  names->emplace_back(codePage, "CP" + std::to_string(codePage));
  return names->back().second.c_str();
}

std::u16string MultiByteToWide(std::uint32_t codePage, std::string_view bytes) {
  if (bytes.empty()) return {};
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
