// The programme-guide scan of the tuner handler, against a source whose guide is scripted per
// frequency: order of a pass, covered frequencies, failures, interruption by a sink request,
// the rescan interval.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/environment.h"
#include "platform/process/process.h"
#include "plugin/tuning/tuner_handler.h"
#include "plugin/tuning/tuning_test_support.h"
#include "tests/support/await.h"
#include "tests/support/registry_fixture.h"

namespace {

using qm::test_support::Await;
using namespace qm::tuning_test;
namespace fs = std::filesystem;
using TH = CQMTUTunerHandler;
using Clock = std::chrono::steady_clock;

constexpr int32_t kA = 474000000, kB = 482000000, kC = 490000000, kD = 498000000;
constexpr int32_t kSinkFrequency = 506000000;

class ScanSettings : public FakeSettings {
 public:
  uint32_t rescanTimeout = 43200000;
  uint32_t parsingTimeout = 300000;
  uint32_t GetEPGRescanTimeout() override { return rescanTimeout; }
  uint32_t GetEPGParsingTimeout() override { return parsingTimeout; }
  int32_t GetEPGListingsDir(std::u16string& dir) override {
    dir.clear();
    return 0;
  }
};

// A source whose guide is scripted: on attachment, the handler hears a listing for each
// frequency listed for the tuned one, then completion. A tuned frequency without a script
// stays silent (its handler ends by its parsing timeout or a stop).
class ScanSource : public FakeSource {
 public:
  std::vector<int32_t> scanList;
  std::map<int32_t, std::vector<int32_t>> guide;  // written only while no scan runs
  std::vector<int32_t> failing;                   // channel changes that fail
  std::atomic<int> attachments{0};

  ScanSource() {
    ackOnChange = true;
    duringChange = [this] {
      std::lock_guard<std::mutex> guard(lock_);
      tuned_.push_back(current.frequency);
      times_.push_back(Clock::now());
      changeResult =
          std::find(failing.begin(), failing.end(), current.frequency) == failing.end() ? 1 : 0;
    };
  }
  int32_t GetEPGFrequencyList(std::vector<int32_t>* list) override {
    *list = scanList;
    return 1;
  }
  int32_t SetEPGHandler(CQMTSSourceEPGHandlerBase* handler) override {
    const int32_t result = FakeSource::SetEPGHandler(handler);
    ++attachments;
    if (result == 0) {
      const auto it = guide.find(current.frequency);
      if (it != guide.end()) {
        for (const int32_t f : it->second) handler->OnEPGScheduleData(f, u"<tv/>", 5);
        handler->EPGParsingCompleted();
      }
    }
    return result;
  }
  std::vector<int32_t> Tuned() {
    std::lock_guard<std::mutex> guard(lock_);
    return tuned_;
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> guard(lock_);
    return times_;
  }

 private:
  std::mutex lock_;
  std::vector<int32_t> tuned_;
  std::vector<Clock::time_point> times_;
};

class EPGScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    registry_.Write("");  // no sinks
    qm::platform::SetEnvironmentVariable("QUILLMARSH_RUNTIME_DIR", (dir_ / "run").string());
    settings_.chChangeTimeout = 10000;
    settings_.waitForSignalTimeout = 100;
    settings_.epgParsingEnabled = 1;
    settings_.epgStartParsingTimeout = 5;
    source_.streamInfoResult = 1;
    TH::SetLastScanCompletion(0);
    DrainLog();
  }
  void TearDown() override {
    if (handler_.GetState() != TH::State::kInactive) handler_.Term();
    source_.JoinAcks();
    DrainLog();
    qm::platform::UnsetEnvironmentVariable("QUILLMARSH_RUNTIME_DIR");
  }
  void Init() { handler_.Init(&source_, new FakeConverter(&counters_), &settings_); }
  int32_t Request(int32_t frequency) {
    TuningParams t = QMDefaultTuningParams();
    t.frequency = frequency;
    return handler_.OnChannelChange(&t);
  }
  bool AwaitPass() {
    return Await([] { return TH::GetLastScanCompletion() != 0; });
  }

  qm::test_support::RegistryFixture registry_{"qm-scan"};
  const fs::path dir_ = registry_.Dir();
  ScanSource source_;
  ScanSettings settings_;
  FakeConverter::Counters counters_;
  TH handler_;
};

// A frequency whose listing an earlier channel already wrote is not tuned again; a failed
// change is passed over; every handler is detached at the end of its channel.
TEST_F(EPGScanTest, PassTunesTheListInOrderSkippingCoveredAndFailedFrequencies) {
  struct Case {
    const char* what;
    std::map<int32_t, std::vector<int32_t>> guide;
    std::vector<int32_t> failing;
    std::vector<int32_t> tuned;
    int attachments;
  } cases[] = {
      {"each channel its own listing",
       {{kA, {kA}}, {kB, {kB}}, {kC, {kC}}, {kD, {kD}}},
       {},
       {kA, kB, kC, kD},
       4},
      {"the first channel carries a later one's guide",
       {{kA, {kA, kC}}, {kB, {kB}}, {kD, {kD}}},
       {},
       {kA, kB, kD},
       3},
      {"a failed change goes on with the next frequency",
       {{kA, {kA}}, {kC, {kC, kD}}},
       {kB},
       {kA, kB, kC},
       2},
      {"a channel without guide data covers nothing",
       {{kA, {}}, {kB, {kB}}, {kC, {kA, kC, kD}}},
       {},
       {kA, kB, kC},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanSource source;
    source.scanList = {kA, kB, kC, kD};
    source.guide = c.guide;
    source.failing = c.failing;
    source.streamInfoResult = 1;
    TH::SetLastScanCompletion(0);
    TH handler;
    handler.Init(&source, new FakeConverter(&counters_), &settings_);
    ASSERT_TRUE(AwaitPass());
    EXPECT_EQ(source.Tuned(), c.tuned);
    EXPECT_EQ(source.attachments.load(), c.attachments);
    EXPECT_EQ(source.IsEPGHandlerSet(), 0);
    EXPECT_EQ(handler.GetState(), TH::State::kEPGParsing);
    handler.Term();
    source.JoinAcks();
    DrainLog();
  }
}

// A sink request stops the scan at once (the silent channel would take 300 s), the interrupted
// pass stamps no completion, and the next EPG parsing state starts the pass again from the
// first frequency.
TEST_F(EPGScanTest, SinkRequestInterruptsAndTheNextIdlePeriodStartsAgain) {
  source_.scanList = {kA, kB};
  Init();
  ASSERT_TRUE(Await([&] { return source_.IsEPGHandlerSet() != 0; }));
  EXPECT_EQ(Request(kSinkFrequency), 1);
  EXPECT_EQ(handler_.GetState(), TH::State::kStreaming);
  EXPECT_EQ(source_.IsEPGHandlerSet(), 0);
  EXPECT_EQ(TH::GetLastScanCompletion(), 0u);
  const std::vector<std::u16string> log = DrainLog();
  EXPECT_EQ(CountLines(log,
                       u"Info. CQMTUTunerHandler::EPGParsingThreadFunc. EPG parsing thread is "
                       u"finished"),
            1);

  source_.guide = {{kA, {kA}}, {kB, {kB}}};
  EXPECT_EQ(Request(0), 1);
  ASSERT_TRUE(AwaitPass());
  EXPECT_EQ(source_.Tuned(), (std::vector<int32_t>{kA, kSinkFrequency, kA, kB}));
}

// The next pass starts only once EPGRescanTimeout has passed since the end of the last complete
// one; the thread idles on the last frequency in between.
TEST_F(EPGScanTest, NextPassWaitsForTheRescanInterval) {
  settings_.rescanTimeout = 300;
  source_.scanList = {kA};
  source_.guide = {{kA, {kA}}};
  Init();
  ASSERT_TRUE(Await([&] { return source_.Tuned().size() >= 2; }));
  const auto times = source_.Times();
  EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(settings_.rescanTimeout));
  EXPECT_EQ(handler_.GetState(), TH::State::kEPGParsing);
}

// The rescan clock is process-wide: a pass completed before a period of streaming still
// counts, so a new EPG parsing state does not scan again before the interval.
TEST_F(EPGScanTest, RescanClockSurvivesStreaming) {
  settings_.rescanTimeout = 3600000;
  source_.scanList = {kA};
  source_.guide = {{kA, {kA}}};
  Init();
  ASSERT_TRUE(AwaitPass());
  const uint32_t stamp = TH::GetLastScanCompletion();
  EXPECT_EQ(Request(kSinkFrequency), 1);
  DrainLog();
  EXPECT_EQ(Request(0), 1);
  // The new scan thread starts, finds the interval running and tunes nothing; a request stops
  // it again.
  ASSERT_TRUE(Await([&] { return handler_.GetState() == TH::State::kEPGParsing; }));
  EXPECT_EQ(Request(kSinkFrequency), 1);
  EXPECT_EQ(source_.Tuned(), (std::vector<int32_t>{kA, kSinkFrequency, kSinkFrequency}));
  EXPECT_EQ(TH::GetLastScanCompletion(), stamp);
}

TEST_F(EPGScanTest, EmptyScanListCompletesAtOnceAndReportsWholeMinutes) {
  settings_.rescanTimeout = 59999;
  Init();
  ASSERT_TRUE(AwaitPass());
  const auto log = DrainLog();
  EXPECT_EQ(CountLines(log,
                       u"Info. CQMTUTunerHandler::EPGParsingThreadFunc. EPG scanning is finished. "
                       u"Next one will happen in 0 minutes"),
            1);
  EXPECT_TRUE(source_.Tuned().empty());
}

// A handler refused because another one is still attached ends by its own parsing timeout, and
// the pass goes on.
TEST_F(EPGScanTest, RefusedHandlerEndsByItsParsingTimeout) {
  settings_.parsingTimeout = 30;
  source_.scanList = {kA};
  source_.guide = {{kA, {kA}}};
  CQMTSSourceEPGHandlerBase stale;
  ASSERT_EQ(source_.SetEPGHandler(&stale), 0);
  source_.attachments = 0;
  Init();
  ASSERT_TRUE(AwaitPass());
  EXPECT_EQ(source_.attachments.load(), 1);
  EXPECT_EQ(source_.IsEPGHandlerSet(), 0);  // detaching clears whatever was attached
}

TEST_F(EPGScanTest, DisabledGuideNeverScans) {
  settings_.epgParsingEnabled = 0;
  source_.scanList = {kA};
  Init();
  EXPECT_EQ(handler_.GetEPGStartTimer(), 0u);
  EXPECT_EQ(Request(0), 1);
  EXPECT_EQ(handler_.GetEPGStartTimer(), 0u);
  EXPECT_EQ(handler_.GetState(), TH::State::kIdle);
  EXPECT_TRUE(source_.Tuned().empty());
}

}  // namespace
