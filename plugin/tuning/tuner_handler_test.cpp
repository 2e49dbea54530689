/*
 * Drives a real tuner handler through its states using a scripted source, settings and converter,
 * and checks the result by state, call counters and exact log lines. A request goes from the
 * handler to the fake source, whose acknowledgement comes back on another thread, and ends in the
 * fake converter being started. Settings and source results have to be set before Init where Init
 * itself acts on them, as with the control mode and the guide timer. Since work runs on timer and
 * delivery threads, the tests join or await it before they check its effects.
 */
#include "plugin/tuning/tuner_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/process/environment.h"
#include "plugin/tuning/stream_handler.h"
#include "plugin/tuning/tuning_test_support.h"
#include "tests/support/await.h"
#include "tests/support/registry_fixture.h"

namespace {

using qm::test_support::Await;
using namespace qm::tuning_test;
namespace fs = std::filesystem;
using TH = CQMTUTunerHandler;
using SH = CQMTSStreamHandler;

const std::u16string kRefusedInSourceControl =
    u"Error. CQMTUTunerHandler::OnChannelChange. External channel change requests are not "
    u"supported in source control mode";
// SwitchToIdleState logs a different line for each state it leaves, so this text and the next one
// tell a test whether streaming or the guide scan was stopped.
const std::u16string kIdleStreamingStopped =
    u"Info. CQMTUTunerHandler::SwitchToIdleState. Switched to idle state. Streaming is stopped.";
const std::u16string kIdleEPGStopped =
    u"Info. CQMTUTunerHandler::SwitchToIdleState. Switched to idle state. EPG parsing is "
    u"stopped.";
const std::u16string kCannotParse =
    u"Error. CQMTUTunerHandler::SwitchToEPGParsingState. Cannot change from Streaming to EPG "
    u"parsing state";

// The guard interval is set along with the frequency so that a test can check that the whole
// record reaches the converter, not just the frequency.
TuningParams Tuning(int32_t frequency) {
  TuningParams t = QMDefaultTuningParams();
  t.frequency = frequency;
  t.guardInterval = 2;
  return t;
}

class TunerHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private runtime folder for the presence block and a registry without sinks.
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    registry_.Write("");
    qm::platform::SetEnvironmentVariable("QUILLMARSH_RUNTIME_DIR", (dir_ / "run").string());
    // Both limits are far above what a passing run needs, so a slow machine does not turn a wait
    // into a failure. Tests that want a wait to expire lower them before Init.
    settings_.chChangeTimeout = 10000;
    settings_.waitForSignalTimeout = 10000;
    // Accepted changes are acknowledged from another thread and stream information is there at
    // once, so by default a request runs through to Streaming. Tests of failures switch these off.
    source_.ackOnChange = true;
    source_.streamInfoResult = 1;
    counters_.deliverWhileStarted = true;
    DrainLog();
  }
  void TearDown() override {
    // Tests that call Term themselves leave the handler Inactive and are skipped here.
    if (handler_.GetState() != TH::State::kInactive) handler_.Term();
    // Acknowledgement threads may outlive the request that caused them. Joining them before the
    // log is drained keeps their lines out of the next test.
    source_.JoinAcks();
    DrainLog();
    qm::platform::UnsetEnvironmentVariable("QUILLMARSH_RUNTIME_DIR");
  }
  // The handler owns the converter and deletes it, so tests look at the counters, never at the
  // converter itself.
  void Init() { handler_.Init(&source_, new FakeConverter(&counters_), &settings_); }
  int32_t Request(int32_t frequency) {
    const TuningParams t = Tuning(frequency);
    return handler_.OnChannelChange(&t);
  }

  // Members are destroyed in reverse order: the handler goes first, while the source, settings and
  // counters that it and its converter point to still exist. dir_ is initialised from registry_
  // and must follow it.
  qm::test_support::RegistryFixture registry_{"qm_tuning"};
  const fs::path dir_ = registry_.Dir();
  FakeSource source_;
  FakeSettings settings_;
  FakeConverter::Counters counters_;
  TH handler_;
};

TEST_F(TunerHandlerTest, RequestChangesChannelAndReturnsOnceStreaming) {
  Init();
  EXPECT_EQ(handler_.GetState(), TH::State::kIdle);
  EXPECT_EQ(source_.GetCMDFilterCount(), 1);  // the channel changer's acknowledgement filter
  EXPECT_EQ(Request(506000000), 1);
  EXPECT_EQ(handler_.GetState(), TH::State::kStreaming);
  EXPECT_EQ(handler_.GetStreamHandler()->GetState(), SH::kStateStreaming);
  EXPECT_EQ(source_.lastRequest.frequency, 506000000);
  EXPECT_EQ(counters_.startTuning.frequency, 506000000);
  EXPECT_EQ(counters_.startTuning.guardInterval, 2);

  // A new channel while streaming: the old stream stops first, then the new one starts.
  EXPECT_EQ(Request(698000000), 1);
  EXPECT_EQ(counters_.stops.load(), 1);
  EXPECT_EQ(counters_.starts.load(), 2);
  EXPECT_EQ(counters_.startTuning.frequency, 698000000);
  EXPECT_EQ(handler_.GetStreamHandler()->GetState(), SH::kStateStreaming);
}

TEST_F(TunerHandlerTest, FailedChangeLeavesStreamingAndReleaseReturnsToIdle) {
  Init();
  source_.changeResult = 0;
  // A refused change is not acknowledged and returns 0, yet the handler stays in Streaming: that
  // state means the tuner is taken, not that data flows. The converter is never started.
  EXPECT_EQ(Request(506000000), 0);
  EXPECT_EQ(handler_.GetState(), TH::State::kStreaming);
  EXPECT_EQ(counters_.starts.load(), 0);
  DrainLog();
  EXPECT_EQ(Request(0), 1);
  EXPECT_EQ(handler_.GetState(), TH::State::kIdle);
  EXPECT_EQ(CountLines(DrainLog(), kIdleStreamingStopped), 1);
  EXPECT_EQ(source_.changeCalls.load(), 1);  // frequency 0 never reaches the channel changer
}

TEST_F(TunerHandlerTest, StreamThatNeverArrivesIsNotReported) {
  source_.streamInfoResult = 0;
  // Ends the wait for the stream soon. The request still returns 1, because its result reports the
  // channel change and not the arrival of a stream.
  settings_.waitForSignalTimeout = 60;
  Init();
  EXPECT_EQ(Request(506000000), 1);
  EXPECT_EQ(handler_.GetStreamHandler()->GetState(), SH::kStateWaitingLock);
}

TEST_F(TunerHandlerTest, StartTimerIsArmedOnlyWhenGuideParsingIsEnabled) {
  Init();
  EXPECT_EQ(handler_.GetEPGStartTimer(), 0u);
  EXPECT_EQ(Request(0), 1);
  EXPECT_EQ(handler_.GetEPGStartTimer(), 0u);
  EXPECT_EQ(handler_.GetState(), TH::State::kIdle);
}

// Each release postpones the scan: the pending timer is replaced by a new one.
TEST_F(TunerHandlerTest, ReleaseWhileIdleRearmsTheStartTimer) {
  // The start timeout keeps its default of 750000, so the timer stays pending for the whole test
  // and its id changes only through the requests.
  settings_.epgParsingEnabled = 1;
  Init();
  const uint32_t first = handler_.GetEPGStartTimer();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(Request(0), 1);
  const uint32_t second = handler_.GetEPGStartTimer();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(Request(506000000), 1);  // leaving Idle cancels it
  EXPECT_EQ(handler_.GetEPGStartTimer(), 0u);
}

TEST_F(TunerHandlerTest, StartTimerEntersGuideParsingAndARequestLeavesIt) {
  settings_.epgParsingEnabled = 1;
  settings_.epgStartParsingTimeout = 5;
  Init();
  // The callback clears its timer last, after the switch: await that, not the state, which
  // changes while the timer still reads as pending.
  ASSERT_TRUE(Await([&] { return handler_.GetEPGStartTimer() == 0; }));
  EXPECT_EQ(handler_.GetState(), TH::State::kEPGParsing);
  DrainLog();
  EXPECT_EQ(Request(506000000), 1);
  EXPECT_EQ(CountLines(DrainLog(), kIdleEPGStopped), 1);
  EXPECT_EQ(handler_.GetState(), TH::State::kStreaming);
}

// Cancelling the start timer under the lock while its callback waits for that lock: neither
// waits for the other. Many short timers raced against releases; run under ThreadSanitizer.
TEST_F(TunerHandlerTest, CancellingARunningStartTimerNeverDeadlocks) {
  settings_.epgParsingEnabled = 1;
  // So short a timeout makes callbacks fire in the middle of releases. A release may also find the
  // scan already running, and the timer can fire between the request's return and the state check,
  // so both states are valid.
  settings_.epgStartParsingTimeout = 1;
  Init();
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(Request(0), 1);
    const TH::State state = handler_.GetState();
    EXPECT_TRUE(state == TH::State::kIdle || state == TH::State::kEPGParsing);
    if (i % 50 == 0) DrainLog();
  }
}

TEST_F(TunerHandlerTest, SourceControlModeFollowsTheHostAndRefusesSinks) {
  settings_.tunerControlType = 2;
  source_.streamInfoResult = 0;
  Init();
  EXPECT_EQ(handler_.GetState(), TH::State::kStreaming);
  EXPECT_EQ(source_.GetCMDFilterCount(), 1);  // the tuner handler's own; no channel changer

  // A refused request still returns 1; only the log line and the untouched source show the
  // refusal.
  EXPECT_EQ(Request(506000000), 1);
  EXPECT_EQ(source_.changeCalls.load(), 0);
  EXPECT_EQ(CountLines(DrainLog(), kRefusedInSourceControl), 1);

  // The host switches channel: streaming restarts with the host's tuning record.
  source_.current = Tuning(530000000);
  source_.Acknowledge();
  source_.JoinAcks();
  // The join guarantees that the command was handled. Without stream information the restarted
  // handler can only wait, until the next line supplies it.
  EXPECT_EQ(handler_.GetStreamHandler()->GetState(), SH::kStateWaitingLock);
  source_.streamInfoResult = 1;
  ASSERT_TRUE(
      Await([&] { return handler_.GetStreamHandler()->GetState() == SH::kStateStreaming; }));
  EXPECT_EQ(counters_.startTuning.frequency, 530000000);

  source_.current = Tuning(554000000);
  source_.Acknowledge();
  source_.JoinAcks();
  // Two host changes but one stop: the first found the converter not yet started, so only the
  // second had a stream to end.
  EXPECT_EQ(counters_.stops.load(), 1);
  ASSERT_TRUE(
      Await([&] { return handler_.GetStreamHandler()->GetState() == SH::kStateStreaming; }));
  EXPECT_EQ(counters_.startTuning.frequency, 554000000);

  DrainLog();
  handler_.Term();
  EXPECT_EQ(source_.GetCMDFilterCount(), 0);
  EXPECT_EQ(CountLines(DrainLog(),
                       u"Info. CQMTUTunerHandler::Term(). Removed source command "
                       u"filter."),
            1);
}

TEST_F(TunerHandlerTest, SourceControlModeStartTimerIsRefused) {
  settings_.tunerControlType = 2;
  settings_.epgParsingEnabled = 1;
  settings_.epgStartParsingTimeout = 5;
  Init();
  // The timer fires once while the handler is in Streaming, is refused and is not armed again, so
  // its id stays 0.
  ASSERT_TRUE(Await([&] { return handler_.GetEPGStartTimer() == 0; }));
  EXPECT_EQ(CountLines(DrainLog(), kCannotParse), 1);
  EXPECT_EQ(handler_.GetState(), TH::State::kStreaming);
}

// Streaming stops before the sinks are stopped, and the sinks go before the channel changer and
// the stream handler.
TEST_F(TunerHandlerTest, TermWhileStreamingStopsInOrder) {
  Init();
  ASSERT_EQ(Request(506000000), 1);
  DrainLog();
  EXPECT_EQ(handler_.Term(), 1);
  const auto log = DrainLog();
  const int stopped = IndexOf(log, kIdleStreamingStopped);
  const int sinks = IndexOf(log, u"Info. CQMSRVSinkManager::Term(). Sink manager has terminated");
  const int changer = IndexOf(log, u"Info. CQMTUTunerHandler::Term(). Deleted channel changer.");
  const int stream = IndexOf(log, u"Info. CQMTUTunerHandler::Term(). Deleted stream handler.");
  const int done = IndexOf(log, u"Info. CQMTUTunerHandler::Term(). Tuner handler is terminated.");
  // IndexOf gives -1 for a missing line. With the first index at least 0 and each later one
  // strictly greater, the chain also proves that every line was logged.
  ASSERT_GE(stopped, 0);
  EXPECT_LT(stopped, sinks);
  EXPECT_LT(sinks, changer);
  EXPECT_LT(changer, stream);
  EXPECT_LT(stream, done);
  EXPECT_EQ(handler_.GetState(), TH::State::kInactive);
  EXPECT_EQ(source_.GetCMDFilterCount(), 0);
  EXPECT_EQ(counters_.terms.load(), 1);
  EXPECT_EQ(counters_.destroyed.load(), 1);
}

// A sink's request that arrives once Term has stopped streaming (here: while the converter is
// being stopped) must not start streaming again.
TEST_F(TunerHandlerTest, RequestDuringTermDoesNotRestartStreaming) {
  Init();
  ASSERT_EQ(Request(506000000), 1);
  std::thread late;
  std::atomic<int32_t> lateResult{-1};
  // The hook runs inside the converter's Stop, called from Term. The request needs its own thread
  // because it has to queue for the lock that Term holds; made inline, it would block the stop it
  // is part of.
  counters_.onStop = [&] { late = std::thread([&] { lateResult = Request(698000000); }); };
  handler_.Term();
  late.join();
  // The initial -1 tells a refusal (0) from a request that never finished.
  EXPECT_EQ(lateResult.load(), 0);
  EXPECT_EQ(source_.changeCalls.load(), 1);
  EXPECT_EQ(counters_.starts.load(), 1);
}

// Requests from several sinks' threads queue behind the lock; run under ThreadSanitizer.
TEST_F(TunerHandlerTest, ConcurrentRequestsAreSerialised) {
  Init();
  std::vector<std::thread> sinks;
  std::atomic<int> failures{0};
  for (int s = 0; s < 4; ++s) {
    sinks.emplace_back([&, s] {
      for (int i = 0; i < 5; ++i) {
        // Each thread's fifth request is a release; the others use distinct frequencies, for
        // example s = 1, i = 2 gives 474000000 + 8000000 * 7 = 530000000.
        if (Request(i == 4 ? 0 : 474000000 + 8000000 * (s * 5 + i)) != 1) ++failures;
      }
    });
  }
  for (auto& t : sinks) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each start needs a stop before the next one, so the counts differ by at most the stream still
  // running. The last request to get the lock is some thread's final release, which leaves the
  // handler Idle and the counts equal.
  EXPECT_EQ(counters_.starts.load(),
            counters_.stops.load() + (handler_.GetState() == TH::State::kStreaming ? 1 : 0));
}

}  // namespace
