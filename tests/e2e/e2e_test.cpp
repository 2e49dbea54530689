// The whole chain on one machine: mtsim plays the test transponders, QuillPlugin.so converts
// the tuned channel and feeds the scriptable sinks, and channel changes travel the real path
// (sink request, tuner handler, channel changer, "mtsim /SET /CHID" process, host notification).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace qm::e2e {
namespace {

const std::string kScriptSink = E2E_SCRIPT_SINK;
const std::string kThrowingSink = E2E_THROWING_SINK;
const std::string kFileSink = std::string(QM_LIB_DIR) + "/FileSink.so";
// Enough converted stream (about 1.5 s of a test channel) for ffprobe to see every stream.
constexpr std::uintmax_t kEnoughBytes = 150000;
// How long a stream that should be running (or stopped) is watched.
constexpr auto kObservation = std::chrono::milliseconds(1000);

struct ExpectedService {
  const char* name;
  const char* provider;
  const char* audio;  // codec name of the audio stream
};
const ExpectedService kAlpha{"E2E Alpha", "Quill Test", "mp2"};
const ExpectedService kBeta{"E2E Beta", "Quill Test", "ac3"};
const ExpectedService kGamma{"E2E Gamma", "Other Test", "mp2"};

// One program with the service's names, MPEG-2 video and its audio, and no continuity errors.
void ExpectService(const fs::path& file, const ExpectedService& service) {
  SCOPED_TRACE(file.string());
  const Probe probe = ProbeFile(file);
  ASSERT_TRUE(probe.error.empty()) << probe.error;
  EXPECT_EQ(probe.programs, 1);
  EXPECT_EQ(probe.serviceName, service.name);
  EXPECT_EQ(probe.serviceProvider, service.provider);
  const std::set<std::string> codecs(probe.codecs.begin(), probe.codecs.end());
  EXPECT_TRUE(codecs.count("video:mpeg2video")) << ::testing::PrintToString(probe.codecs);
  EXPECT_TRUE(codecs.count(std::string("audio:") + service.audio))
      << ::testing::PrintToString(probe.codecs);
  EXPECT_EQ(ContinuityErrors(file), 0);
}

long long Bytes(const Installation& inst, const std::string& sink) {
  return std::atoll(inst.Control(sink, "bytes").c_str());
}

std::string Switching(int chid) { return "switching to channel " + std::to_string(chid) + " "; }

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = Installation::MissingPieces();
    if (!missing.empty()) GTEST_SKIP() << missing;
    inst_ = std::make_unique<Installation>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // The sink's whole life as the contract orders it, and no call it must never get.
  void ExpectCleanLife(const std::string& sink) {
    const std::string events = inst_->ReadEvents(sink);
    SCOPED_TRACE(sink);
    ExpectInOrder(events, {"Init 0.1.0.0", "Start", "Stop", "Term", "Release"});
    EXPECT_EQ(CountLines(events, "FAULT"), 0) << events;
  }

  std::unique_ptr<Installation> inst_;
};

TEST_F(EndToEnd, MappedFrequencyStreamsToTheSinkUntilShutdown) {
  // The sink lingers in Stop: a packet then would show that streaming outlived the sinks.
  inst_->AddSink({.name = "A",
                  .dll = kScriptSink,
                  .frequency = kFreqAlpha,
                  .controlSocket = true,
                  .stopWaitMs = 300});
  inst_->StartHost();
  ASSERT_TRUE(inst_->WaitForEvent("A", "ChangeChannel 474000000 -> 1")) << inst_->ReadLog();
  ASSERT_TRUE(inst_->host().WaitForLine(Switching(Installation::ChannelId("E2E Alpha"))))
      << inst_->host().seen();
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A"), kEnoughBytes));

  // The host's answers from the frequency map and the channel database.
  std::istringstream list(inst_->Control("A", "list"));
  int count = 0;
  list >> count;
  std::set<int> frequencies;
  for (int f; list >> f;) frequencies.insert(f);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(frequencies, (std::set<int>{kFreqAlpha, kFreqBeta, kFreqGamma}));
  EXPECT_EQ(inst_->Control("A", "name 474000000"), "1 E2E Alpha");
  EXPECT_EQ(inst_->Control("A", "name 498000000"), "0");

  // Shutdown while streaming.
  ASSERT_TRUE(inst_->StopHost()) << inst_->host().seen();
  const std::string events = inst_->ReadEvents("A");
  ExpectCleanLife("A");
  ExpectInOrder(events, {"Init 0.1.0.0 10000 " + inst_->dir().string() + "\\Sinks\\A", "Start",
                         "ChangeChannel 474000000 -> 1", "Stop"});
  ExpectInOrder(events, {"Start", "FirstTS", "Stop"});
  EXPECT_EQ(CountLines(events, "OnChannelChanged"), 0) << "the requesting sink is not told";
  ExpectService(inst_->Output("A"), kAlpha);
}

// The sample file sink reads the same "Frequency" and "OutputFile" values.
TEST_F(EndToEnd, SampleFileSinkWritesThePlayableChannel) {
  if (!fs::exists(kFileSink)) GTEST_SKIP() << "FileSink.so is not built";
  inst_->AddSink({.name = "File", .dll = kFileSink, .frequency = kFreqGamma});
  inst_->StartHost();
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("File"), kEnoughBytes)) << inst_->ReadLog();
  ASSERT_TRUE(inst_->StopHost()) << inst_->host().seen();
  ExpectService(inst_->Output("File"), kGamma);
}

TEST_F(EndToEnd, ChangeNotifiesOtherSinksReleaseStopsAndRetuneStreams) {
  inst_->AddSink({.name = "A", .dll = kScriptSink, .frequency = kFreqAlpha, .controlSocket = true});
  inst_->AddSink({.name = "B", .dll = kScriptSink, .controlSocket = true});
  inst_->StartHost();
  ASSERT_TRUE(inst_->WaitForEvent("A", "ChangeChannel 474000000 -> 1")) << inst_->ReadLog();
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A"), kEnoughBytes));

  // A change to another transponder in the middle of the stream.
  EXPECT_EQ(inst_->Control("A", "change 490000000 " + inst_->Output("A", 1).string()), "1");
  ASSERT_TRUE(inst_->host().WaitForLine(Switching(Installation::ChannelId("E2E Gamma"))))
      << inst_->host().seen();
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A", 1), kEnoughBytes)) << inst_->ReadLog();

  // Frequency 0 releases the tuner: nothing reaches any sink afterwards.
  EXPECT_EQ(inst_->Control("A", "change 0 " + inst_->Output("A", 2).string()), "1");
  const long long before = Bytes(*inst_, "B");
  std::this_thread::sleep_for(kObservation);
  EXPECT_EQ(Bytes(*inst_, "B"), before) << "stream after the tuner was released";

  // Taken again, the tuner streams the new channel.
  EXPECT_EQ(inst_->Control("A", "change 482000000 " + inst_->Output("A", 3).string()), "1");
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A", 3), kEnoughBytes)) << inst_->ReadLog();
  ASSERT_TRUE(inst_->StopHost()) << inst_->host().seen();

  ExpectCleanLife("A");
  ExpectCleanLife("B");
  const std::string a = inst_->ReadEvents("A"), b = inst_->ReadEvents("B");
  EXPECT_EQ(CountLines(a, "OnChannelChanged"), 0) << a;
  ExpectInOrder(b, {"OnChannelChanged 474000000", "OnChannelChanged 490000000",
                    "OnChannelChanged 482000000"});
  EXPECT_EQ(CountLines(b, "OnChannelChanged"), 3) << "nobody hears of a release:\n" << b;
  EXPECT_EQ(CountLines(a, "FirstTS"), 3) << "no segment opened after the release:\n" << a;
  EXPECT_FALSE(fs::exists(inst_->Output("A", 2)));

  ExpectService(inst_->Output("A", 0), kAlpha);
  ExpectService(inst_->Output("A", 1), kGamma);
  ExpectService(inst_->Output("A", 3), kBeta);
}

// The request fails and the host's tuner is not moved. The tuner handler stops what ran before it
// asks for the change, so the running stream ends with the failed request (state Streaming with
// no stream) until the next good request brings one up.
TEST_F(EndToEnd, UnmappedFrequencyFailsAndLeavesTheHostTuned) {
  inst_->AddSink({.name = "A", .dll = kScriptSink, .frequency = kFreqAlpha, .controlSocket = true});
  inst_->StartHost({.logLevel = 1});
  ASSERT_TRUE(inst_->WaitForEvent("A", "ChangeChannel 474000000 -> 1")) << inst_->ReadLog();
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A"), kEnoughBytes / 2));

  EXPECT_EQ(inst_->Control("A", "change 498000000"), "0") << "listed without a channel";
  EXPECT_TRUE(
      inst_->WaitForLog("requested channel frequency (498000000) or MT channel Id (0) is invalid"))
      << inst_->ReadLog();
  EXPECT_EQ(inst_->Control("A", "change 506000000"), "0") << "not in the map";
  EXPECT_TRUE(
      inst_->WaitForLog("requested channel frequency (506000000) or MT channel Id (-1) is invalid"))
      << inst_->ReadLog();
  const long long before = Bytes(*inst_, "A");
  std::this_thread::sleep_for(kObservation);
  EXPECT_EQ(Bytes(*inst_, "A"), before) << "the stream stopped when the request came in";

  // The tuner still serves the next good request.
  EXPECT_EQ(inst_->Control("A", "change 482000000 " + inst_->Output("A", 1).string()), "1");
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A", 1), kEnoughBytes)) << inst_->ReadLog();
  ASSERT_TRUE(inst_->StopHost()) << inst_->host().seen();

  EXPECT_EQ(CountLines(inst_->host().seen(), "switching to channel"), 2) << inst_->host().seen();
  ExpectCleanLife("A");
  ExpectService(inst_->Output("A", 1), kBeta);
}

TEST_F(EndToEnd, SourceControlModeFollowsTheHostAndRefusesSinkRequests) {
  inst_->AddSink({.name = "A", .dll = kScriptSink, .frequency = kFreqBeta, .controlSocket = true});
  inst_->StartHost({.tunerControlType = 2,
                    .initialChannel = Installation::ChannelId("E2E Alpha"),
                    .logLevel = 1});
  ASSERT_TRUE(inst_->WaitForEvent("A", "ChangeChannel 482000000 -> 1")) << inst_->ReadLog();
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A"), kEnoughBytes)) << inst_->ReadLog();

  // The host's own user switches; the stream follows.
  EXPECT_EQ(inst_->Control("A", "segment " + inst_->Output("A", 1).string()), "ok");
  EXPECT_EQ(inst_->SwitchHost(Installation::ChannelId("E2E Gamma")), 0);
  ASSERT_TRUE(inst_->WaitForSize(inst_->Output("A", 1), kEnoughBytes)) << inst_->ReadLog();
  // Each refusal is logged; the first one came with the start-up messages.
  EXPECT_EQ(inst_->Control("A", "change 474000000"), "1");
  EXPECT_TRUE(
      inst_->WaitForLog("Error. CQMTUTunerHandler::OnChannelChange. External channel "
                        "change requests are not supported in source control mode"))
      << inst_->ReadLog();
  ASSERT_TRUE(inst_->StopHost()) << inst_->host().seen();

  const std::string host = inst_->host().seen();
  EXPECT_EQ(CountLines(host, "switching to channel"), 2) << host;
  EXPECT_EQ(CountLines(host, Switching(Installation::ChannelId("E2E Beta"))), 0) << host;
  EXPECT_EQ(CountLines(inst_->ReadEvents("A"), "OnChannelChanged"), 0);
  ExpectCleanLife("A");
  ExpectService(inst_->Output("A", 0), kAlpha);
  ExpectService(inst_->Output("A", 1), kGamma);
}

TEST_F(EndToEnd, BrokenSinksAreSkippedAndTheOthersRun) {
  inst_->AddSink({.name = "Good", .dll = kScriptSink, .frequency = kFreqAlpha});
  inst_->AddSink({.name = "Inactive", .active = false, .dll = kScriptSink});
  inst_->AddSink({.name = "Missing", .dll = ""});
  inst_->AddSink({.name = "Thrower", .dll = kThrowingSink});
  inst_->StartHost({.logLevel = 1});
  ASSERT_TRUE(inst_->WaitForEvent("Good", "FirstTS")) << inst_->ReadLog();
  ASSERT_TRUE(inst_->StopHost()) << inst_->host().seen();

  // The plug-in's messages about the three come in one burst at start-up, of which the log
  // keeps only the last ten; what each sink library saw tells the story instead.
  ExpectCleanLife("Good");
  const std::string markers = ReadText(inst_->Markers());
  EXPECT_NE(markers.find("Good/E2EScriptSink.so loaded"), std::string::npos) << markers;
  EXPECT_EQ(markers.find("Inactive/"), std::string::npos) << "inactive sink loaded:\n" << markers;
  EXPECT_FALSE(fs::exists(inst_->Events("Inactive")));
  ExpectInOrder(markers,
                {"Thrower/E2EThrowingSink.so loaded", "Thrower/E2EThrowingSink.so get throws",
                 "Thrower/E2EThrowingSink.so release null"});
  EXPECT_EQ(CountLines(markers, "Thrower/"), 3) << markers;
}

}  // namespace
}  // namespace qm::e2e
