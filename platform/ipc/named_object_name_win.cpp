// Kernel object names of the named semaphore and section (named_object_name.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/ipc/named_object_name.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

// Only `text` is folded, and only its ASCII letters, so `prefix` must be passed in lower case.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// FNV-1a, 64 bits: names only need to differ between folders, not resist anyone.
std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    // Without the cast, a byte above 0x7f would sign-extend where char is signed and flip the
    // upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

std::u16string NamedObjectKernelName(std::u16string_view windowsName) {
  std::u16string_view rest = windowsName;
  constexpr std::u16string_view kPrefixes[] = {u"global\\", u"local\\"};
  for (const std::u16string_view prefix : kPrefixes) {
    if (StartsWithNoCase(rest, prefix)) rest.remove_prefix(prefix.size());
  }
  if (rest.empty()) return {};
  // The whole name is kept, prefix included, because Windows picks the namespace from it; `rest`
  // served only to detect an empty name.
  std::u16string name(windowsName);
  const char* isolated = std::getenv("QUILLMARSH_RUNTIME_DIR");
  if (isolated != nullptr && *isolated != '\0') {
    // A dot, 16 hex digits and the terminating zero take 18 of the 24 characters.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx",
                  static_cast<unsigned long long>(Fnv1a(isolated)));
    name += Utf8ToUtf16(suffix);
  }
  return name;
}

}  // namespace qm::platform
