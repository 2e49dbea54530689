// Processes: CommandLineToArgvW, CreateProcessW, OpenProcess, WaitForSingleObject on a process,
// TerminateProcess, CloseHandle, GetCurrentProcessId, and the host module handle.
//
// CreateProcess splits the command line by the Windows rules, maps the program path and the
// working folder with ToNativePath (paths.h: '\' -> '/', drive letters under the prefix; a
// relative program path is taken from the caller's current folder, as on Windows), and starts it
// with posix_spawn in the given working folder with the caller's environment. argv[0] is the
// program path as converted. A name without '/' is looked up in PATH. Priority classes, start-up
// information and handle inheritance flags have no counterpart (descriptors without FD_CLOEXEC
// are inherited). Children are reaped by a reaper thread that waits only for the processes it
// started (never waitpid(-1)), so no zombies stay and no other wait is disturbed.
//
// A ProcessHandle is a pidfd: it names one process for ever, even after its id is reused.
// TerminateProcess sends SIGKILL; the exit code cannot be chosen. Failures set GetLastError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/timeout.h"

namespace qm::platform {

// CommandLineToArgvW: arguments split at blanks and tabs outside quotes; 2n backslashes before
// a quote give n backslashes and the quote delimits, 2n+1 give n backslashes and a literal
// quote; other backslashes are literal; "" inside quotes gives a literal quote. The first
// argument (the program name) follows the simpler rule: up to the next blank, or between quotes
// with no escapes. An empty command line gives an empty list (Windows gives the program path).
std::vector<std::u16string> CommandLineToArgv(std::u16string_view commandLine);

// CreateProcessW. With an empty applicationName the program is the command line's first
// argument; with an empty commandLine the program path alone is argv. An empty workingDirectory
// keeps the caller's. Returns false (GetLastError set: ERROR_FILE_NOT_FOUND for a missing
// program, ERROR_DIRECTORY for a working folder that does not exist, as Windows answers) when the
// program could not be started. *processId (may be null) gets the
// child's id.
bool CreateProcess(std::u16string_view applicationName, std::u16string_view commandLine,
                   std::u16string_view workingDirectory, std::uint32_t* processId);

// An open process (a HANDLE); null means none.
using ProcessHandle = struct ProcessHandleRecord*;

// OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid); null (ERROR_INVALID_PARAMETER) when no such
// process exists. Process id 0 fails.
ProcessHandle OpenProcess(std::uint32_t processId);

// kSignalled when the process has ended (also after it was reaped), kTimeout while it runs.
WaitResult WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs);

// Sends SIGKILL and returns without waiting; true when the signal was sent or the process had
// already ended. exitCode is ignored.
bool TerminateProcess(ProcessHandle process, std::uint32_t exitCode);

// GetProcessId: the id the process had when it was opened (0 for null).
std::uint32_t GetProcessId(ProcessHandle process);

// CloseHandle; null is accepted.
void CloseProcessHandle(ProcessHandle process);

std::uint32_t GetCurrentProcessId();

// Whether a process with this id runs now (a zombie does not count).
bool IsProcessAlive(std::uint32_t processId);

// The module handle of the main program (GetModuleHandle(NULL)): the low 32 bits of its load
// address, never 0.
std::uint32_t GetHostModuleHandle();

}  // namespace qm::platform
