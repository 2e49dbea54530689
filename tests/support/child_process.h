// ChildProcess (tests only): a program started with posix_spawn whose standard output (and, by
// default, standard error) is read through a pipe, line by line. The destructor kills a child
// still running and reaps it, so a failing test leaves no process behind.
// One thread uses an object at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qm::test_support {

class ChildProcess {
 public:
  enum class Streams { kStdoutOnly, kStdoutAndStderr };

  // args[0] is the program's path; env entries ("NAME=value") are added to this environment.
  // pid() is -1 when the program could not be started.
  ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               Streams streams = Streams::kStdoutAndStderr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until a line contains text; false at the end of output or after timeoutMs.
  bool WaitForLine(const std::string& text, int timeoutMs = 30000);
  // Signals the process and waits for it (SIGKILL after timeoutMs); its exit code, or 128 +
  // the signal that ended it.
  int Stop(int signal, int timeoutMs = 20000);
  // Waits for the process to end by itself; the exit code as for Stop.
  int Wait();
  pid_t pid() const { return pid_; }
  // Every line read so far (after WaitForLine, Stop or Wait, also what followed).
  const std::string& seen() const { return seen_; }

 private:
  bool ReadMore(int timeoutMs);
  int Finish(int status);

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_, seen_;
};

}  // namespace qm::test_support
