#include "plugin/tuning/channel_changer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "plugin/tuning/tuning_test_support.h"

namespace {

using namespace qm::tuning_test;
namespace pf = qm::platform;

const std::u16string kTimedOut =
    u"Error. CQMTUChannelChanger::ChangeChannel. Channel change for frequency 506000000 has "
    u"timed out";
const std::u16string kBusy =
    u"Error. CQMTUChannelChanger::ChangeChannel. Channel change request is arrived while another "
    u"one is not finished yet";
const std::u16string kIdleAck =
    u"Warning. CQMTUChannelChanger::ChannelChangeAcqCallback. Incoming channel change "
    u"acknowledgement while in idle state";
const std::u16string kChanged =
    u"Info. CQMTUChannelChanger::ChannelChangeAcqCallback. Channel is changed";

TuningParams Request(int32_t frequency = 506000000) {
  TuningParams t = QMDefaultTuningParams();
  t.frequency = frequency;
  t.constellation = 2;
  return t;
}

int32_t QM_STDCALL SignalOnCommand(int32_t, intptr_t, void* context) {
  static_cast<pf::ManualResetEvent*>(context)->Set();
  return 0;
}

class ChannelChangerTest : public ::testing::Test {
 protected:
  void SetUp() override { DrainLog(); }
  void TearDown() override { source_.JoinAcks(); }
  FakeSource source_;
  FakeSettings settings_;
};

TEST_F(ChannelChangerTest, ReadsTimeoutOnceAndSubscribesToCommands) {
  settings_.chChangeTimeout = 1234;
  {
    CQMTUChannelChanger changer(&source_, &settings_);
    EXPECT_EQ(changer.GetTimeout(), 1234u);
    EXPECT_EQ(source_.GetCMDFilterCount(), 1);
  }
  EXPECT_EQ(source_.GetCMDFilterCount(), 0);
}

TEST_F(ChannelChangerTest, AcknowledgedChangeSucceedsAndPassesTheRecordUnchanged) {
  source_.ackOnChange = true;
  CQMTUChannelChanger changer(&source_, &settings_);
  const TuningParams request = Request();
  EXPECT_EQ(changer.ChangeChannel(&request), 1);
  EXPECT_EQ(0, std::memcmp(&source_.lastRequest, &request, sizeof request));
  EXPECT_EQ(changer.GetState(), CQMTUChannelChanger::kStateIdle);
  const auto log = DrainLog();
  EXPECT_EQ(CountLines(log,
                       u"Info. CQMTUChannelChanger::ChangeChannel. Channel change request "
                       u"with freq 506000000 has arrived"),
            1);
  EXPECT_EQ(CountLines(log, kChanged), 1);
}

TEST_F(ChannelChangerTest, RefusalAtSourceFailsWithoutWaiting) {
  settings_.chChangeTimeout = 60000;  // a wait would hang the test
  source_.changeResult = 0;
  CQMTUChannelChanger changer(&source_, &settings_);
  const TuningParams request = Request();
  EXPECT_EQ(changer.ChangeChannel(&request), 0);
  EXPECT_EQ(changer.GetState(), CQMTUChannelChanger::kStateIdle);
  EXPECT_EQ(CountLines(DrainLog(),
                       u"Error. CQMTUChannelChanger::ChangeChannel. Channel change for "
                       u"frequency 506000000 failed at source"),
            1);
}

TEST_F(ChannelChangerTest, ZeroTimeoutWithoutAcknowledgementTimesOut) {
  settings_.chChangeTimeout = 0;
  CQMTUChannelChanger changer(&source_, &settings_);
  const TuningParams request = Request();
  EXPECT_EQ(changer.ChangeChannel(&request), 0);
  EXPECT_EQ(CountLines(DrainLog(), kTimedOut), 1);
}

// An acknowledgement that the host sends while the source is still switching (it waits for the
// changer's lock) completes the change: the event's reset happened before it.
TEST_F(ChannelChangerTest, AcknowledgementDuringSourceSwitchIsCounted) {
  pf::ManualResetEvent ackEntered;
  // Subscribed first, so the hub calls it before the changer's callback.
  ASSERT_EQ(source_.SetCMDFilter(SignalOnCommand, &ackEntered), 0);
  settings_.chChangeTimeout = 20000;
  CQMTUChannelChanger changer(&source_, &settings_);
  source_.duringChange = [&] {
    source_.Acknowledge();
    ASSERT_TRUE(ackEntered.Wait(10000));  // the acknowledgement is being delivered now
  };
  const TuningParams request = Request();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(changer.ChangeChannel(&request), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// A stale acknowledgement (after a time-out, or the event left set by an earlier change) never
// completes a later request.
TEST_F(ChannelChangerTest, LateAcknowledgementWarnsAndDoesNotCompleteTheNextRequest) {
  settings_.chChangeTimeout = 100;
  CQMTUChannelChanger changer(&source_, &settings_);
  const TuningParams request = Request();
  EXPECT_EQ(changer.ChangeChannel(&request), 0);
  source_.Acknowledge();
  source_.JoinAcks();
  auto log = DrainLog();
  EXPECT_EQ(CountLines(log, kTimedOut), 1);
  EXPECT_EQ(CountLines(log, kIdleAck), 1);

  source_.ackOnChange = true;
  EXPECT_EQ(changer.ChangeChannel(&request), 1);  // leaves the event set
  source_.JoinAcks();
  source_.ackOnChange = false;
  EXPECT_EQ(changer.ChangeChannel(&request), 0);
  EXPECT_EQ(CountLines(DrainLog(), kTimedOut), 1);
}

TEST_F(ChannelChangerTest, OtherCommandsAreIgnoredInEveryState) {
  settings_.chChangeTimeout = 100;
  CQMTUChannelChanger changer(&source_, &settings_);
  source_.CallAllCMDFilters(kQMCommandHostNotification, 0);  // idle
  source_.duringChange = [&] { source_.SendCommand(kQMCommandHostNotification); };
  const TuningParams request = Request();
  EXPECT_EQ(changer.ChangeChannel(&request), 0);  // changing: not taken as acknowledgement
  source_.JoinAcks();
  const auto log = DrainLog();
  EXPECT_EQ(CountLines(log, kIdleAck), 0);
  EXPECT_EQ(CountLines(log, kTimedOut), 1);
}

TEST_F(ChannelChangerTest, SecondRequestWhileChangingIsRefusedAndFirstCompletes) {
  settings_.chChangeTimeout = 20000;
  CQMTUChannelChanger changer(&source_, &settings_);
  pf::ManualResetEvent accepted;
  source_.duringChange = [&] { accepted.Set(); };
  const TuningParams request = Request();
  int32_t first = -1;
  std::thread t([&] { first = changer.ChangeChannel(&request); });
  ASSERT_TRUE(accepted.Wait(10000));
  source_.duringChange = nullptr;
  const TuningParams other = Request(698000000);
  EXPECT_EQ(changer.ChangeChannel(&other), 0);
  EXPECT_EQ(source_.changeCalls.load(), 1);  // the second never reached the source
  source_.Acknowledge();
  t.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(CountLines(DrainLog(), kBusy), 1);
}

TEST_F(ChannelChangerTest, DestructionDuringChangeWaitsForItsTimeout) {
  settings_.chChangeTimeout = 200;
  auto* changer = new CQMTUChannelChanger(&source_, &settings_);
  pf::ManualResetEvent accepted;
  source_.duringChange = [&] { accepted.Set(); };
  const TuningParams request = Request();
  std::atomic<int32_t> result{-1};
  std::thread t([&] { result = changer->ChangeChannel(&request); });
  ASSERT_TRUE(accepted.Wait(10000));
  delete changer;  // returns only once the change has ended
  EXPECT_EQ(CountLines(DrainLog(), kTimedOut), 1);
  EXPECT_EQ(source_.GetCMDFilterCount(), 0);
  t.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
