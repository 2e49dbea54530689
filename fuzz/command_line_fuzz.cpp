// Fuzzes CommandLineToArgv: the input is a UTF-16 command line (pairs of bytes, little-endian).
// Whatever it splits into must split the same way again once quoted by the Windows rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace {

bool HasBlankOrQuote(const std::u16string& s) {
  return s.find_first_of(u" \t\"") != std::u16string::npos;
}

// The quoting that CommandLineToArgv undoes: backslashes double before a quote and at the end.
std::u16string QuoteArgument(const std::u16string& arg) {
  if (!arg.empty() && !HasBlankOrQuote(arg)) return arg;
  std::u16string out = u"\"";
  std::size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    if (c == u'"') {
      out.append(slashes * 2 + 1, u'\\');
    } else {
      out.append(slashes, u'\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, u'\\');
  out += u'"';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string line;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    line += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  }
  const std::vector<std::u16string> args = qm::platform::CommandLineToArgv(line);
  if (args.empty()) return 0;
  const std::u16string& program = args.front();
  std::u16string again;
  if (!program.empty() && program.find_first_of(u" \t") == std::u16string::npos &&
      program.front() != u'"') {
    again = program;
  } else if (program.find(u'"') == std::u16string::npos) {
    again = u"\"" + program + u"\"";
  } else {
    return 0;  // a quote inside a program name that needs quotes cannot be written
  }
  for (std::size_t i = 1; i < args.size(); ++i) again += u" " + QuoteArgument(args[i]);
  if (qm::platform::CommandLineToArgv(again) != args) std::abort();
  return 0;
}
