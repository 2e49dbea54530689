/*
 * Exercises the recursive lock, its two guards and the manual-reset event with real threads.
 * Ownership is probed from short-lived second threads, since the owning thread could always enter
 * again. Each helper thread is joined before its result is read, so the plain variables they write
 * need no locking of their own.
 */
#include "platform/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sync/manual_reset_event.h"

namespace qm::platform {
namespace {

TEST(CriticalSectionTest, IsRecursiveAndTryEnterFailsInAnotherThreadWhileHeld) {
  CriticalSection section;
  section.Enter();
  EXPECT_TRUE(section.TryEnter());  // the owner enters again
  bool otherEntered = true;
  std::thread([&] { otherEntered = section.TryEnter(); }).join();
  EXPECT_FALSE(otherEntered);
  section.Leave();
  std::thread([&] { otherEntered = section.TryEnter(); }).join();
  EXPECT_FALSE(otherEntered) << "one Leave of two Enters must keep the section owned";
  section.Leave();
  std::thread([&] {
    // The guard lives only as long as this thread's function, so the section is free again after
    // the join and the main thread can enter it below.
    CriticalSectionTryGuard guard(section);
    otherEntered = guard.owns();
  }).join();
  EXPECT_TRUE(otherEntered);
  EXPECT_TRUE(section.TryEnter()) << "the try guard must leave what it entered";
  section.Leave();
}

TEST(CriticalSectionTest, GuardsSharedCounterAcrossThreads) {
  CriticalSection section;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CriticalSectionGuard guard(section);
        // Nests a second guard, so each increment also needs the inner exit to leave the outer
        // ownership intact.
        CriticalSectionGuard again(section);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

TEST(ManualResetEventTest, StateFollowsSetAndResetAndWaitTimesOut) {
  ManualResetEvent initiallySet(true);
  EXPECT_TRUE(initiallySet.Wait(0));
  EXPECT_TRUE(initiallySet.Wait(0)) << "a manual-reset event stays signalled after a wait";
  initiallySet.Reset();
  EXPECT_FALSE(initiallySet.IsSet());

  ManualResetEvent event;
  EXPECT_FALSE(event.Wait(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.Wait(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
}

TEST(ManualResetEventTest, SetWakesEveryWaiter) {
  ManualResetEvent event;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // Some waiters may reach Wait only after Set. They return too, because the event stays
  // signalled, so no start-up handshake is needed.
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&] {
      if (event.Wait()) ++woken;
    });
  }
  event.Set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 5);
}

}  // namespace
}  // namespace qm::platform
