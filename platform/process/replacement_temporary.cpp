// Names of a replacement's temporaries (replacement_temporary.h).
#include "platform/process/replacement_temporary.h"

namespace qm::platform {
namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

// Digits only, at least one.
bool ParseNumber(std::string_view text, unsigned long long& value) {
  // Nineteen digits reach at most 9999999999999999999, which fits 64 bits, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

}  // namespace

std::string ReplacementTemporaryName(const std::string& file, std::uint32_t processId,
                                     unsigned counter) {
  return file + "." + std::to_string(processId) + "." + std::to_string(counter) +
         std::string(kTemporarySuffix);
}

// Reads from the right, so dots in the file's own name do no harm: "a.txt.42.3.tmp" loses ".tmp",
// then yields counter 3 and process id 42.
std::uint32_t WriterOfReplacementTemporary(std::string_view name) {
  if (name.size() <= kTemporarySuffix.size() ||
      name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix) {
    return 0;
  }
  name.remove_suffix(kTemporarySuffix.size());
  const std::size_t counterDot = name.rfind('.');
  if (counterDot == std::string_view::npos) return 0;
  unsigned long long counter = 0, pid = 0;
  if (!ParseNumber(name.substr(counterDot + 1), counter)) return 0;
  // For ".3.tmp" counterDot is 0 and the subtraction wraps to npos; the search then finds the dot
  // at 0, which the next line rejects along with an empty file name.
  const std::size_t pidDot = name.rfind('.', counterDot - 1);
  if (pidDot == std::string_view::npos || pidDot == 0) return 0;
  if (!ParseNumber(name.substr(pidDot + 1, counterDot - pidDot - 1), pid)) return 0;
  return pid > 0 && pid <= 0x7FFFFFFF ? static_cast<std::uint32_t>(pid) : 0;
}

}  // namespace qm::platform
