// Shared pieces of platform_sys_test: a private runtime folder per test and the helper child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/process/process.h"
#include "platform/text/text.h"

namespace qm::platform::test_support {

// Points QUILLMARSH_RUNTIME_DIR (inherited by children) at a fresh folder for one test.
class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir() {
    char pattern[] = "/tmp/qm-sys-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
    setenv("QUILLMARSH_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
  }
  ~ScopedRuntimeDir() {
    unsetenv("QUILLMARSH_RUNTIME_DIR");
    const std::string command = "rm -rf '" + path_ + "'";
    (void)!system(command.c_str());
  }
  const std::string& path() const { return path_; }
  std::string runtime() const { return path_ + "/run"; }

 private:
  std::string path_;
};

inline std::string HelperPath() { return std::string(QM_BIN_DIR) + "/platform_sys_test_helper"; }

// A pipe whose write end children inherit; the read end is close-on-exec.
struct ChildPipe {
  int read = -1;
  int write = -1;
  ChildPipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
      fcntl(read, F_SETFD, FD_CLOEXEC);
    }
  }
  ~ChildPipe() {
    CloseWrite();
    if (read >= 0) close(read);
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
  // Reads until end of file (every writer gone) or the time-out; returns what came.
  std::string ReadAll(int timeoutMs) {
    std::string text;
    char buffer[512];
    for (;;) {
      pollfd fd{read, POLLIN, 0};
      if (poll(&fd, 1, timeoutMs) <= 0) return text;
      const ssize_t n = ::read(read, buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Waits for one byte from the child; false on time-out or end of file.
  bool WaitReady(int timeoutMs) {
    pollfd fd{read, POLLIN, 0};
    char c;
    return poll(&fd, 1, timeoutMs) == 1 && ::read(read, &c, 1) == 1;
  }
};

// Starts the helper with the given arguments (a Windows command line tail); 0 on failure.
inline std::uint32_t StartHelper(const std::string& arguments) {
  std::uint32_t pid = 0;
  const std::string line = "\"" + HelperPath() + "\" " + arguments;
  if (!CreateProcess(u"", Utf8ToUtf16(line), u"", &pid)) return 0;
  return pid;
}

inline void KillHard(std::uint32_t pid) {
  ProcessHandle process = OpenProcess(pid);
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  WaitForProcess(process, 10000);
  CloseProcessHandle(process);
}

}  // namespace qm::platform::test_support
