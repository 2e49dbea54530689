// Fuzzes the profile-section reader over in-memory file contents: the first byte picks the
// buffer size (small sizes exercise the cut rule), the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/registry/profile_section.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t units = data[0] == 0xFF ? qm::platform::kProfileSectionBufferUnits : data[0];
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<char16_t> buffer(units + 1, u'#');
  for (std::u16string_view section : {u"Frequencies", u"EPGScanList", u"s"}) {
    const std::uint32_t n = qm::platform::ParseProfileSection(file, section, buffer.data(), units);
    if (buffer[units] != u'#') std::abort();        // wrote past the buffer
    if (units >= 1 && n > units - 1) std::abort();  // result beyond the buffer
    // The list ends in two NULs: the last entry's and the final one, or, when cut, the two
    // written at n and n + 1.
    if (units >= 2 && buffer[n] != 0) std::abort();
    if (units >= 2 && n > 0 && buffer[n - 1] != 0 && buffer[n + 1] != 0) std::abort();
    if (units >= 2 && n == 0 && buffer[1] != 0) std::abort();
    qm::platform::SplitProfileSection(buffer.data(), n);
  }
  return 0;
}
