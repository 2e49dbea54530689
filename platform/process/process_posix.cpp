// Processes over posix_spawn and pidfds; a reaper thread collects the children started here.
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process/last_error.h"
#include "platform/process/paths.h"
#include "platform/process/process.h"
#include "platform/text/text.h"

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

// Starts programs with posix_spawn and refers to processes through pidfds, which poll reports
// readable once the process has ended. CreateProcess gives a pidfd for each new child to a shared
// Reaper, whose background thread collects the exit status. OpenProcess makes a separate pidfd
// that belongs to the caller until CloseProcessHandle, so waiting on a handle and reaping the
// child do not interfere. Failures are reported through the thread's last error.
extern char** environ;

struct qm::platform::ProcessHandleRecord {
  int pidfd;
  std::uint32_t processId;  // as opened; the pidfd keeps naming that process after it ends
};

namespace qm::platform {
namespace {

// Empty stays empty, which CreateProcess reads as no program or no working folder.
std::string NativePath(std::u16string_view windowsPath) {
  return windowsPath.empty() ? std::string() : ToNativePath(windowsPath);
}

// Waits for the children that CreateProcess started, each through its own pidfd, so that
// exactly those are reaped: no zombies, and no wait of other code (waitpid on its own child)
// loses its child to us.
class Reaper {
 public:
  // Takes ownership of the descriptor, whether or not it can be watched.
  void Add(int pidfd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !StartLocked()) {
      close(pidfd);  // cannot reap: the child stays a zombie until this process exits
      return;
    }
    // The write wakes poll. Run makes its next copy of the list under the same lock, so the new
    // child is in it.
    pidfds_.push_back(pidfd);
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }

  // Children still running are left alone; only their descriptors are closed. Later calls to Add
  // are turned away by stopping_.
  void Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    // Run needs the mutex to see stopping_, so joining with it held would deadlock.
    lock.unlock();
    thread_.join();
    for (int fd : pidfds_) close(fd);
    pidfds_.clear();
    close(wakeFd_);
  }

 private:
  // The caller holds mutex_. The thread starts with the first child, so a process that starts none
  // never pays for it.
  bool StartLocked() {
    if (thread_.joinable()) return true;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return false;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      close(wakeFd_);
      wakeFd_ = -1;
      return false;
    }
    return true;
  }

  // Works on a copy of the list, so the mutex is free during the endless poll and Add is not
  // blocked. The descriptors stay valid meanwhile, because while this thread runs only it closes
  // listed ones.
  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        // Slot 0 is the wake descriptor; the children begin at 1, as the loop below expects.
        fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
        for (int fd : pidfds_) fds.push_back(pollfd{fd, POLLIN, 0});
      }
      // A poll interrupted by a signal simply starts over with a fresh copy.
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        // Reading resets the counter; otherwise poll would return at once from then on.
        std::uint64_t count;
        (void)!read(wakeFd_, &count, sizeof count);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // With WNOHANG, a child that still runs gives success and si_pid 0, so the field starts at
        // zero.
        siginfo_t info{};
        // ECHILD (SIGCHLD ignored, or reaped elsewhere) ends our interest as well.
        if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fds[i].fd), &info,
                   WEXITED | WNOHANG) == 0 &&
            info.si_pid == 0) {
          continue;  // not ended after all
        }
        // Closing and erasing happen under one lock. The system may reuse the number at once, and
        // Add must not list it while the old entry is there.
        close(fds[i].fd);
        pidfds_.erase(std::find(pidfds_.begin(), pidfds_.end(), fds[i].fd));
      }
    }
  }

  std::mutex mutex_;
  // Owned descriptors of children not yet reaped.
  std::vector<int> pidfds_;
  int wakeFd_ = -1;
  std::thread thread_;
  bool stopping_ = false;
};

Reaper& Children() {
  static Reaper* reaper = new Reaper();  // stopped at unload/exit, never freed
  return *reaper;
}

struct ReaperShutdown {
  // The thread runs code of this library, so it must be gone before the library is unmapped.
  ~ReaperShutdown() { Children().Stop(); }
} g_reaperShutdown;

// Frees the spawn actions on each way out of CreateProcess, early returns included.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Adds the lowest PT_LOAD address to the load offset. That covers both kinds of program: one
// linked at 0x400000 with offset 0, and a position-independent one whose segments start at 0.
int LoadAddressCallback(dl_phdr_info* info, std::size_t, void* data) {
  std::uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      lowest = std::min<std::uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (lowest == UINTPTR_MAX) lowest = 0;
  *static_cast<std::uintptr_t*>(data) = info->dlpi_addr + lowest;
  return 1;  // the first object is the main program
}

}  // namespace

bool CreateProcess(std::u16string_view applicationName, std::u16string_view commandLine,
                   std::u16string_view workingDirectory, std::uint32_t* processId) {
  std::vector<std::u16string> wideArgs = CommandLineToArgv(commandLine);
  std::u16string_view program16 = applicationName;
  if (program16.empty()) {
    if (wideArgs.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    // A view into wideArgs, which must stay unchanged until the path has been converted.
    program16 = wideArgs.front();
  }
  std::string program = NativePath(program16);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Decided before the path is made absolute, since that adds slashes.
  const bool searchPath = program.find('/') == std::string::npos;
  if (!searchPath && program.front() != '/') {
    // Relative to the caller's folder, as on Windows, not to the child's working folder.
    char cwd[PATH_MAX];
    // The child changes folder before it runs the program, so "bin/tool" called from /home/u must
    // become "/home/u/bin/tool" first.
    if (getcwd(cwd, sizeof cwd) != nullptr) program = std::string(cwd) + "/" + program;
  }

  std::vector<std::string> args;
  args.push_back(program);
  // Starts at 1 because the command line's first argument is the program name, already replaced by
  // the converted path.
  for (std::size_t k = 1; k < wideArgs.size(); ++k) args.push_back(Utf16ToUtf8(wideArgs[k]));
  std::vector<char*> argv;
  // The pointers are taken only once args is complete; growing it could move the strings.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  std::string directory = NativePath(workingDirectory);
  struct stat folder {};
  // Checked before the spawn, where a missing folder and a missing program would give the same
  // error.
  if (!directory.empty() && (stat(directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))) {
    SetLastError(ERROR_DIRECTORY);  // as Windows answers for a working folder that is not one
    return false;
  }
  if (!directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions.actions, directory.c_str());
  }
  SpawnAttributes attributes;
  // The child starts with default signal handling and an empty mask, whatever this process uses.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &actions.actions,
                                           &attributes.attributes, argv.data(), environ)
                            : posix_spawn(&pid, program.c_str(), &actions.actions,
                                          &attributes.attributes, argv.data(), environ);
  if (rc != 0) {
    // posix_spawn returns its error code directly and does not report it through errno.
    SetLastErrorFromErrno(rc);
    return false;
  }
  const int pidfd = pidfd_open(pid, 0);
  if (pidfd >= 0) {
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    Children().Add(pidfd);
  }
  if (processId != nullptr) *processId = static_cast<std::uint32_t>(pid);
  SetLastError(ERROR_SUCCESS);
  return true;
}

ProcessHandle OpenProcess(std::uint32_t processId) {
  // pid_t is signed, so larger ids would turn negative.
  if (processId == 0 || processId > static_cast<std::uint32_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int fd = pidfd_open(static_cast<pid_t>(processId), 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return new ProcessHandleRecord{fd, processId};
}

// The pidfd stays readable after the end, so repeated waits succeed too. A timeout of 0 checks
// once without blocking.
WaitResult WaitForProcess(ProcessHandle process, std::uint32_t timeoutMs) {
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WaitResult::kFailed;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs != kInfinite) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Longer waits than INT_MAX milliseconds are done in pieces by the loop.
      wait = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    pollfd fd{process->pidfd, POLLIN, 0};
    const int rc = poll(&fd, 1, wait);
    if (rc > 0) return WaitResult::kSignalled;
    if (rc == 0) {
      // The remaining time is rounded down to whole milliseconds, so poll can return slightly
      // early; only the clock decides on a timeout.
      if (timeoutMs != kInfinite && Clock::now() >= deadline) return WaitResult::kTimeout;
      continue;
    }
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return WaitResult::kFailed;
    }
  }
}

bool TerminateProcess(ProcessHandle process, std::uint32_t /*exitCode*/) {
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // ESRCH means the process has already ended. Going through the pidfd, the signal cannot reach a
  // newer process with the same id.
  if (pidfd_send_signal(process->pidfd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

std::uint32_t GetProcessId(ProcessHandle process) {
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return process->processId;
}

// Closes only this handle's descriptor; the process runs on, and the Reaper watches a child
// through its own.
void CloseProcessHandle(ProcessHandle process) {
  if (process == nullptr) return;
  close(process->pidfd);
  delete process;
}

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

bool IsProcessAlive(std::uint32_t processId) {
  // To kill, 0 or a negative id would mean a process group.
  if (processId == 0 || processId > static_cast<std::uint32_t>(INT_MAX)) return false;
  // Signal 0 only tests for existence; EPERM means the process exists but belongs to someone else.
  if (kill(static_cast<pid_t>(processId), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its parent has not collected it yet. The state follows the
  // command name, which is in parentheses and may itself contain ") ".
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", processId);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return true;
  char buffer[512];
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[got] = '\0';
  const std::string_view stat(buffer, got);
  // The last ')' ends the name: in "7 (a) b) S 1" it is at index 7, and the state 'S' at 9.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return true;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

std::uint32_t GetHostModuleHandle() {
  static const std::uint32_t handle = [] {
    std::uintptr_t address = 0;
    dl_iterate_phdr(LoadAddressCallback, &address);
    // Keeps the low half of a 64-bit address: 0x555555554000 gives 0x55554000.
    const auto low = static_cast<std::uint32_t>(address);
    return low != 0 ? low : 0x00400000u;  // the customary base of a Windows program
  }();
  return handle;
}

}  // namespace qm::platform
