/*
 * Checks that debugger text reaches standard error only while the environment variable is "1", and
 * that messages from several threads arrive whole. Each test points descriptor 2 at a temporary
 * file, changes the variable, writes messages and then compares the file's contents. Reading the
 * captured text ends the capture, so it has to come after the last message. The variable and
 * descriptor 2 belong to the whole process, so the tests must not run in parallel within one
 * process.
 */
#include "platform/text/debug_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/environment.h"
#include "platform/process/process.h"

namespace qm::platform {
namespace {

// Sends standard error to a temporary file for the test's lifetime.
class CapturedStderr {
 public:
  CapturedStderr() {
    path_ = (std::filesystem::temp_directory_path() /
             ("qm_debug_output_" + std::to_string(GetCurrentProcessId())))
                .string();
    const int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    // Descriptor 2 now refers to the same open file, so this one is no longer needed.
    close(fd);
  }
  ~CapturedStderr() {
    Restore();
    unlink(path_.c_str());
  }
  std::string Text() {
    Restore();
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      // Marks the restore as done, because the destructor calls this again after Text().
      saved_ = -1;
    }
  }
  std::string path_;
  int saved_ = -1;
};

TEST(OutputDebugString, WritesOnlyWhenEnabled) {
  CapturedStderr capture;
  UnsetEnvironmentVariable("QUILLMARSH_DEBUG_OUTPUT");
  OutputDebugString(u"dropped 1\n");
  SetEnvironmentVariable("QUILLMARSH_DEBUG_OUTPUT", "0");
  OutputDebugString(u"dropped 2\n");
  SetEnvironmentVariable("QUILLMARSH_DEBUG_OUTPUT", "1");
  EXPECT_TRUE(DebugOutputEnabled());
  OutputDebugString(u"Info. caf\u00E9\n");
  OutputDebugString(u"no line end");
  UnsetEnvironmentVariable("QUILLMARSH_DEBUG_OUTPUT");
  EXPECT_EQ(capture.Text(), "Info. caf\xC3\xA9\nno line end");
}

TEST(OutputDebugString, ConcurrentMessagesStayWhole) {
  CapturedStderr capture;
  SetEnvironmentVariable("QUILLMARSH_DEBUG_OUTPUT", "1");
  constexpr int kThreads = 8;
  constexpr int kMessages = 200;
  auto lineOf = [](int t, int i) {
    return "thread " + std::to_string(t) + " message " + std::to_string(i) + std::string(60, 'x');
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &lineOf] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string line = lineOf(t, i) + "\n";
        // Widening char by char is correct here because the line is pure ASCII.
        OutputDebugString(std::u16string(line.begin(), line.end()));
      }
    });
  }
  for (auto& th : threads) th.join();
  UnsetEnvironmentVariable("QUILLMARSH_DEBUG_OUTPUT");
  // Threads may finish their messages in any order, so the lines are compared as multisets; a
  // torn, lost or doubled line still makes them differ.
  std::multiset<std::string> got;
  std::istringstream text(capture.Text());
  for (std::string line; std::getline(text, line);) got.insert(line);
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kMessages; ++i) want.insert(lineOf(t, i));
  }
  EXPECT_TRUE(got == want) << "lines were torn or lost: " << got.size() << " lines";
}

}  // namespace
}  // namespace qm::platform
