// The source control against real processes: mtsim with QuillPlugin.so started, attached to,
// stopped through the presence block's exit flag or terminated; QuillSourceCtrl.so's exports;
// the srcctl driver. Each test has its own registry file and a private named-object namespace.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_writer.h"
#include "platform/ipc/named_section.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "sourcectrl/log_printer.h"
#include "sourcectrl/mt_source_control.h"

// The platform tests' child pipe, for the stand-in processes here.
#include "platform/process/sys_test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pf = qm::platform;
using qm::platform::test_support::ChildReport;

const std::string kMtsim = std::string(QM_BIN_DIR) + "/mtsim";
const std::string kSrcctl = std::string(QM_BIN_DIR) + "/srcctl";
const std::string kNeverPublishes = std::string(QM_BIN_DIR) + "/platform_sys_test_helper";
const std::string kPlugin = std::string(QM_LIB_DIR) + "/QuillPlugin.so";
const std::string kLibrary = std::string(QM_LIB_DIR) + "/QuillSourceCtrl.so";
const fs::path kData = SOURCECTRL_E2E_DATA;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Lines of the library's in-memory log, collected as they come.
class CapturedLog {
 public:
  CapturedLog() { Begin(); }
  // Closing the stream hands its buffer to us.
  ~CapturedLog() {
    End();
    std::free(buffer_);
  }
  // Everything logged since the last call.
  std::string Take() {
    End();
    std::string text(buffer_, size_);
    std::free(buffer_);
    buffer_ = nullptr;
    Begin();
    return text;
  }

 private:
  void Begin() {
    stream_ = open_memstream(&buffer_, &size_);
    printer_ = std::make_unique<LogPrinter>(CQMGELogWriter::GetInstance(), stream_);
    printer_->Start();
  }
  void End() {
    if (!printer_) return;
    printer_->Stop();
    printer_.reset();
    std::fclose(stream_);
  }
  std::FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<LogPrinter> printer_;
};

struct InitInfo {
  IQMSRVSourceInitInfo iface;
  static const QM_WCHAR* QM_STDCALL Version(IQMSRVSourceInitInfo*) { return u"test"; }
  static const QM_WCHAR* QM_STDCALL First(IQMSRVSourceInitInfo*) { return u"first string"; }
  static const QM_WCHAR* QM_STDCALL Key(IQMSRVSourceInitInfo*) {
    return QM_SOURCE_DEFAULT_REGISTRY_KEY;
  }
  static constexpr IQMSRVSourceInitInfoVtbl kVtbl = {&Version, &First, &Key};
  InitInfo() : iface{&kVtbl} {}
};

struct Settings {
  bool executable = true;
  bool executableDir = true;
  std::string program = kMtsim;
  int shutdownTimeoutS = 10;
  int startupTimeoutS = 20;  // generous: the host starts under a loaded machine too
  bool ignoreClose = false;
};

bool Ended(pf::ProcessHandle handle) {
  return pf::WaitForProcess(handle, 0) == pf::WaitResult::kSignalled;
}

class SourceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPlugin)) GTEST_SKIP() << "QuillPlugin.so is not built";
    if (!fs::exists(kData / "e2e-tp1.ts") || !fs::exists(kData / "channels.mdb"))
      GTEST_SKIP() << "the end-to-end transponders are not generated (target e2e_data)";
    char pattern[] = "/tmp/qm-srcctl-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "mt");
    fs::create_directories(dir_ / "Sources" / "MyTheatre");
    fs::copy_file(kData / "channels.mdb", dir_ / "mt" / "channels.mdb");
    std::ofstream(dir_ / "Sources" / "MyTheatre" / "frequencies.ini") << "[Frequencies]\r\n";
    setenv("QUILLMARSH_REGISTRY", (dir_ / "quillmarsh.reg").c_str(), 1);
    setenv("QUILLMARSH_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("QUILLMARSH_PREFIX", (dir_ / "prefix").c_str(), 1);
    Configure({});
  }

  void TearDown() override {
    for (pf::ProcessHandle host : hosts_) {
      pf::TerminateProcess(host, 0);
      pf::WaitForProcess(host, 10000);
      pf::CloseProcessHandle(host);
    }
    unsetenv("QUILLMARSH_REGISTRY");
    unsetenv("QUILLMARSH_RUNTIME_DIR");
    unsetenv("QUILLMARSH_PREFIX");
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  void Configure(const Settings& s) {
    std::ostringstream reg;
    reg << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\r\n\"Install path\"=\"" << dir_.string()
        << "\"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sources\\MyTheatre]\r\n";
    if (s.executable) reg << "\"Executable\"=\"" << s.program << "\"\r\n";
    if (s.executableDir) reg << "\"ExecutableDir\"=\"" << (dir_ / "mt").string() << "\"\r\n";
    char timeouts[128];
    std::snprintf(timeouts, sizeof timeouts,
                  "\"ShutdownTimeout\"=dword:%08x\r\n\"StartupTimeout\"=dword:%08x\r\n",
                  s.shutdownTimeoutS, s.startupTimeoutS);
    reg << timeouts << "\"FrequencyMapFile\"=\"frequencies.ini\"\r\n"
        << "\"Log file\"=\"quillplugin.log\"\r\n\"Log level\"=dword:00000002\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\EPG]\r\n"
        << "\"EPGParsingEnabled\"=dword:00000000\r\n";
    // Written under a new name and renamed, so a reader never sees half a file.
    std::ofstream(dir_ / "quillmarsh.reg.new", std::ios::binary) << reg.str();
    fs::rename(dir_ / "quillmarsh.reg.new", dir_ / "quillmarsh.reg");

    std::ofstream(dir_ / "mt" / "mtsim.conf")
        << "plugin=" << kPlugin
        << "\ntuning-delay=20\nchannel=0\nsocket=" << (dir_ / "mtsim.sock").string()
        << "\ntransponder=" << (kData / "e2e-tp1.ts").string()
        << "\nignore-close=" << (s.ignoreClose ? 1 : 0) << "\n";
  }

  // Remembers the attached host for the clean-up and returns its id.
  std::uint32_t Track(const CQMSRVSourceControl& control) {
    const std::uint32_t pid = control.HostProcessId();
    if (pid != 0) {
      if (pf::ProcessHandle handle = pf::OpenProcess(pid)) hosts_.push_back(handle);
    }
    return pid;
  }
  pf::ProcessHandle HandleOf(std::uint32_t pid) {
    for (pf::ProcessHandle h : hosts_)
      if (pf::GetProcessId(h) == pid) return h;
    return nullptr;
  }

  std::string PluginLog() const {
    return ReadFile(dir_ / "Sources" / "MyTheatre" / "quillplugin.log");
  }

  fs::path dir_;
  std::vector<pf::ProcessHandle> hosts_;
  InitInfo info_;
  CapturedLog log_;
};

TEST_F(SourceControlTest, AttachesToARunningHostAndStartsNothing) {
  CQMSRVMTSourceControl first;
  first.Init(&info_.iface);
  EXPECT_EQ(first.InitString(), u"first string");
  EXPECT_EQ(first.RegistryKey(), QM_SOURCE_DEFAULT_REGISTRY_KEY);
  ASSERT_EQ(first.StartSource(1), 1) << log_.Take();
  const std::uint32_t host = Track(first);
  ASSERT_NE(host, 0u);
  std::string lines = log_.Take();
  EXPECT_TRUE(Contains(lines, "No source program is already running. Starting it...")) << lines;
  EXPECT_TRUE(Contains(lines, "MyTheatre process was started")) << lines;
  EXPECT_TRUE(Contains(lines, "Source program was started")) << lines;

  CQMSRVMTSourceControl second;
  second.Init(&info_.iface);
  EXPECT_EQ(second.StartSource(1), 1);
  EXPECT_TRUE(second.IsAttached());
  EXPECT_EQ(second.HostProcessId(), host);
  lines = log_.Take();
  EXPECT_TRUE(Contains(lines, "Info. CQMSRVSourceControl::IsSourceRunning. TRUE")) << lines;
  EXPECT_TRUE(Contains(lines,
                       "Info. CQMSRVSourceControl::StartSource. Source program is already running. "
                       "Attaching to it."))
      << lines;
  EXPECT_FALSE(Contains(lines, "StartSourceProcess")) << "nothing started\n" << lines;
  EXPECT_FALSE(Ended(HandleOf(host)));
  second.Term();
  first.Term();
}

TEST_F(SourceControlTest, StartWithoutAttachStopsThroughTheExitFlagAndStartsAnew) {
  CQMSRVMTSourceControl control;
  control.Init(&info_.iface);
  ASSERT_EQ(control.StartSource(1), 1) << log_.Take();
  const std::uint32_t old = Track(control);
  ASSERT_NE(old, 0u);
  log_.Take();

  ASSERT_EQ(control.StartSource(0), 1) << log_.Take();
  const std::uint32_t fresh = Track(control);
  const std::string lines = log_.Take();
  EXPECT_NE(fresh, 0u) << lines;
  EXPECT_NE(fresh, old) << lines;
  EXPECT_TRUE(Ended(HandleOf(old))) << "the old host has exited";
  EXPECT_FALSE(Ended(HandleOf(fresh)));
  // In order, and without the termination.
  const std::vector<std::string> expected = {
      "Info. CQMSRVSourceControl::StartSource. Source program is already running. Shutting it "
      "down first",
      "Info. CQMSRVSourceControl::StopSourceProgram. Setting Exit program flag",
      "Info. CQMSRVSourceControl::StopSourceProgram. Waiting for source program to exit",
      "Info. CQMSRVSourceControl::StopSourceProgram. Source program has exited",
      "Info. CQMSRVSourceControl::StartSource. Source program is stopped. Starting it again",
      "Info. CQMSRVMTSourceControl::StartSourceProcess. MyTheatre process was started",
      "Info. CQMSRVSourceControl::StartSourceProgram. Waiting for source program to actually start",
      "Info. CQMSRVSourceControl::StartSourceProgram. Source program was started"};
  std::size_t at = 0;
  for (const std::string& line : expected) {
    const std::size_t found = lines.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << lines;
    at = found + line.size();
  }
  EXPECT_FALSE(Contains(lines, "Timeout on waiting")) << lines;
  // The old host closed in order: its plug-in stopped the tuner handler.
  EXPECT_TRUE(Contains(PluginLog(), "Tuner handler is terminated")) << PluginLog();
  EXPECT_EQ(control.StopSource(), 1);
}

TEST_F(SourceControlTest, HostIgnoringTheFlagIsTerminatedAfterShutdownTimeout) {
  Settings s;
  s.ignoreClose = true;
  s.shutdownTimeoutS = 1;
  Configure(s);
  CQMSRVMTSourceControl control;
  control.Init(&info_.iface);
  ASSERT_EQ(control.StartSource(1), 1) << log_.Take();
  const std::uint32_t host = Track(control);
  ASSERT_NE(host, 0u);
  log_.Take();
  EXPECT_EQ(control.StopSource(), 1);
  const std::string lines = log_.Take();
  EXPECT_TRUE(Contains(lines,
                       "CQMSRVSourceControl::StopSourceProgram. Timeout on waiting for source "
                       "program to exit"))
      << lines;
  EXPECT_TRUE(Contains(lines,
                       "Info. CQMSRVSourceControl::StopSourceProgram. Source has been "
                       "terminated"))
      << lines;
  EXPECT_FALSE(Contains(lines, "Source program has exited")) << lines;
  EXPECT_EQ(pf::WaitForProcess(HandleOf(host), 0), pf::WaitResult::kSignalled)
      << "ended when the stop returns";
  EXPECT_FALSE(control.IsAttached());

  // A restart terminates the old host and attaches to the new one, never to the dying old one.
  ASSERT_EQ(control.StartSource(1), 1) << log_.Take();
  const std::uint32_t old = Track(control);
  ASSERT_NE(old, 0u);
  log_.Take();
  ASSERT_EQ(control.StartSource(0), 1) << log_.Take();
  const std::uint32_t fresh = Track(control);
  const std::string restart = log_.Take();
  EXPECT_TRUE(Contains(restart, "Source has been terminated")) << restart;
  EXPECT_NE(fresh, old) << restart;
  EXPECT_TRUE(Ended(HandleOf(old)));
  EXPECT_EQ(control.IsSourceRunning(), 1);
}

TEST_F(SourceControlTest, KilledHostsBlockIsCleanedAndANewHostStarted) {
  CQMSRVMTSourceControl control;
  control.Init(&info_.iface);
  ASSERT_EQ(control.StartSource(1), 1) << log_.Take();
  const std::uint32_t host = Track(control);
  ASSERT_NE(host, 0u);
  ASSERT_TRUE(pf::TerminateProcess(HandleOf(host), 0));
  ASSERT_EQ(pf::WaitForProcess(HandleOf(host), 10000), pf::WaitResult::kSignalled);
  log_.Take();

  EXPECT_EQ(control.IsSourceRunning(), 0);
  EXPECT_FALSE(control.IsAttached());
  std::string lines = log_.Take();
  EXPECT_TRUE(Contains(lines,
                       "CQMSRVSourceControl::IsSourceRunning. Source is not running anymore. "
                       "Cleaning source information variables"))
      << lines;

  ASSERT_EQ(control.StartSource(1), 1) << log_.Take();
  const std::uint32_t fresh = Track(control);
  lines = log_.Take();
  EXPECT_NE(fresh, 0u);
  EXPECT_NE(fresh, host);
  EXPECT_TRUE(Contains(lines, "No source program is already running. Starting it...")) << lines;
}

// Attached to a host that is then killed, with nothing looking in between: the start finds the
// block this instance keeps alive, names a dead process, and must let it go and start a new host
// that the stop then waits for.
TEST_F(SourceControlTest, StartAfterAKilledHostStartsANewHostThatStopWaitsFor) {
  CQMSRVMTSourceControl control;
  control.Init(&info_.iface);
  ASSERT_EQ(control.StartSource(1), 1) << log_.Take();
  const std::uint32_t host = Track(control);
  ASSERT_NE(host, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(host), SIGKILL), 0);
  ASSERT_EQ(pf::WaitForProcess(HandleOf(host), 10000), pf::WaitResult::kSignalled);
  log_.Take();

  ASSERT_EQ(control.StartSource(1), 1) << log_.Take();
  const std::uint32_t fresh = Track(control);
  std::string lines = log_.Take();
  ASSERT_NE(fresh, 0u) << "a start without the new host's process\n" << lines;
  EXPECT_NE(fresh, host) << lines;
  EXPECT_TRUE(control.IsAttached());
  EXPECT_TRUE(Contains(lines, "MyTheatre process was started")) << lines;
  EXPECT_FALSE(Ended(HandleOf(fresh)));

  EXPECT_EQ(control.StopSource(), 1);
  lines = log_.Take();
  EXPECT_TRUE(Ended(HandleOf(fresh))) << "the stop waited for the new host\n" << lines;
  EXPECT_TRUE(Contains(lines,
                       "Info. CQMSRVSourceControl::StopSourceProgram. Source program has "
                       "exited"))
      << lines;
  EXPECT_FALSE(control.IsAttached());
}

// The block is looked for once at time-out 0, and every 100 ms until the time-out otherwise.
TEST_F(SourceControlTest, StartupTimeoutBoundsTheLooksForTheBlock) {
  struct Case {
    int startupTimeoutS;
    std::uint32_t looks;
  } cases[] = {{0, 1}, {1, 11}};
  for (const Case& c : cases) {
    Settings s;
    s.program = kNeverPublishes;  // starts, never publishes a block, ends
    s.startupTimeoutS = c.startupTimeoutS;
    Configure(s);
    CQMSRVMTSourceControl control;
    control.Init(&info_.iface);
    EXPECT_EQ(control.StartSource(1), 0);
    EXPECT_EQ(control.BlockLookups(), c.looks) << "StartupTimeout " << c.startupTimeoutS;
    const std::string lines = log_.Take();
    EXPECT_TRUE(Contains(lines,
                         "CQMSRVSourceControl::StartSourceProgram. Source program has not started "
                         "within timout"))
        << lines;
  }
}

TEST_F(SourceControlTest, MissingRegistryValuesGiveTheirLineAndTheFailure) {
  struct Case {
    bool executable, executableDir;
    const char* line;
  } cases[] = {
      {false, true,
       "CQMSRVMTSourceControl::StartSourceProcess. Unable to get executable name from registry"},
      {true, false,
       "CQMSRVMTSourceControl::StartSourceProcess. Unable to get executable directory from "
       "registry"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.executable = c.executable;
    s.executableDir = c.executableDir;
    Configure(s);
    CQMSRVMTSourceControl control;
    control.Init(&info_.iface);
    EXPECT_EQ(control.StartSource(1), 0);
    const std::string lines = log_.Take();
    const std::size_t specific = lines.find(c.line);
    const std::size_t failed =
        lines.find("CQMSRVSourceControl::StartSourceProgram. Start source program is failed");
    ASSERT_NE(specific, std::string::npos) << lines;
    ASSERT_NE(failed, std::string::npos) << lines;
    EXPECT_LT(specific, failed) << lines;
    EXPECT_FALSE(Contains(lines, "MyTheatre process was started")) << lines;
  }
}

TEST_F(SourceControlTest, StopWithoutAHostOrWithAModuleHandleOfZeroReturnsAtOnce) {
  CQMSRVMTSourceControl detached;
  detached.Init(&info_.iface);
  log_.Take();
  EXPECT_EQ(detached.StopSource(), 1);
  EXPECT_TRUE(log_.Take().empty()) << "a detached instance does nothing";

  // A block whose host has cleared its module handle (the host holds and maps it).
  ChildReport ready;
  std::uint32_t host = 0;
  ASSERT_TRUE(pf::CreateProcess(
      u"",
      pf::Utf8ToUtf16("\"" + kNeverPublishes + "\" hold-section Global\\QuillmarshFile " + "\"" +
                      ready.path() + "\" 0"),
      u"", &host));
  hosts_.push_back(pf::OpenProcess(host));
  ASSERT_TRUE(ready.WaitReady(10000)) << "the stand-in host did not publish its block";
  auto section = pf::NamedSection::Open(QM_PRESENCE_SECTION_NAME);
  ASSERT_NE(section, nullptr);
  auto* block = static_cast<PresenceBlock*>(section->MapView(sizeof(PresenceBlock)));
  ASSERT_NE(block, nullptr);
  block->hostModule = 0;
  block->hostProcessId = host;

  Settings s;
  s.shutdownTimeoutS = 60;  // a wait would show as a time-out of the test
  Configure(s);
  CQMSRVMTSourceControl control;
  control.Init(&info_.iface);
  ASSERT_EQ(control.StartSource(1), 1) << log_.Take();
  EXPECT_EQ(control.StopSource(), 1);
  EXPECT_EQ(block->exitFlag, 1u);
  const std::string lines = log_.Take();
  EXPECT_TRUE(Contains(lines, "Source program has exited")) << lines;
  EXPECT_FALSE(Contains(lines, "Timeout")) << lines;
  EXPECT_EQ(pf::WaitForProcess(hosts_.back(), 0), pf::WaitResult::kTimeout)
      << "nothing was terminated";
}

// A block kept by another holder names a process id that a process without the block now has:
// that process is neither attached to, waited on nor signalled.
TEST_F(SourceControlTest, ProcessThatGotADeadHostsIdIsNotTakenForTheHost) {
  std::uint32_t stranger = 0;
  ASSERT_TRUE(pf::CreateProcess(u"", pf::Utf8ToUtf16("\"" + kNeverPublishes + "\" sleep 60000"),
                                u"", &stranger));
  hosts_.push_back(pf::OpenProcess(stranger));
  auto section = pf::NamedSection::Create(QM_PRESENCE_SECTION_NAME, sizeof(PresenceBlock));
  ASSERT_NE(section, nullptr);
  auto* block = static_cast<PresenceBlock*>(section->MapView(sizeof(PresenceBlock)));
  ASSERT_NE(block, nullptr);
  block->hostModule = 0x400000;
  block->hostProcessId = stranger;

  Settings s;
  s.program = kNeverPublishes;
  s.startupTimeoutS = 0;
  Configure(s);
  CQMSRVMTSourceControl control;
  control.Init(&info_.iface);
  // The block still there counts as the started program's, whose process cannot be opened.
  EXPECT_EQ(control.StartSource(0), 1);
  EXPECT_FALSE(control.IsAttached());
  const std::string lines = log_.Take();
  EXPECT_TRUE(Contains(lines, "CQMSRVSourceControl::StartSource. OpenProcess error (87)")) << lines;
  EXPECT_TRUE(Contains(lines, "CQMSRVSourceControl::StartSourceProgram. OpenProcess error (87)"))
      << lines;
  EXPECT_FALSE(Contains(lines, "Setting Exit program flag")) << lines;
  EXPECT_EQ(block->exitFlag, 0u);
  EXPECT_EQ(control.StopSource(), 1);
  EXPECT_FALSE(Contains(log_.Take(), "Timeout")) << "nothing to wait on";
  EXPECT_EQ(pf::WaitForProcess(hosts_.back(), 0), pf::WaitResult::kTimeout)
      << "the stranger was not terminated";
}

// A block created smaller than the record is still a whole page, as Windows keeps a section:
// it maps, and its zeros name no host, so the source counts as not running.
TEST_F(SourceControlTest, BlockSmallerThanTheRecordNamesNoHost) {
  auto tooSmall = pf::NamedSection::Create(QM_PRESENCE_SECTION_NAME, 4);
  ASSERT_NE(tooSmall, nullptr);
  Settings s;
  s.program = kNeverPublishes;
  s.startupTimeoutS = 0;
  Configure(s);
  CQMSRVMTSourceControl control;
  control.Init(&info_.iface);
  control.StartSource(1);
  const std::string lines = log_.Take();
  EXPECT_FALSE(Contains(lines, "MapViewOfFile returns error")) << lines;
  EXPECT_TRUE(Contains(lines, "CQMSRVSourceControl::StartSource. OpenProcess error (87)")) << lines;
  EXPECT_TRUE(Contains(lines, "Info. CQMSRVSourceControl::IsSourceRunning. FALSE")) << lines;
}

// srcctl as a person or a script runs it; its output (and the host's, which inherits it) goes to
// a file. Returns the exit status.
int RunSrcctl(const std::vector<std::string>& args, const fs::path& output, std::string& text) {
  std::vector<std::string> all = {kSrcctl};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  text = ReadFile(output);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SourceControlTest, SrcctlStartsAttachesReportsAndStops) {
  const fs::path out = dir_ / "srcctl.out";
  std::string text;
  struct Step {
    std::vector<std::string> args;
    int status;
    const char* expected;
  } steps[] = {
      {{"status"}, 1, "srcctl: no source program runs"},
      {{"start"}, 0, "Info. CQMSRVSourceControl::StartSourceProgram. Source program was started"},
      {{"status"}, 0, "srcctl: the source program runs (process "},
      {{"start", "--attach"}, 0, "Source program is already running. Attaching to it."},
      {{"restart"}, 0, "Source program is stopped. Starting it again"},
      {{"stop"}, 0, "Info. CQMSRVSourceControl::StopSourceProgram. Source program has exited"},
      {{"status"}, 1, "Initial OpenFileMapping returns error (2). No source running?"},
      {{"stop"}, 0, "Info. CQMSRVSourceControl::IsSourceRunning. FALSE"},
      {{"--key", "SOFTWARE\\Quillmarsh\\Sources\\Other", "start", "--attach"},
       1,
       "Unable to get executable name from registry"},
  };
  for (const Step& step : steps) {
    std::string command;
    for (const auto& a : step.args) command += a + " ";
    EXPECT_EQ(RunSrcctl(step.args, out, text), step.status) << command << "\n" << text;
    EXPECT_TRUE(Contains(text, step.expected)) << command << "\n" << text;
    // Hosts that a failed step leaves behind are ended at tear-down.
    const std::size_t at = text.rfind("(process ");
    if (at != std::string::npos) {
      const auto pid = static_cast<std::uint32_t>(std::atoi(text.c_str() + at + 9));
      if (pf::ProcessHandle handle = pf::OpenProcess(pid)) hosts_.push_back(handle);
    }
  }
}

TEST_F(SourceControlTest, SrcctlRejectsBadUsage) {
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"bogus"},
                                                       {"start", "--bogus"},
                                                       {"--key"},
                                                       {"--key", "K"},
                                                       {"stop", "now"},
                                                       {"status", "--attach"}};
  const fs::path out = dir_ / "srcctl.out";
  std::string text;
  for (const auto& args : cases) {
    std::string command;
    for (const auto& a : args) command += a + " ";
    EXPECT_EQ(RunSrcctl(args, out, text), 2) << command;
    EXPECT_TRUE(
        Contains(text, "usage: srcctl [--key KEY] start [--attach] | stop | restart | status"))
        << command << "\n"
        << text;
  }
}

// QuillSourceCtrl.so as a bridge service loads it.
TEST(SourceControlLibraryTest, ExportsExactlyTheTwoEntryPointsAndOneInstance) {
  void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto get =
      reinterpret_cast<QMSRV_DLLGetSourceControlFn>(dlsym(library, "QMSRV_DLLGetSourceControl"));
  auto release = reinterpret_cast<QMSRV_DLLReleaseSourceControlFn>(
      dlsym(library, "QMSRV_DLLReleaseSourceControl"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(dlsym(library, "_ZN19CQMSRVSourceControl15IsSourceRunningEv"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN14CQMGELogWriter11GetInstanceEv"), nullptr);

  IQMSRVSourceControl* control = get();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(get(), nullptr) << "one instance at a time";
  InitInfo info;
  EXPECT_EQ(control->lpVtbl->Init(control, &info.iface), 1);
  EXPECT_EQ(control->lpVtbl->StopSource(control), 1) << "detached: nothing to stop";
  EXPECT_EQ(control->lpVtbl->Stop(control), 1);
  EXPECT_EQ(control->lpVtbl->Term(control), 1);
  release(control);
  IQMSRVSourceControl* again = get();
  EXPECT_NE(again, nullptr) << "released instances are forgotten";
  release(nullptr);  // the argument is ignored
  EXPECT_NE(get(), nullptr);
  release(nullptr);
  dlclose(library);

  // Every defined dynamic function symbol (nm from binutils).
  FILE* nm = popen(("nm -D --defined-only '" + kLibrary + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::vector<std::string> functions;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name && (type == "T" || type == "W"))
      functions.push_back(name);
  }
  if (pclose(nm) != 0) GTEST_SKIP() << "nm (binutils) is not available";
  std::sort(functions.begin(), functions.end());
  EXPECT_EQ(functions, (std::vector<std::string>{"QMSRV_DLLGetSourceControl",
                                                 "QMSRV_DLLReleaseSourceControl"}));
}

}  // namespace
