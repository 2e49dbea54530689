#include "platform/sync/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/sync/manual_reset_event.h"
#include "platform/sync/tick_count.h"

namespace qm::platform {
namespace {

TEST(ThreadTest, RunsBodyAndWaitForReportsItsEnd) {
  Thread thread;
  EXPECT_TRUE(thread.WaitFor(0)) << "no thread started counts as ended";
  ManualResetEvent release;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(thread.Start([&] {
    release.Wait();
    ran = true;
  }));
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_FALSE(thread.Start([] {})) << "a second start before the wait must be refused";
  EXPECT_FALSE(thread.WaitFor(20));
  release.Set();
  EXPECT_TRUE(thread.WaitFor(kInfinite));
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(thread.IsRunning());
  ASSERT_TRUE(thread.Start([] {})) << "a waited-for thread object starts again";
  EXPECT_TRUE(thread.WaitFor(5000));
}

// What an abandoned thread still uses stays alive until its function returns, even though the
// Thread object is gone; then it is released.
TEST(ThreadTest, AbandonedThreadKeepsItsObjectsAliveUntilItEnds) {
  struct Resource {
    explicit Resource(ManualResetEvent* event) : destroyed(event) {}
    ~Resource() { destroyed->Set(); }
    ManualResetEvent* destroyed;
  };
  // Outlive the abandoned thread, which still touches them after the test body has returned.
  static ManualResetEvent destroyed;
  auto release = std::make_shared<ManualResetEvent>();
  auto resource = std::make_shared<Resource>(&destroyed);
  std::weak_ptr<Resource> watch = resource;
  {
    Thread thread;
    Resource* raw = resource.get();
    ASSERT_TRUE(thread.Start([raw, release] {
      release->Wait();
      EXPECT_NE(raw->destroyed, nullptr);  // still valid: kept alive
    }));
    EXPECT_FALSE(thread.WaitFor(10)) << "the stop limit runs out";
    thread.Abandon(std::move(resource));
    EXPECT_FALSE(thread.IsRunning());
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_FALSE(destroyed.IsSet());
  release->Set();
  EXPECT_TRUE(destroyed.Wait(5000)) << "released once the abandoned thread ended";
}

TEST(ThreadTest, SleepWaitsAtLeastTheTimeAndTickCountAdvances) {
  const std::uint32_t before = GetTickCount();
  Sleep(25);
  const std::uint32_t elapsed = GetTickCount() - before;
  EXPECT_GE(elapsed, 24u);  // the tick count truncates to whole milliseconds
  Sleep(0);
}

}  // namespace
}  // namespace qm::platform
