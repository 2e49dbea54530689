#include "platform/process/process.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/process/last_error.h"
#include "platform/process/sys_test_support.h"

extern char** environ;

namespace qm::platform {
namespace {

using test_support::ChildReport;
using test_support::HelperPath;
using test_support::ScopedRuntimeDir;
using test_support::StartHelper;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Waits (bounded) until the child has been collected by the reaper.
bool Reaped(std::uint32_t pid) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string proc = "/proc/" + std::to_string(pid);
  while (std::chrono::steady_clock::now() < limit) {
    if (access(proc.c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(CommandLineToArgvTest, FollowsTheWindowsRules) {
  struct Case {
    std::u16string_view line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"\"C:\\Program Files\\MT\\mt.exe\" /SET /CHID 5",
       {u"C:\\Program Files\\MT\\mt.exe", u"/SET", u"/CHID", u"5"}},
      {u"p \"abc\" d e", {u"p", u"abc", u"d", u"e"}},
      {u"p a\\\\b d\"e f\"g h", {u"p", u"a\\\\b", u"de fg", u"h"}},
      {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
      {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
      {u"p a\"b\"\" c d", {u"p", u"ab\" c d"}},
      {u"p \"\" x", {u"p", u"", u"x"}},
      {u"p\t a\t\tb ", {u"p", u"a", u"b"}},
      {u"\"c:\\a b\\\" x", {u"c:\\a b\\", u"x"}},  // no escapes in the program name
      {u"c:\\x\\y\\\"z\" q", {u"c:\\x\\y\\\"z\"", u"q"}},
      {u"  p", {u"p"}},
      {u"", {}},
      {u"   ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLineToArgv(c.line), c.args) << Utf16ToUtf8(c.line);
  }
}

TEST(CreateProcessTest, PassesArgumentsAndWorkingFolder) {
  ScopedRuntimeDir dir;
  ChildReport out;
  std::string helper = HelperPath();
  std::string windowsHelper = helper;
  for (char& c : windowsHelper) c = c == '/' ? '\\' : c;  // as a Windows path names it
  const std::string line = "\"" + windowsHelper + "\" args \"" + out.path() + "\" \"a b\" c\\\"d";
  std::uint32_t pid = 0;
  ASSERT_TRUE(CreateProcess(u"", Utf8ToUtf16(line), Utf8ToUtf16(dir.path()), &pid));
  EXPECT_NE(pid, 0u);
  const auto lines = Lines(out.Read(10000));
  const std::vector<std::string> expected = {dir.path(), helper, "args", out.path(), "a b", "c\"d"};
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
  EXPECT_TRUE(Reaped(pid)) << "the child stayed a zombie";
}

TEST(CreateProcessTest, ApplicationNameWithoutCommandLine) {
  ScopedRuntimeDir dir;
  ChildReport out;
  SetEnvironmentVariable("QM_SYS_HELPER_REPORT", out.path());
  std::uint32_t pid = 0;
  const bool started = CreateProcess(Utf8ToUtf16(HelperPath()), u"", Utf8ToUtf16(dir.path()), &pid);
  UnsetEnvironmentVariable("QM_SYS_HELPER_REPORT");
  ASSERT_TRUE(started);
  EXPECT_EQ(out.Read(10000), dir.path() + "\n");
  EXPECT_TRUE(Reaped(pid));
}

TEST(CreateProcessTest, FailsForMissingProgramOrFolder) {
  ScopedRuntimeDir dir;
  std::uint32_t pid = 0;
  EXPECT_FALSE(CreateProcess(u"", u"\"/nonexistent/mt.exe\" /SET /CHID 1", u"", &pid));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CreateProcess(u"", Utf8ToUtf16("\"" + HelperPath() + "\" exit 0"),
                             u"/nonexistent/folder", &pid));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CreateProcess(u"", u"", u"", &pid));
}

// The reaper collects only the children it started; a child started otherwise stays for its
// parent's own waitpid.
TEST(CreateProcessTest, ReaperLeavesOtherChildrenToTheirWaiters) {
  const std::string helper = HelperPath();
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>("exit"),
                  const_cast<char*>("7"), nullptr};
  pid_t own = 0;
  ASSERT_EQ(posix_spawn(&own, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  const std::uint32_t spawned = StartHelper("exit 3");
  ASSERT_NE(spawned, 0u);
  // Our own child stays a zombie until we collect it; a zombie does not count as running.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (IsProcessAlive(static_cast<std::uint32_t>(own)) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(IsProcessAlive(static_cast<std::uint32_t>(own)));
  EXPECT_EQ(access(("/proc/" + std::to_string(own)).c_str(), F_OK), 0)
      << "not reaped by anyone but its parent";
  int status = 0;
  ASSERT_EQ(waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(Reaped(spawned));
}

TEST(ProcessHandleTest, OpenWaitTerminate) {
  const std::uint32_t pid = StartHelper("sleep 60000");
  ASSERT_NE(pid, 0u);
  ProcessHandle process = OpenProcess(pid);
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(IsProcessAlive(pid));
  EXPECT_EQ(GetProcessId(process), pid);
  EXPECT_EQ(WaitForProcess(process, 1), WaitResult::kTimeout);
  EXPECT_EQ(WaitForProcess(process, 0), WaitResult::kTimeout);
  EXPECT_TRUE(TerminateProcess(process, 0));
  EXPECT_EQ(WaitForProcess(process, 10000), WaitResult::kSignalled);
  EXPECT_EQ(WaitForProcess(process, kInfinite), WaitResult::kSignalled);
  EXPECT_TRUE(TerminateProcess(process, 0)) << "terminating an ended process succeeds";
  EXPECT_TRUE(Reaped(pid));
  EXPECT_FALSE(IsProcessAlive(pid));
  EXPECT_EQ(WaitForProcess(process, 0), WaitResult::kSignalled) << "still names the old process";
  CloseProcessHandle(process);

  EXPECT_EQ(OpenProcess(pid), nullptr) << "a reaped process cannot be opened";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcess(0), nullptr);
  EXPECT_EQ(WaitForProcess(nullptr, 0), WaitResult::kFailed);
  CloseProcessHandle(nullptr);
  EXPECT_EQ(GetProcessId(nullptr), 0u);
}

TEST(ProcessIdentityTest, CurrentProcessAndHostModuleHandle) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(IsProcessAlive(GetCurrentProcessId()));
  const std::uint32_t handle = GetHostModuleHandle();
  EXPECT_NE(handle, 0u);
  Dl_info info{};
  static int inMainProgram = 0;
  ASSERT_NE(dladdr(&inMainProgram, &info), 0);
  EXPECT_EQ(handle, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
}

}  // namespace
}  // namespace qm::platform
