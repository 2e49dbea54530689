// Timers longer than the system's multimedia timer takes in one piece, chained to their
// deadlines; tested with a short device maximum so that no test waits long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sync/manual_reset_event.h"
#include "platform/sync/timer_device_win.h"
#include "platform/sync/timer_service.h"
#include "platform/sync/timer_test_support.h"

namespace qm::platform {
namespace {

using std::chrono::milliseconds;
using timer_test::Clock;
using timer_test::Firing;
using timer_test::kGranularity;
using timer_test::kOneShot;
using timer_test::kPeriodic;

constexpr std::uint32_t kShortDeviceMaxMs = 40;

class ChainedTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTimerDeviceMaxDelayMsForTesting(kShortDeviceMaxMs); }
  void TearDown() override { SetTimerDeviceMaxDelayMsForTesting(0); }

  // Waits until a fresh short timer has fired: every callback due before it has run.
  static void LetTimerThreadPass(std::uint32_t delayMs) {
    Firing marker;
    ASSERT_NE(TimeSetEvent(delayMs, 0, &Firing::Callback, marker.User(), kOneShot), 0u);
    ASSERT_TRUE(marker.reached.Wait(10000));
  }
};

TEST_F(ChainedTimerTest, OneShotBeyondTheDeviceMaximumFiresOnceAtItsDeadline) {
  struct Case {
    std::uint32_t delayMs;
  };
  // Several links, a whole number of links, and one more than the maximum by a millisecond.
  const Case cases[] = {
      {3 * kShortDeviceMaxMs + 15}, {2 * kShortDeviceMaxMs}, {kShortDeviceMaxMs + 1}};
  for (const Case& c : cases) {
    Firing firing;
    const auto start = Clock::now();
    const std::uint32_t id = TimeSetEvent(c.delayMs, 1, &Firing::Callback, firing.User(), kOneShot);
    ASSERT_NE(id, 0u) << c.delayMs;
    ASSERT_TRUE(firing.reached.Wait(10000)) << c.delayMs;
    EXPECT_GE(firing.times[0] - start, milliseconds(c.delayMs) - kGranularity) << c.delayMs;
    EXPECT_EQ(firing.ids[0], id) << "the layer's id, not a link's";
    LetTimerThreadPass(c.delayMs);
    EXPECT_EQ(firing.Count(), 1u) << c.delayMs;
    EXPECT_EQ(TimeKillEvent(id), MMSYSERR_INVALPARAM) << "a fired one-shot is gone";
  }
}

TEST_F(ChainedTimerTest, EventVariantIsSetAtTheDeadline) {
  ManualResetEvent event;
  const auto start = Clock::now();
  const std::uint32_t id =
      TimeSetEvent(2 * kShortDeviceMaxMs + 10, 1, &event, kOneShot | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(event.Wait(10000));
  EXPECT_GE(Clock::now() - start, milliseconds(2 * kShortDeviceMaxMs + 10) - kGranularity);
}

// Periodic deadlines stay start + n * period across the links: no drift.
TEST_F(ChainedTimerTest, PeriodicBeyondTheDeviceMaximumTicksOnAbsoluteDeadlines) {
  constexpr std::uint32_t kPeriodMs = 2 * kShortDeviceMaxMs + 5;
  Firing firing;
  firing.wanted = 4;
  const auto start = Clock::now();
  const std::uint32_t id = TimeSetEvent(kPeriodMs, 1, &Firing::Callback, firing.User(), kPeriodic);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(firing.reached.Wait(20000));
  EXPECT_EQ(TimeKillEvent(id), TIMERR_NOERROR);
  const std::size_t fired = firing.Count();
  for (std::size_t n = 0; n < 4; ++n) {
    EXPECT_GE(firing.times[n] - start, milliseconds(kPeriodMs * (n + 1)) - kGranularity) << n;
    EXPECT_EQ(firing.ids[n], id);
  }
  LetTimerThreadPass(2 * kPeriodMs);
  EXPECT_EQ(firing.Count(), fired) << "a killed periodic timer fired";
}

// Killing a chained timer between its links ends it: no later link fires it.
TEST_F(ChainedTimerTest, KillBetweenLinksEndsTheTimer) {
  const std::uint32_t flags[] = {kOneShot, kPeriodic};
  for (const std::uint32_t kind : flags) {
    Firing firing;
    const std::uint32_t id =
        TimeSetEvent(4 * kShortDeviceMaxMs, 1, &Firing::Callback, firing.User(), kind);
    ASSERT_NE(id, 0u);
    LetTimerThreadPass(kShortDeviceMaxMs + kShortDeviceMaxMs / 2);  // past the first link
    EXPECT_EQ(TimeKillEvent(id), TIMERR_NOERROR) << kind;
    EXPECT_EQ(TimeKillEvent(id), MMSYSERR_INVALPARAM) << kind;
    LetTimerThreadPass(5 * kShortDeviceMaxMs);  // past the killed timer's deadline
    EXPECT_EQ(firing.Count(), 0u) << kind;
  }
}

// A chained periodic callback may kill its own timer: the chain stops there.
TEST_F(ChainedTimerTest, CallbackMayKillItsOwnChainedTimer) {
  struct SelfKill {
    std::uint32_t result = 0;
    int calls = 0;
    ManualResetEvent done;
    static void Callback(std::uint32_t id, std::uintptr_t user) {
      auto* self = reinterpret_cast<SelfKill*>(user);
      ++self->calls;
      self->result = TimeKillEvent(id);
      self->done.Set();
    }
  } selfKill;
  const std::uint32_t id = TimeSetEvent(kShortDeviceMaxMs + 10, 1, &SelfKill::Callback,
                                        reinterpret_cast<std::uintptr_t>(&selfKill), kPeriodic);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(selfKill.done.Wait(10000));
  EXPECT_EQ(selfKill.result, TIMERR_NOERROR);
  LetTimerThreadPass(3 * (kShortDeviceMaxMs + 10));
  EXPECT_EQ(selfKill.calls, 1);
}

// With the device's own maximum: the plug-in's longest defaults are accepted (Wine's device takes
// 65,535 ms at most, Windows' 1,000,000 ms), and the facade's limit still holds.
TEST(TimerDeviceTest, FacadeLimitHoldsWhateverTheDeviceTakes) {
  EXPECT_GE(TimerDeviceMaxDelayMs(), 65535u);
  EXPECT_LE(TimerDeviceMaxDelayMs(), kMaxTimerDelayMs);
  Firing firing;
  for (const std::uint32_t delayMs : {750000u, 300000u, kMaxTimerDelayMs}) {
    const std::uint32_t id = TimeSetEvent(delayMs, 10, &Firing::Callback, firing.User(), kOneShot);
    ASSERT_NE(id, 0u) << delayMs;
    EXPECT_EQ(TimeKillEvent(id), TIMERR_NOERROR) << delayMs;
  }
  EXPECT_EQ(TimeSetEvent(kMaxTimerDelayMs + 1, 10, &Firing::Callback, firing.User(), kOneShot), 0u);
  EXPECT_EQ(firing.Count(), 0u);
}

}  // namespace
}  // namespace qm::platform
