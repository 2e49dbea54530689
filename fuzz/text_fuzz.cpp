// Fuzzes the decoders of outside text: UTF-8 and the code pages of broadcast names. The first
// byte picks the code page.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text/code_page.h"
#include "platform/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint32_t kPages[] = {28591, 28595, 28597, 28603, 28605, 20269,
                                             1200,  1201,  949,   20936, 1252,  65001,
                                             1250,  866,   932,   50220, 65000, 54936};
  const std::uint32_t page = kPages[data[0] % (sizeof kPages / sizeof kPages[0])];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::u16string wide = qm::platform::Utf8ToUtf16(bytes);
  const std::string utf8 = qm::platform::Utf16ToUtf8(wide);
  if (qm::platform::Utf8ToUtf16(utf8) != wide) std::abort();  // decoding is idempotent

  // A known code page converts every input: rejected bytes become U+FFFD, nothing is dropped.
  const std::u16string text = qm::platform::MultiByteToWide(page, bytes);
  if (!bytes.empty() && text.empty() && page != 50220 && page != 65000) std::abort();
  if (text.find(qm::platform::kReplacementCharacter) == std::u16string::npos) {
    const std::string back = qm::platform::WideToMultiByte(page, text);
    if (page == 65001 && back != bytes) std::abort();
  }
  qm::platform::WideLength(text.c_str());
  qm::platform::WideToLong(wide);
  return 0;
}
