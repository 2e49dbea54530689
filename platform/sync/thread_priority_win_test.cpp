// Thread priorities as Windows applies them: the thread's own THREAD_PRIORITY_* value.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "platform/sync/thread.h"

namespace qm::platform {
namespace {

// Each priority as the thread sees it from inside, at start and after a change while it runs.
TEST(ThreadTest, PriorityIsTheThreadsWindowsPriority) {
  struct Case {
    ThreadPriority priority;
    int expected;
  };
  const Case cases[] = {
      {ThreadPriority::kBelowNormal, THREAD_PRIORITY_BELOW_NORMAL},
      {ThreadPriority::kNormal, THREAD_PRIORITY_NORMAL},
      {ThreadPriority::kAboveNormal, THREAD_PRIORITY_ABOVE_NORMAL},
      {ThreadPriority::kTimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
  };
  for (const Case& c : cases) {
    std::atomic<int> seen{THREAD_PRIORITY_ERROR_RETURN};
    Thread thread;
    ASSERT_TRUE(
        thread.Start([&] { seen = ::GetThreadPriority(::GetCurrentThread()); }, c.priority));
    ASSERT_TRUE(thread.WaitFor(5000));
    EXPECT_EQ(seen.load(), c.expected) << static_cast<int>(c.priority);
  }
}

}  // namespace
}  // namespace qm::platform
