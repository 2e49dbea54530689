/*
 * Finds a helper executable beside the running program and runs it to its end. Windows takes one
 * command line instead of an argument list, so each argument is quoted before they are joined with
 * spaces.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>

#include "host/mtsim/helper_program.h"
#include "platform/text/text.h"

namespace qm::host {
namespace {

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::u16string Quoted(const std::u16string& argument) {
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote, so there they are doubled and one more is
    // added for the quote: a\"b, with one backslash, gets three. Elsewhere they stay as they are.
    out.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, u'\\');
  return out + u"\"";
}

}  // namespace

std::string ProgramBesideThisOne(const std::string& name) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A return value of MAX_PATH means the path was cut, so name alone is used.
  if (n > 0 && n < MAX_PATH) {
    const auto beside = std::filesystem::path(self).parent_path() / (name + ".exe");
    if (std::filesystem::exists(beside)) return beside.string();
  }
  return name;
}

int RunProgramAndWait(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  std::u16string commandLine;
  for (const auto& a : args) {
    if (!commandLine.empty()) commandLine += u' ';
    commandLine += Quoted(qm::platform::Utf8ToUtf16(a));
  }
  // CreateProcessW may write into the command line, hence a modifiable string of its own.
  std::wstring line(commandLine.begin(), commandLine.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
    return -1;
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace qm::host
