// Processes through CreateProcessW, OpenProcess, WaitForSingleObject and TerminateProcess (see
// process.h). Windows keeps an ended process's object while a handle is open and reaps the rest
// itself; no reaper is needed here.
#include <string>

#include "platform/process/last_error.h"
#include "platform/process/paths.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "platform/win32.h"

// Owns the system handle until CloseProcessHandle. The id is stored at opening, so GetProcessId
// needs no system call and still answers after the process has ended.
struct qm::platform::ProcessHandleRecord {
  HANDLE process;
  std::uint32_t processId;
};

namespace qm::platform {
namespace {

// Null tells CreateProcessW that a value is not given: the program then comes from the command
// line, and the folder from this process. The result points into s, which must outlive its use.
const wchar_t* Wide(const std::u16string& s) {
  return s.empty() ? nullptr : reinterpret_cast<const wchar_t*>(s.c_str());
}

}  // namespace

bool CreateProcess(std::u16string_view applicationName, std::u16string_view commandLine,
                   std::u16string_view workingDirectory, std::uint32_t* processId) {
  // A blank line such as "   " splits into no arguments and is refused like an empty one.
  if (applicationName.empty() && CommandLineToArgv(commandLine).empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The views need not end in a null character, which CreateProcessW requires, so they are copied
  // into strings.
  const std::u16string application(applicationName);
  std::u16string line(commandLine);  // CreateProcessW may write to the command line
  const std::u16string directory(workingDirectory);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(Wide(application),
                        line.empty() ? nullptr : reinterpret_cast<wchar_t*>(line.data()), nullptr,
                        nullptr, FALSE, 0, nullptr, Wide(directory), &startup, &info)) {
    return false;  // GetLastError tells why
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  // Both handles are closed by now, which does not end the child; callers that want to wait for it
  // or end it open it again by id.
  if (processId != nullptr) *processId = info.dwProcessId;
  SetLastError(ERROR_SUCCESS);
  return true;
}

ProcessHandle OpenProcess(std::uint32_t processId) {
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The rights cover waiting, terminating and limited queries. The leading :: is needed, as the
  // plain name would find this function itself.
  const HANDLE process = ::OpenProcess(
      SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return nullptr;  // ERROR_INVALID_PARAMETER for an unknown id
  // The caller owns the record and must give it to CloseProcessHandle.
  return new ProcessHandleRecord{process, processId};
}

WaitResult WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) {
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WaitResult::kFailed;
  }
  switch (::WaitForSingleObject(process->process, timeoutMs)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

bool TerminateProcess(ProcessHandle process, std::uint32_t exitCode) {
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // After a refusal, the 0 ms wait tells an ended process (true) from a running one that may not
  // be terminated (false).
  if (::TerminateProcess(process->process, exitCode)) return true;
  // A process that has already ended refuses (ERROR_ACCESS_DENIED): it is gone, as asked.
  return ::WaitForSingleObject(process->process, 0) == WAIT_OBJECT_0;
}

std::uint32_t GetProcessId(ProcessHandle process) {
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return process->processId;
}

// Frees both the system handle and the record, so the pointer must not be used again.
void CloseProcessHandle(ProcessHandle process) {
  if (process == nullptr) return;
  ::CloseHandle(process->process);
  delete process;
}

std::uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }

bool IsProcessAlive(std::uint32_t processId) {
  if (processId == 0) return false;
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, processId);
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours
  // Opening alone proves nothing, since an ended process can still be opened while someone holds a
  // handle to it; a wait that times out shows it is running.
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

std::uint32_t GetHostModuleHandle() {
  const auto address = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
  // Keeps the low 32 bits: 0x00007FF612340000 gives 0x12340000. An address such as
  // 0x0000000100000000 would give 0, so the fallback below keeps the result nonzero.
  const auto low = static_cast<std::uint32_t>(address);
  return low != 0 ? low : 0x00400000u;
}

}  // namespace qm::platform
