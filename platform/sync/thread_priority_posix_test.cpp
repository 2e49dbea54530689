// Thread priorities as Linux applies them: nice values relative to the process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/sync/thread.h"

namespace qm::platform {
namespace {

TEST(ThreadTest, BelowNormalRaisesTheThreadsNiceByOne) {
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (base >= 19) GTEST_SKIP() << "process already runs at the lowest priority";
  std::atomic<int> seen{-100};
  std::atomic<int> seenNormal{-100};
  Thread below;
  ASSERT_TRUE(
      below.Start([&] { seen = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); },
                  ThreadPriority::kBelowNormal));
  ASSERT_TRUE(below.WaitFor(5000));
  Thread normal;
  ASSERT_TRUE(normal.Start(
      [&] { seenNormal = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }));
  ASSERT_TRUE(normal.WaitFor(5000));
  EXPECT_EQ(seen.load(), base + 1);
  EXPECT_EQ(seenNormal.load(), base);
  // Time-critical is best effort: without privilege the thread runs at the process's value.
  Thread critical;
  ASSERT_TRUE(critical.Start([] {}, ThreadPriority::kTimeCritical));
  EXPECT_TRUE(critical.WaitFor(5000));
}

}  // namespace
}  // namespace qm::platform
