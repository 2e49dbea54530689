// Faults while the whole chain runs: files that the plug-in reads while it runs (registry file,
// frequency map, channel database) go bad under it, sinks break their contract in OnTSData, and
// the host is killed mid-stream and started again by srcctl. Each case checks that the fault is
// named on the host's standard error and in the plug-in's log, that the chain goes on where it
// can (the next request or stream works once the fault is gone), and that nothing already
// written (stream, listing, log) is damaged.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/support/await.h"

namespace qm::e2e {
namespace {

using qm::test_support::Await;
using namespace std::chrono_literals;

const std::string kScriptSink = E2E_SCRIPT_SINK;
const std::string kSrcctl = std::string(QM_BIN_DIR) + "/srcctl";
const fs::path kData = E2E_DATA_DIR;
// About a second of a test channel's converted stream.
constexpr std::uintmax_t kSomeBytes = 100000;

long long Bytes(const Installation& inst, const std::string& sink) {
  return std::atoll(inst.Control(sink, "bytes").c_str());
}

// The sink's stream goes on: it receives more than `more` bytes beyond what it had.
bool StreamGoesOn(const Installation& inst, const std::string& sink, long long more = 50000) {
  const long long before = Bytes(inst, sink);
  return Await([&] { return Bytes(inst, sink) > before + more; }, 20s);
}

// Replaces a file's content the way an editor saves: a new file renamed over the old one.
void Rewrite(const fs::path& file, const std::string& text) {
  const fs::path temporary = file.string() + ".new";
  std::ofstream(temporary, std::ios::binary) << text;
  fs::rename(temporary, file);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = Installation::MissingPieces();
    if (!missing.empty()) GTEST_SKIP() << missing;
    inst_ = std::make_unique<Installation>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Waits until the host's standard error or output holds text.
  bool HostSays(const std::string& text, int timeoutMs = 15000) {
    return Find(inst_->host().seen(), text) != std::string::npos ||
           inst_->host().WaitForLine(text, timeoutMs);
  }

  std::unique_ptr<Installation> inst_;
};

// The registry file is rewritten with a malformed "FrequencyMapFile" line while a sink streams:
// the stream goes on untouched (nothing reads the registry on the stream's path); the next
// request that reads it names the file and line on standard error and in the log and finds no
// frequency map; once the file is mended, requests work again.
TEST_F(Faults, RegistryRewrittenWithABadValueWhileTheSinkStreams) {
  inst_->AddSink({.name = "A", .dll = kScriptSink, .frequency = kFreqAlpha, .controlSocket = true});
  inst_->StartHost({.logLevel = 1});
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A"), kSomeBytes)) << inst_->ReadLog();
  EXPECT_EQ(inst_->Control("A", "list").substr(0, 1), "3");

  const std::string good = ReadText(inst_->RegistryFile());
  Rewrite(inst_->RegistryFile(), Replaced(good, "\"FrequencyMapFile\"=\"frequencies.ini\"",
                                          "\"FrequencyMapFile\"=frequencies.ini"));
  EXPECT_TRUE(StreamGoesOn(*inst_, "A"));
  EXPECT_EQ(inst_->Control("A", "list"), "0") << "no frequency map without its registry value";
  const std::string problem = "registry file " + inst_->RegistryFile().string() + " line ";
  EXPECT_TRUE(HostSays("quillmarsh: " + problem)) << inst_->host().seen();
  EXPECT_TRUE(inst_->WaitForLog("Error. QuillPlugin::ReadRegistry. " + problem))
      << inst_->ReadLog();
  EXPECT_TRUE(StreamGoesOn(*inst_, "A"));

  Rewrite(inst_->RegistryFile(), good);
  EXPECT_EQ(inst_->Control("A", "list").substr(0, 1), "3");
  EXPECT_EQ(inst_->Control("A", "change 490000000 " + inst_->Output("A", 1).string()), "1");
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A", 1), kSomeBytes)) << inst_->ReadLog();
  ASSERT_TRUE(inst_->StopHost()) << inst_->host().seen();
  EXPECT_EQ(ContinuityErrors(inst_->Output("A", 0)), 0);
  EXPECT_EQ(ContinuityErrors(inst_->Output("A", 1)), 0);
}

// The frequency map file is deleted between two requests: the frequency list names the missing
// file (standard error and log) and is empty, channel changes still use the map read at start,
// and the list is back as soon as the file is. The plug-in never writes the map.
TEST_F(Faults, FrequencyMapDeletedBetweenTwoRequests) {
  inst_->AddSink({.name = "A", .dll = kScriptSink, .frequency = kFreqAlpha, .controlSocket = true});
  inst_->StartHost({.logLevel = 1});
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A"), kSomeBytes)) << inst_->ReadLog();
  EXPECT_EQ(inst_->Control("A", "list").substr(0, 1), "3");

  const std::string map = ReadText(inst_->FrequencyMap());
  fs::remove(inst_->FrequencyMap());
  EXPECT_EQ(inst_->Control("A", "list"), "0");
  const std::string problem =
      "Frequency map file " + inst_->FrequencyMap().string() + " cannot be read";
  EXPECT_TRUE(HostSays("quillmarsh: " + problem)) << inst_->host().seen();
  EXPECT_TRUE(inst_->WaitForLog("Error. ChannelMapModel::ReadFreqMap. " + problem))
      << inst_->ReadLog();
  EXPECT_EQ(inst_->Control("A", "change 490000000 " + inst_->Output("A", 1).string()), "1");
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A", 1), kSomeBytes)) << inst_->ReadLog();

  Rewrite(inst_->FrequencyMap(), map);
  EXPECT_EQ(inst_->Control("A", "list").substr(0, 1), "3");
  ASSERT_TRUE(inst_->StopHost()) << inst_->host().seen();
  EXPECT_EQ(ReadText(inst_->FrequencyMap()), map);
  EXPECT_EQ(ContinuityErrors(inst_->Output("A", 1)), 0);
}

// channels.mdb is replaced by garbage between two guide-scan passes: the pass that meets it
// names the file (standard error and log) and writes no listing, the listing of the pass before
// stays byte for byte, and once the file is back a later pass writes the listing again.
TEST_F(Faults, ChannelDatabaseReplacedByGarbageBetweenTwoScans) {
  const fs::path channels = inst_->dir() / "mt";
  fs::create_directories(channels);
  fs::copy_file(kData / "channels.mdb", channels / "channels.mdb");
  const std::string database = ReadText(channels / "channels.mdb");
  HostSettings s;
  s.epgEnabled = true;
  s.epgStartS = 1;
  s.epgNoDataS = 5;
  s.epgParsingS = 30;
  s.epgRescanS = 1;
  s.scanList = {kFreqAlpha};
  s.channelDir = channels.string();
  s.logLevel = 1;
  inst_->StartHost(s);
  const fs::path listing = inst_->Listings() / (std::to_string(kFreqAlpha) + ".xml");
  ASSERT_TRUE(Await([&] { return fs::exists(listing); }, 120s)) << inst_->ReadLog();
  const std::string written = ReadText(listing);
  const auto writtenAt = fs::last_write_time(listing);

  Rewrite(channels / "channels.mdb", std::string(64 * 1024, '\x5a'));
  const std::string problem =
      "Cannot read the channel database " + (channels / "channels.mdb").string();
  ASSERT_TRUE(inst_->WaitForLog("Error. CMTEPGProcessor::CMTEPGProcessor. " + problem, 120000))
      << inst_->ReadLog();
  EXPECT_TRUE(HostSays("quillmarsh: " + problem)) << inst_->host().seen();
  // Passes go on meanwhile, and none of them touches the listing.
  const std::size_t passes = static_cast<std::size_t>(
      CountLines(inst_->ReadLog(), "Error. CMTEPGProcessor::CMTEPGProcessor. " + problem));
  EXPECT_TRUE(Await(
      [&] {
        return static_cast<std::size_t>(CountLines(
                   inst_->ReadLog(), "Error. CMTEPGProcessor::CMTEPGProcessor. " + problem)) >
               passes;
      },
      120s))
      << inst_->ReadLog();
  EXPECT_EQ(ReadText(listing), written);
  EXPECT_EQ(fs::last_write_time(listing), writtenAt);

  Rewrite(channels / "channels.mdb", database);
  EXPECT_TRUE(Await([&] { return fs::last_write_time(listing) != writtenAt; }, 120s))
      << "no listing after the database came back\n"
      << inst_->ReadLog();
  EXPECT_TRUE(inst_->StopHost()) << inst_->host().seen();
  EXPECT_EQ(ReadText(channels / "channels.mdb"), database) << "the plug-in wrote the database";
}

// A sink whose OnTSData throws: the host survives, the sink is cut off from the stream (said on
// standard error and in the log), the other sink's stream goes on, and later requests stream.
TEST_F(Faults, SinkWhoseOnTSDataThrows) {
  inst_->AddSink({.name = "Broken",
                  .dll = kScriptSink,
                  .frequency = kFreqAlpha,
                  .controlSocket = true,
                  .throwAfterBytes = 50000});
  inst_->AddSink({.name = "B", .dll = kScriptSink, .controlSocket = true});
  inst_->StartHost({.logLevel = 1});
  ASSERT_TRUE(inst_->WaitForEvent("Broken", "Throw")) << inst_->ReadLog();
  const std::string problem =
      "Sink Broken threw an exception from OnTSData; it gets no more stream until it is "
      "started again";
  EXPECT_TRUE(HostSays("quillmarsh: " + problem)) << inst_->host().seen();
  EXPECT_TRUE(inst_->WaitForLog("Error. CQMSRVSink::DeliverTS. " + problem)) << inst_->ReadLog();
  EXPECT_TRUE(StreamGoesOn(*inst_, "B"));

  EXPECT_EQ(inst_->Control("B", "change 490000000 " + inst_->Output("B", 1).string()), "1");
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("B", 1), kSomeBytes)) << inst_->ReadLog();
  ASSERT_TRUE(inst_->StopHost()) << inst_->host().seen();
  EXPECT_EQ(CountLines(inst_->ReadEvents("Broken"), "Throw"), 1)
      << "OnTSData called again after it threw";
  ExpectInOrder(inst_->ReadEvents("Broken"), {"Start", "Throw", "Stop", "Term", "Release"});
  EXPECT_EQ(ContinuityErrors(inst_->Output("B", 1)), 0);
}

// A sink whose OnTSData holds the host's delivery thread for seconds: it is said (standard error
// and log) with how long it held; afterwards both sinks receive the stream again, and a channel
// change works.
TEST_F(Faults, SinkWhoseOnTSDataBlocksForSeconds) {
  inst_->AddSink({.name = "Slow",
                  .dll = kScriptSink,
                  .frequency = kFreqAlpha,
                  .controlSocket = true,
                  .blockAfterBytes = 50000,
                  .blockMs = 3000});
  inst_->AddSink({.name = "B", .dll = kScriptSink, .controlSocket = true});
  inst_->StartHost({.logLevel = 1});
  ASSERT_TRUE(inst_->WaitForEvent("Slow", "Unblock")) << inst_->ReadLog();
  const std::string problem = "Sink Slow held OnTSData for ";
  EXPECT_TRUE(HostSays("quillmarsh: " + problem)) << inst_->host().seen();
  EXPECT_TRUE(inst_->WaitForLog("Warning. CQMSRVSink::DeliverTS. " + problem)) << inst_->ReadLog();
  EXPECT_TRUE(StreamGoesOn(*inst_, "Slow"));
  EXPECT_TRUE(StreamGoesOn(*inst_, "B"));

  EXPECT_EQ(inst_->Control("B", "change 490000000 " + inst_->Output("B", 1).string()), "1");
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("B", 1), kSomeBytes)) << inst_->ReadLog();
  ASSERT_TRUE(inst_->StopHost()) << inst_->host().seen();
  ExpectInOrder(inst_->ReadEvents("Slow"), {"Start", "Block", "Unblock", "Stop", "Term"});
  EXPECT_EQ(CountLines(inst_->ReadEvents("Slow"), "FAULT"), 0) << inst_->ReadEvents("Slow");
  EXPECT_EQ(ContinuityErrors(inst_->Output("B", 1)), 0);
}

// The host is killed (SIGKILL) mid-stream and started again with "srcctl start": the new host
// streams to the sink again, the stream written before the kill stays readable, and the log goes
// on after what the first host wrote.
TEST_F(Faults, HostKilledMidStreamAndStartedAgainBySrcctl) {
  const fs::path folder = inst_->dir() / "mt";
  fs::create_directories(folder);
  fs::copy_file(kData / "channels.mdb", folder / "channels.mdb");
  // What srcctl's host reads from its folder: the same host as the installation starts.
  std::ofstream(folder / "mtsim.conf")
      << "plugin=" << QM_LIB_DIR << "/QuillPlugin.so\ntuning-delay=300\nchannel=0\nsocket="
      << (inst_->dir() / "mtsim.sock").string()
      << "\ntransponder=" << (kData / "e2e-tp1.ts").string()
      << "\ntransponder=" << (kData / "e2e-tp2.ts").string() << "\n";
  inst_->AddSink({.name = "A", .dll = kScriptSink, .frequency = kFreqAlpha, .controlSocket = true});
  inst_->StartHost({.logLevel = 1, .channelDir = folder.string()});
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A"), kSomeBytes)) << inst_->ReadLog();

  EXPECT_EQ(inst_->host().Stop(SIGKILL), 128 + SIGKILL);
  const std::string logBefore = inst_->ReadLog();
  const fs::path first = inst_->dir() / "before-kill.ts";
  fs::rename(inst_->Output("A"), first);
  const std::string streamBefore = ReadText(first);

  std::vector<std::string> env = inst_->Environment();
  env.push_back("QUILLMARSH_DEBUG_OUTPUT=0");
  Child start({kSrcctl, "start"}, env);
  const int started = start.Wait();
  // Whatever happens below, the host that srcctl started is stopped at the end.
  struct Stopper {
    const std::vector<std::string>& env;
    ~Stopper() { Child({kSrcctl, "stop"}, env).Wait(); }
  } stopper{env};
  ASSERT_EQ(started, 0) << start.seen();
  // The killed host's presence block went with its last handle: srcctl finds no host and says so.
  ExpectInOrder(start.seen(), {"No source program is already running. Starting it...",
                               "MyTheatre process was started"});
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A"), kSomeBytes)) << inst_->ReadLog();

  const std::string log = inst_->ReadLog();
  EXPECT_EQ(log.substr(0, logBefore.size()), logBefore) << "the first host's log lines changed";
  EXPECT_NE(log.find("Logging is started", logBefore.size()), std::string::npos) << log;
  EXPECT_EQ(ReadText(first), streamBefore);
  const Probe probe = ProbeFile(first);
  EXPECT_TRUE(probe.error.empty()) << probe.error;
  EXPECT_EQ(probe.programs, 1);
  EXPECT_EQ(Child({kSrcctl, "stop"}, env).Wait(), 0);
  ExpectInOrder(inst_->ReadEvents("A"), {"Start", "Start", "Stop", "Term", "Release"});
}

}  // namespace
}  // namespace qm::e2e
