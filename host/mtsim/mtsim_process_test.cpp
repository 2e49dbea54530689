// mtsim as a program: plug-in loading, channel commands from a second process, closing in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

const std::string kMtsim = std::string(QM_BIN_DIR) + "/mtsim";
const std::string kRecorder = std::string(QM_LIB_DIR) + "/mtsim_recorder_plugin.so";

// mtsim's standard output, line by line.
class Child : public qm::test_support::ChildProcess {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : ChildProcess(args, env, Streams::kStdoutOnly) {}
};

int RunAndCapture(const std::string& cmd, std::string& output) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[1024];
  std::size_t n;
  output.clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int rc = pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::map<std::string, long> ReadReport(const fs::path& path) {
  std::map<std::string, long> r;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) r[line.substr(0, eq)] = std::atol(line.c_str() + eq + 1);
  }
  return r;
}

class MtsimProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "ffmpeg not installed (scripts/install-deps installs it)";
    dir_ = fs::temp_directory_path() / ("mtsim_process_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (const char* codec : {"mp2", "ac3"}) {
      const std::string out = (dir_ / (std::string(codec) + ".ts")).string();
      const std::string cmd =
          "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -f "
          "lavfi "
          "-i sine=sample_rate=48000 -t 2 -c:v mpeg2video -c:a " +
          std::string(codec) + " -f mpegts " + out;
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      transponders_.push_back(out);
    }
    socket_ = (dir_ / "mtsim.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::vector<std::string> transponders_;
  std::string socket_;
};

TEST_F(MtsimProcess, SwitchFromSecondProcessThenPluginClosesHost) {
  const fs::path report = dir_ / "report.txt";
  // The default tuning delay: the first switch is still pending while the test starts the
  // second process, so the test waits for the host to report it complete.
  std::vector<std::string> args = {kMtsim,     "--fast",  "--tuning-delay", "300",
                                   "--plugin", kRecorder, "--socket",       socket_};
  args.insert(args.end(), transponders_.begin(), transponders_.end());
  Child host(args, {"MTSIM_RECORDER_REPORT=" + report.string(), "MTSIM_RECORDER_CLOSE_AFTER=2"});
  ASSERT_TRUE(host.WaitForLine("loaded plug-in \"Recorder\"")) << host.seen();
  ASSERT_TRUE(host.WaitForLine("plug-in reports start")) << host.seen();
  ASSERT_TRUE(host.WaitForLine("switching to channel 1")) << host.seen();
  // A second switch that came before this one completed would cancel it, and the recorder,
  // which closes the host after two completed switches, would wait for ever.
  ASSERT_TRUE(host.WaitForLine("channel 1 tuned")) << host.seen();

  std::string out;
  EXPECT_EQ(RunAndCapture(kMtsim + " /SET /CHID 99 --socket " + socket_, out), 1);
  EXPECT_NE(out.find("unknown channel id 99"), std::string::npos) << out;
  EXPECT_EQ(RunAndCapture(kMtsim + " /SET /CHID 2 --socket " + socket_, out), 0) << out;
  ASSERT_TRUE(host.WaitForLine("switching to channel 2")) << host.seen();

  // The recorder asks the host to close after the second switch.
  ASSERT_TRUE(host.WaitForLine("close command received")) << host.seen();
  ASSERT_TRUE(host.WaitForLine("mtsim: closed")) << host.seen();
  EXPECT_EQ(host.Wait(), 0);

  auto r = ReadReport(report);
  EXPECT_EQ(r["notifications"], 2);
  EXPECT_GT(r["raw_buffers"], 10);
  EXPECT_EQ(r["raw_bad"], 0);
  EXPECT_GT(r["ps_bytes"], 0);
  EXPECT_EQ(r["eit_bad"], 0);
  EXPECT_FALSE(fs::exists(socket_)) << "socket removed at close";
}

TEST_F(MtsimProcess, SigtermClosesInOrder) {
  const fs::path report = dir_ / "report.txt";
  std::vector<std::string> args = {kMtsim,     "--plugin", kRecorder,
                                   "--socket", socket_,    transponders_[0]};
  Child host(args, {"MTSIM_RECORDER_REPORT=" + report.string()});
  ASSERT_TRUE(host.WaitForLine("switching to channel 1")) << host.seen();
  kill(host.pid(), SIGTERM);
  ASSERT_TRUE(host.WaitForLine("mtsim: closed")) << host.seen();
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_TRUE(fs::exists(report)) << "DVBPLGClose ran";
}

// Started with no command line (as the source control starts MyTheatre) the host reads
// mtsim.conf in its current folder.
TEST_F(MtsimProcess, NoArgumentsReadsMtsimConfInItsFolder) {
  const fs::path report = dir_ / "report.txt";
  std::ofstream(dir_ / "mtsim.conf") << "# test host\nplugin=" << kRecorder
                                     << "\nfast=1\ntuning-delay=20\nchannel=1\nsocket=" << socket_
                                     << "\ntransponder=" << transponders_[0] << "\n";
  std::string out;
  EXPECT_EQ(RunAndCapture("cd '" + dir_.string() + "' && MTSIM_RECORDER_REPORT='" +
                              report.string() + "' MTSIM_RECORDER_CLOSE_AFTER=1 " + kMtsim,
                          out),
            0)
      << out;
  EXPECT_NE(out.find("loaded plug-in \"Recorder\""), std::string::npos) << out;
  EXPECT_NE(out.find("switching to channel 1"), std::string::npos) << out;
  EXPECT_NE(out.find("mtsim: closed"), std::string::npos) << out;
  EXPECT_EQ(ReadReport(report)["notifications"], 1);

  fs::remove(dir_ / "mtsim.conf");
  EXPECT_EQ(RunAndCapture("cd '" + dir_.string() + "' && " + kMtsim, out), 2);
  EXPECT_NE(out.find("mtsim.conf"), std::string::npos) << out;
}

// A host that ignores the plug-in's close command (a hung MyTheatre) still ends on a signal.
TEST_F(MtsimProcess, IgnoreCloseKeepsRunningUntilSignalled) {
  std::vector<std::string> args = {kMtsim,           "--fast",        "--tuning-delay", "20",
                                   "--ignore-close", "--plugin",      kRecorder,        "--socket",
                                   socket_,          transponders_[0]};
  Child host(args, {"MTSIM_RECORDER_CLOSE_AFTER=1"});
  ASSERT_TRUE(host.WaitForLine("close command ignored")) << host.seen();
  kill(host.pid(), SIGTERM);
  ASSERT_TRUE(host.WaitForLine("mtsim: closed")) << host.seen();
  EXPECT_EQ(host.Wait(), 0);
}

TEST_F(MtsimProcess, ClearErrorsOnBadInput) {
  std::string out;
  EXPECT_NE(RunAndCapture(kMtsim + " /SET /CHID 3 --socket " + socket_, out), 0);
  EXPECT_NE(out.find("no running mtsim"), std::string::npos) << out;

  EXPECT_EQ(
      RunAndCapture(kMtsim + " --socket " + socket_ + " " + (dir_ / "missing.ts").string(), out),
      2);
  EXPECT_NE(out.find("missing.ts"), std::string::npos) << out;

  std::ofstream(dir_ / "text.ts") << "not a transport stream\n";
  EXPECT_EQ(RunAndCapture(kMtsim + " --socket " + socket_ + " " + (dir_ / "text.ts").string(), out),
            2);
  EXPECT_NE(out.find("no transport stream packets"), std::string::npos) << out;

  EXPECT_EQ(
      RunAndCapture(
          kMtsim + " --plugin /nonexistent.so --socket " + socket_ + " " + transponders_[0], out),
      2);
  EXPECT_NE(out.find("cannot load plug-in"), std::string::npos) << out;
}

// Numbers on the command line and in a config file are whole numbers or a clear error, never a
// silent 0.
TEST_F(MtsimProcess, NumericOptionsRejectWhatIsNotANumber) {
  std::ofstream(dir_ / "bad.conf") << "transponder=" << transponders_[0] << "\nchannel=two\n";
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"--channel abc", "--channel needs a number from 0 to 2147483647, not 'abc'"},
      {"--channel 1x", "--channel needs a number"},
      {"--channel -1", "--channel needs a number"},
      {"--tuning-delay fast", "--tuning-delay needs a number"},
      {"--codepage 0x6f6f", "--codepage needs a number from 0 to 65535, not '0x6f6f'"},
      {"--codepage 99999", "--codepage needs a number from 0 to 65535"},
      {"--channel ''", "--channel needs a number"},
      {"--config " + (dir_ / "bad.conf").string(), "bad.conf:2: channel needs a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    // Bounded: a host that took the text for 0 would start and run.
    EXPECT_EQ(RunAndCapture("timeout 20 " + kMtsim + " --socket " + socket_ + " " + c.args + " " +
                                transponders_[0],
                            out),
              2);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  std::string out;
  EXPECT_EQ(RunAndCapture(kMtsim + " /SET /CHID two --socket " + socket_, out), 2);
  EXPECT_NE(out.find("/CHID needs a number"), std::string::npos) << out;
}

TEST_F(MtsimProcess, ScanWritesChannelsMdb) {
  if (std::system("mdb-export --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "mdb-export (Debian mdbtools) not installed";
  const std::string mdb = (dir_ / "channels.mdb").string();
  std::string out;
  ASSERT_EQ(
      RunAndCapture(kMtsim + " scan --out " + mdb + " " + transponders_[0] + " " + transponders_[1],
                    out),
      0)
      << out;
  EXPECT_NE(out.find("2 channels on 2 transponders"), std::string::npos) << out;
  ASSERT_EQ(RunAndCapture("mdb-export " + mdb + " Channels", out), 0) << out;
  // Header plus one row per service, numbered as the running host numbers them.
  EXPECT_NE(out.find("CHID"), std::string::npos) << out;
  EXPECT_NE(out.find("\n1,"), std::string::npos) << out;
  EXPECT_NE(out.find("\n2,"), std::string::npos) << out;
  ASSERT_EQ(RunAndCapture("mdb-export " + mdb + " Favorites", out), 0) << out;
  EXPECT_NE(out.find("\"TV\""), std::string::npos) << out;
}

}  // namespace
