/*
 * Exercises the timer functions through their public interface, with real delays and callbacks
 * arriving on the service's thread. Callbacks get the address of a test's local object as their
 * user value and report back through events, atomics or a locked record. A timer must therefore be
 * over, by firing or by a kill, before that object goes out of scope. Checks of earliness allow
 * for kGranularity, while upper limits on waits are generous so that a loaded machine does not
 * fail them.
 */
#include "platform/sync/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/process/sys_test_support.h"
#include "platform/sync/manual_reset_event.h"
#include "platform/sync/timer_test_support.h"

namespace qm::platform {
namespace {

using std::chrono::milliseconds;
using timer_test::Clock;
using timer_test::Firing;
using timer_test::kGranularity;
using timer_test::kOneShot;
using timer_test::kPeriodic;

TEST(TimerServiceTest, OneShotFiresOnceWithItsIdAndUserValueAndIsThenGone) {
  Firing firing;
  const auto start = Clock::now();
  const std::uint32_t id =
      TimeSetEvent(20, 0, &Firing::Callback, reinterpret_cast<std::uintptr_t>(&firing), kOneShot);
  ASSERT_NE(id, 0u);
  // Can return while the callback is still on its way out, when TimeKillEvent would still find the
  // timer. The later timer below closes that gap.
  ASSERT_TRUE(firing.reached.Wait(5000));
  EXPECT_GE(firing.times[0] - start, milliseconds(20) - kGranularity) << "never before its delay";
  EXPECT_EQ(firing.ids[0], id);
  // Once a later timer has fired on the same service thread, the one-shot has ended: killing it
  // reports an unknown timer, and it never came back.
  Firing later;
  ASSERT_NE(
      TimeSetEvent(10, 0, &Firing::Callback, reinterpret_cast<std::uintptr_t>(&later), kOneShot),
      0u);
  ASSERT_TRUE(later.reached.Wait(5000));
  EXPECT_EQ(TimeKillEvent(id), MMSYSERR_INVALPARAM);
  EXPECT_EQ(firing.Count(), 1u);
}

// Deadlines are absolute (start + n * period): ticks that a stalled callback held up are
// fired at once afterwards, so the schedule does not shift. Re-arming after each callback would
// space every tick at least a full period apart.
TEST(TimerServiceTest, PeriodicTicksCatchUpAfterAStall) {
  // The first tick, due at 20 ms, sleeps until about 140 ms before it is recorded. The ticks due
  // at 40, 60, 80, 100 and 120 ms are then overdue and follow back to back. The lag stays well
  // under one second, beyond which missed ticks would be skipped.
  struct Stalling : Firing {
    static void Callback(std::uint32_t id, std::uintptr_t user) {
      auto* self = reinterpret_cast<Stalling*>(user);
      if (self->Count() == 0) std::this_thread::sleep_for(milliseconds(120));
      // Passes on the same address, so the Firing base must lie at the start of Stalling.
      Firing::Callback(id, user);
    }
  } firing;
  firing.wanted = 10;
  constexpr int kPeriod = 20;
  const auto start = Clock::now();
  const std::uint32_t id = TimeSetEvent(kPeriod, 0, &Stalling::Callback,
                                        reinterpret_cast<std::uintptr_t>(&firing), kPeriodic);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(firing.reached.Wait(10000));
  // Ends the callbacks before the record is read and before firing is destroyed.
  EXPECT_EQ(TimeKillEvent(id), TIMERR_NOERROR);
  std::lock_guard<std::mutex> lock(firing.mutex);
  int quickFollowers = 0;
  for (std::size_t n = 0; n < 10; ++n) {
    // Lower bounds run from 20 ms for n = 0 to 200 ms for n = 9, less the granularity.
    EXPECT_GE(firing.times[n] - start, milliseconds(kPeriod * (n + 1)) - kGranularity)
        << "tick " << n << " early";
    // A gap under 10 ms cannot come from a timer re-armed for a full 20 ms.
    if (n > 0 && firing.times[n] - firing.times[n - 1] < milliseconds(kPeriod / 2)) {
      ++quickFollowers;
    }
  }
  EXPECT_GE(quickFollowers, 1) << "no missed tick was caught up";
}

TEST(TimerServiceTest, KillWaitsForTheCallbackInFlight) {
  struct Blocking {
    ManualResetEvent entered;
    ManualResetEvent release;
    std::atomic<bool> finished{false};
    static void Callback(std::uint32_t, std::uintptr_t user) {
      auto* self = reinterpret_cast<Blocking*>(user);
      self->entered.Set();
      self->release.Wait();
      self->finished = true;
    }
  } blocking;
  const std::uint32_t id = TimeSetEvent(5, 0, &Blocking::Callback,
                                        reinterpret_cast<std::uintptr_t>(&blocking), kPeriodic);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(blocking.entered.Wait(5000));
  // Needs a thread of its own, as the kill blocks until this one sets release. The launch policy
  // matters too: a deferred call would not start before get().
  auto kill = std::async(std::launch::async, [&] {
    const std::uint32_t result = TimeKillEvent(id);
    // Read after TimeKillEvent has returned, so true shows that the callback had finished by then.
    return std::make_pair(result, blocking.finished.load());
  });
  EXPECT_EQ(kill.wait_for(milliseconds(50)), std::future_status::timeout)
      << "kill returned while the callback was still running";
  blocking.release.Set();
  const auto [result, finishedBeforeReturn] = kill.get();
  EXPECT_EQ(result, TIMERR_NOERROR);
  EXPECT_TRUE(finishedBeforeReturn);
}

TEST(TimerServiceTest, CallbackMayKillItsOwnTimerWithoutDeadlock) {
  struct SelfKilling {
    std::atomic<int> calls{0};
    // 99 is neither result TimeKillEvent can give, so it would show that the callback stored
    // nothing.
    std::atomic<std::uint32_t> killResult{99};
    ManualResetEvent done;
    static void Callback(std::uint32_t id, std::uintptr_t user) {
      auto* self = reinterpret_cast<SelfKilling*>(user);
      ++self->calls;
      self->killResult = TimeKillEvent(id);
      // Set last, so that killResult is stored before the test reads it.
      self->done.Set();
    }
  } self;
  const std::uint32_t id = TimeSetEvent(5, 0, &SelfKilling::Callback,
                                        reinterpret_cast<std::uintptr_t>(&self), kPeriodic);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(self.done.Wait(5000));
  EXPECT_EQ(self.killResult.load(), TIMERR_NOERROR);
  // A later timer runs on the same service thread, so once it fired the killed one had every
  // chance to fire again.
  Firing later;
  ASSERT_NE(
      TimeSetEvent(30, 0, &Firing::Callback, reinterpret_cast<std::uintptr_t>(&later), kOneShot),
      0u);
  ASSERT_TRUE(later.reached.Wait(5000));
  EXPECT_EQ(self.calls.load(), 1);
  EXPECT_EQ(TimeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST(TimerServiceTest, EventVariantSetsTheEvent) {
  ManualResetEvent event;
  const std::uint32_t id =
      TimeSetEvent(10, 10, &event, TIME_ONESHOT | TIME_CALLBACK_EVENT_SET | TIME_KILL_SYNCHRONOUS);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(event.Wait(5000));
  // Wait can return while the service thread is still inside Set. The synchronous kill lets it
  // finish before event is destroyed; the result depends on that timing and is ignored.
  TimeKillEvent(id);
}

TEST(TimerServiceTest, InvalidRequestsFail) {
  ManualResetEvent event;
  const auto user = std::uintptr_t{0};
  // Each request breaks one rule and is otherwise acceptable, so an id other than 0 points to the
  // check that let it through. The longest delay here is 1,000,001 ms, one above the limit.
  struct Case {
    const char* what;
    std::uint32_t id;
  } cases[] = {
      {"delay 0", TimeSetEvent(0, 0, &Firing::Callback, user, kOneShot)},
      {"delay above Windows' limit",
       TimeSetEvent(kMaxTimerDelayMs + 1, 0, &Firing::Callback, user, kOneShot)},
      {"no callback", TimeSetEvent(10, 0, TimerCallback{nullptr}, user, kOneShot)},
      {"no event",
       TimeSetEvent(10, 0, static_cast<ManualResetEvent*>(nullptr), TIME_CALLBACK_EVENT_SET)},
      {"event without the event flag", TimeSetEvent(10, 0, &event, kOneShot)},
      {"callback with the event flag",
       TimeSetEvent(10, 0, &Firing::Callback, user, TIME_CALLBACK_EVENT_SET)},
      {"pulse", TimeSetEvent(10, 0, &event, TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.id, 0u) << c.what;
  EXPECT_EQ(TimeKillEvent(0), MMSYSERR_INVALPARAM);
  // Not zero, so it has to fail as an id that no timer has.
  EXPECT_EQ(TimeKillEvent(0xFFFFFFF0u), MMSYSERR_INVALPARAM);
  EXPECT_EQ(TimeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(TimeEndPeriod(1), TIMERR_NOERROR);
}

TEST(TimerServiceTest, IdsAreNotReused) {
  Firing firing;
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    // A long delay that Wine accepts too (it refuses more than 65,535 ms).
    const std::uint32_t id = TimeSetEvent(60000, 0, &Firing::Callback,
                                          reinterpret_cast<std::uintptr_t>(&firing), kOneShot);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
    // Killed before the next is set, so every id is free again by then and a repeat would show as
    // a failed insert.
    EXPECT_EQ(TimeKillEvent(id), TIMERR_NOERROR);
  }
  EXPECT_EQ(firing.Count(), 0u);
}

// Many threads arming and killing timers while others fire: for ThreadSanitizer.
TEST(TimerServiceTest, ConcurrentSetAndKill) {
  struct Counter {
    std::atomic<int> calls{0};
    static void Callback(std::uint32_t, std::uintptr_t user) {
      ++reinterpret_cast<Counter*>(user)->calls;
    }
  } counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Delays of 1 to 3 ms meet pauses of 0 to 1.5 ms, so kills land before, during and after
        // expiries. For i = 5 and t = 2 it is a periodic 2 ms timer killed after about 0.5 ms.
        const std::uint32_t id =
            TimeSetEvent(1 + (i + t) % 3, 0, &Counter::Callback,
                         reinterpret_cast<std::uintptr_t>(&counter), i % 2 ? kPeriodic : kOneShot);
        ASSERT_NE(id, 0u);
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 4)));
        // The result is ignored, since a one-shot may have fired and gone already.
        TimeKillEvent(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // With the threads joined, every timer has ended or been killed, so the count is final. The 20
  // ms that follow exceed the longest delay of 3 ms several times over.
  const int after = counter.calls.load();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(counter.calls.load(), after) << "a killed timer fired";
}

// A process that ends with a timer still armed ends: the timers stop with their process instead
// of holding it up.
TEST(TimerServiceTest, ProcessEndsWithATimerArmed) {
  const std::uint32_t pid = test_support::StartHelper("timer-exit");
  ASSERT_NE(pid, 0u);
  ProcessHandle process = OpenProcess(pid);
  if (process == nullptr) return;  // it has ended already
  // The limit turns a helper held up by its timer into kTimeout and a failed check instead of a
  // hanging test.
  EXPECT_EQ(WaitForProcess(process, 10000), WaitResult::kSignalled);
  CloseProcessHandle(process);
}

}  // namespace
}  // namespace qm::platform
