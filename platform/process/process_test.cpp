/*
 * Checks command-line splitting, process creation, process handles and process identity against
 * real child processes. Where a child has to answer, the test passes it a ChildReport path, the
 * child renames a finished file to that path, and Read waits up to ten seconds for it before the
 * text is compared. Ended then polls until the child is gone, so a passing test leaves no child
 * running behind it. Error codes are read straight after the failing call, before another call can
 * replace them.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process/last_error.h"
#include "platform/process/paths.h"
#include "platform/process/sys_test_support.h"

namespace qm::platform {
namespace {

using test_support::ChildReport;
using test_support::HelperPath;
using test_support::ScopedRuntimeDir;
using test_support::StartHelper;

// Only text closed by a newline becomes a line: "a\nb" gives just "a", and "a\n\n" gives "a" and
// an empty line. The helper ends what it writes in args mode with a newline, so nothing is lost
// here.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Waits (bounded) until the child has ended (on Linux: has been collected by the reaper, as a
// zombie does not count as running).
bool Ended(std::uint32_t pid) {
  return qm::test_support::Await([&] { return !IsProcessAlive(pid); }, std::chrono::seconds(10));
}

// Before a quote, backslashes halve: three and a quote give one backslash and a literal quote,
// four and a quote give two backslashes and open or close quoting. Elsewhere they stay as they
// are. A doubled quote inside quoting gives one quote and quoting goes on, so a"b"" c d is the
// single argument ab" c d.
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
  // The tail c\"d must reach the child as c"d, and "a b" as one argument, so both quoting and
  // escaping are tested through a real start.
  const std::string line = "\"" + windowsHelper + "\" args \"" + out.path() + "\" \"a b\" c\\\"d";
  std::uint32_t pid = 0;
  ASSERT_TRUE(CreateProcess(u"", Utf8ToUtf16(line), Utf8ToUtf16(dir.path()), &pid));
  EXPECT_NE(pid, 0u);
  const auto lines = Lines(out.Read(10000));
  // argv[0] is the program path as the system names it natively.
  const std::vector<std::string> expected = {
      dir.path(), ToNativePath(Utf8ToUtf16(windowsHelper)), "args", out.path(), "a b", "c\"d"};
  // Must stop the test on a mismatch, because the loop below indexes expected by the number of
  // lines received.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
  EXPECT_TRUE(Ended(pid));
}

TEST(CreateProcessTest, ApplicationNameWithoutCommandLine) {
  ScopedRuntimeDir dir;
  ChildReport out;
  // With no command line the child sees argc 1 and has no argument to name its report, so the path
  // travels in the inherited environment. It is unset before the assertion, which would otherwise
  // leave the test with the variable still set.
  SetEnvironmentVariable("QM_SYS_HELPER_REPORT", out.path());
  std::uint32_t pid = 0;
  const bool started = CreateProcess(Utf8ToUtf16(HelperPath()), u"", Utf8ToUtf16(dir.path()), &pid);
  UnsetEnvironmentVariable("QM_SYS_HELPER_REPORT");
  ASSERT_TRUE(started);
  EXPECT_EQ(out.Read(10000), dir.path() + "\n");
  EXPECT_TRUE(Ended(pid));
}

TEST(CreateProcessTest, FailsForMissingProgramOrFolder) {
  ScopedRuntimeDir dir;
  std::uint32_t pid = 0;
  EXPECT_FALSE(CreateProcess(u"", u"\"/nonexistent/mt.exe\" /SET /CHID 1", u"", &pid));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CreateProcess(u"", Utf8ToUtf16("\"" + HelperPath() + "\" exit 0"),
                             u"/nonexistent/folder", &pid));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // With neither a program nor a command line there is nothing to start.
  EXPECT_FALSE(CreateProcess(u"", u"", u"", &pid));
}

TEST(ProcessHandleTest, OpenWaitTerminate) {
  const std::uint32_t pid = StartHelper("sleep 60000");
  ASSERT_NE(pid, 0u);
  ProcessHandle process = OpenProcess(pid);
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(IsProcessAlive(pid));
  EXPECT_EQ(GetProcessId(process), pid);
  // The child sleeps for a minute, so both the short wait and the 0 ms poll must time out.
  EXPECT_EQ(WaitForProcess(process, 1), WaitResult::kTimeout);
  EXPECT_EQ(WaitForProcess(process, 0), WaitResult::kTimeout);
  EXPECT_TRUE(TerminateProcess(process, 0));
  EXPECT_EQ(WaitForProcess(process, 10000), WaitResult::kSignalled);
  // An ended process stays signalled, so even an unbounded wait returns at once.
  EXPECT_EQ(WaitForProcess(process, kInfinite), WaitResult::kSignalled);
  EXPECT_TRUE(TerminateProcess(process, 0)) << "terminating an ended process succeeds";
  EXPECT_TRUE(Ended(pid));
  EXPECT_FALSE(IsProcessAlive(pid));
  EXPECT_EQ(WaitForProcess(process, 0), WaitResult::kSignalled) << "still names the old process";
  CloseProcessHandle(process);

  // Gone with its last handle (Wine lets the object go a moment later).
  EXPECT_TRUE(qm::test_support::Await([&] {
    // Closing inside the poll matters: a handle left open by one attempt would keep the ended
    // process openable for the next.
    ProcessHandle again = OpenProcess(pid);
    CloseProcessHandle(again);
    return again == nullptr;
  })) << "an ended process without handles cannot be opened";
  EXPECT_EQ(OpenProcess(pid), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcess(0), nullptr);
  EXPECT_EQ(WaitForProcess(nullptr, 0), WaitResult::kFailed);
  CloseProcessHandle(nullptr);
  EXPECT_EQ(GetProcessId(nullptr), 0u);
}

TEST(ProcessIdentityTest, CurrentProcessAndHostModuleHandle) {
  EXPECT_TRUE(IsProcessAlive(GetCurrentProcessId()));
  EXPECT_NE(GetHostModuleHandle(), 0u);
}

}  // namespace
}  // namespace qm::platform
