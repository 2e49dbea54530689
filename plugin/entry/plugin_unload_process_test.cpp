// QuillPlugin.so unloaded by a host process that keeps running, while the plug-in's log file
// thread is stuck: its log file is a FIFO that nobody reads yet, so the thread blocks in open.
// Once the test opens the FIFO the thread wakes up, in a process whose host has freed the
// library. It must find its code still there, never crash the host, and the free must not wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

const std::string kHost = std::string(QM_BIN_DIR) + "/plugin_unload_host";
const std::string kPlugin = std::string(QM_LIB_DIR) + "/QuillPlugin.so";

// The host with its standard output and error read line by line and its standard input held.
class Host {
 public:
  Host(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], in[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> a = args, e;
    for (char** p = environ; *p; ++p) e.push_back(*p);
    e.insert(e.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  // Reads output until a line contains text; false at the end of output or after timeoutMs.
  bool WaitForLine(const std::string& text, int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen_ += line + "\n";
        if (line.find(text) != std::string::npos) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[1024];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Ends the host's standard input: it leaves its loop and exits.
  void CloseInput() {
    close(in_);
    in_ = -1;
  }
  // Exit code, or 128 + signal.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buffer_, seen_;
};

class PluginUnloadProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm_unload_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "Sources" / "MyTheatre");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    fifo_ = dir_ / "Sources" / "MyTheatre" / "plugin.log";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    std::ofstream(dir_ / "q.reg")
        << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\n\"Install path\"=\"" << dir_.string()
        << "\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]\n"
        << "\"Log file\"=\"plugin.log\"\n\"Log level\"=dword:00000002\n";
    env_ = {"QUILLMARSH_REGISTRY=" + (dir_ / "q.reg").string(),
            "QUILLMARSH_RUNTIME_DIR=" + (dir_ / "run").string()};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens the FIFO for reading, which releases the thread blocked in its open.
  int Release() {
    const int reader = open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    return reader;
  }
  // Reads until text has arrived (or, with text empty, until the writer closes the FIFO).
  static std::string ReadFrom(int reader, const std::string& text = {}) {
    std::string received;
    char buffer[4096];
    while (text.empty() || received.find(text) == std::string::npos) {
      const ssize_t n = read(reader, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

  fs::path dir_, fifo_;
  std::vector<std::string> env_;
};

// The host frees the library, with or without DVBPLGClose first, while the log file thread is
// stuck: the library pinned itself when it started the thread, so the free returns at once
// (neither waiting for the thread nor unmapping its code), the host goes on running, the thread
// wakes in it, writes its lines and ends with the process.
TEST_F(PluginUnloadProcess, FreeReturnsAtOnceAndTheStuckLogThreadWakesInARunningHost) {
  const struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"closed, then freed", {kHost, kPlugin}},
      {"freed without DVBPLGClose", {kHost, kPlugin, "--no-close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host host(c.args, env_);
    // Generous: an unload that waits for the thread would wait here until the FIFO is opened.
    ASSERT_TRUE(host.WaitForLine("unloaded", 20000)) << host.seen();
    EXPECT_EQ(host.seen().find("is waited for"), std::string::npos) << host.seen();
    const int reader = Release();
    // The thread writes its first line; it keeps the FIFO open until the host exits.
    std::string log = ReadFrom(reader, "Logging is started\r\n");
    host.CloseInput();
    ASSERT_TRUE(host.WaitForLine("still running")) << host.seen();
    EXPECT_EQ(host.Wait(), 0) << host.seen();
    log += ReadFrom(reader);
    close(reader);
    EXPECT_EQ(log.rfind("Logging is started\r\n", 0), 0u) << log;
  }
}

}  // namespace
