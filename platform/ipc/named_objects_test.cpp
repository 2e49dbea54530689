/*
 * Exercises semaphores and sections through their handles alone: creating and opening by name,
 * counting, mapping, and what is left when a handle or a whole process goes away. Each test first
 * sets up a ScopedRuntimeDir, since the tests share the same fixed names. Those that need another
 * process start a helper, wait for its ready report before touching the object, and kill it later.
 * GetLastError is read straight after a successful Create too, because it tells a new object
 * (ERROR_SUCCESS) from one that was joined (ERROR_ALREADY_EXISTS).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/named_section.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/process/last_error.h"
#include "platform/process/process.h"
#include "platform/process/sys_test_support.h"

namespace qm::platform {
namespace {

using test_support::ChildReport;
using test_support::KillHard;
using test_support::Quoted;
using test_support::ScopedRuntimeDir;
using test_support::StartHelper;

constexpr char16_t kSemaphore[] = u"Global\\QuillmarshSemaphore";
constexpr char16_t kSection[] = u"Global\\QuillmarshFile";

TEST(NamedSemaphoreTest, CreateOpenAndExistenceFollowTheHandles) {
  ScopedRuntimeDir dir;
  EXPECT_EQ(NamedSemaphore::Open(kSemaphore), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  auto first = NamedSemaphore::Create(kSemaphore, 1, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto second = NamedSemaphore::Create(kSemaphore, 1, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  first.reset();
  // The handle opened here is a temporary that closes at the end of the statement, so `second` is
  // the last one when it is reset.
  EXPECT_NE(NamedSemaphore::Open(kSemaphore), nullptr) << "one handle is still open";
  second.reset();
  EXPECT_EQ(NamedSemaphore::Open(kSemaphore), nullptr) << "gone with its last handle";
  // A maximum of 2 is refused even though an initial count of 1 would fit within it.
  EXPECT_EQ(NamedSemaphore::Create(kSemaphore, 1, 2), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Nothing is left as a name after the prefix.
  EXPECT_EQ(NamedSemaphore::Create(u"Global\\", 1, 1), nullptr);
}

TEST(NamedSemaphoreTest, ExcludesOtherHandlesUntilReleased) {
  ScopedRuntimeDir dir;
  auto a = NamedSemaphore::Create(kSemaphore, 1, 1);
  auto b = NamedSemaphore::Open(kSemaphore);
  ASSERT_TRUE(a && b);
  // The count already stands at its maximum of 1, so one more would exceed it.
  EXPECT_FALSE(b->Release()) << "releasing a count not held";
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  ASSERT_EQ(a->Wait(), WaitResult::kSignalled);
  // The two waits cover a timed wait that runs out and a plain poll; neither may take the count
  // that `a` holds.
  EXPECT_EQ(b->Wait(20), WaitResult::kTimeout);
  EXPECT_EQ(b->Wait(0), WaitResult::kTimeout);
  EXPECT_TRUE(a->Release());
  EXPECT_EQ(b->Wait(5000), WaitResult::kSignalled);
  EXPECT_EQ(a->Wait(0), WaitResult::kTimeout);
  EXPECT_TRUE(b->Release());
}

TEST(NamedSemaphoreTest, CreatedWithCountZeroIsHeldByItsCreator) {
  ScopedRuntimeDir dir;
  auto creator = NamedSemaphore::Create(kSemaphore, 0, 1);
  auto other = NamedSemaphore::Open(kSemaphore);
  ASSERT_TRUE(creator && other);
  EXPECT_EQ(other->Wait(10), WaitResult::kTimeout);
  // This Release needs no Wait before it: creating with count 0 already counts as the creator's
  // take.
  EXPECT_TRUE(creator->Release());
  EXPECT_EQ(other->Wait(5000), WaitResult::kSignalled);
}

// Threads of one process, on one handle and on handles of their own: never two inside.
TEST(NamedSemaphoreTest, MutualExclusionBetweenThreads) {
  ScopedRuntimeDir dir;
  auto shared = NamedSemaphore::Create(kSemaphore, 1, 1);
  ASSERT_NE(shared, nullptr);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long guarded = 0;  // plain memory: only the semaphore orders the threads
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest may be references,
    // as the threads are joined before those variables go.
    threads.emplace_back([&, t] {
      std::unique_ptr<NamedSemaphore> own;
      // Threads 1 and 3 open handles of their own, while 0 and 2 share one, so exclusion is tested
      // within a handle and between handles.
      if (t % 2 == 1) own = NamedSemaphore::Open(kSemaphore);
      NamedSemaphore& handle = own ? *own : *shared;
      for (int i = 0; i < 200; ++i) {
        // Thread 3 waits with a limit, which makes the timed path compete with the unlimited one.
        ASSERT_EQ(handle.Wait(t == 3 ? 10000 : kInfinite), WaitResult::kSignalled);
        // fetch_add returns the value from before, so anything but 0 means another thread was
        // inside.
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++guarded;
        inside.fetch_sub(1);
        ASSERT_TRUE(handle.Release());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  // 4 threads times 200 rounds; an update lost to an overlap would leave less.
  EXPECT_EQ(guarded, 800);
}

// Windows gives nothing back for a holder that dies holding the count, but its handle closes
// with it: once every other handle is closed too, the semaphore is gone and a new one is free.
TEST(NamedSemaphoreTest, KilledHoldersSemaphoreIsFreshOnceAllHandlesClose) {
  ScopedRuntimeDir dir;
  ChildReport ready;
  const std::uint32_t pid =
      StartHelper("hold-semaphore Global\\QuillmarshSemaphore " + Quoted(ready.path()));
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(ready.WaitReady(10000)) << "helper did not take the semaphore";
  // The initial count of 1 has no effect on an existing semaphore: the helper holds the count, so
  // the wait below times out.
  auto mine = NamedSemaphore::Create(kSemaphore, 1, 1);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(mine->Wait(30), WaitResult::kTimeout);
  KillHard(pid);
  // This must come before the next Create, which would otherwise join the old object and report
  // ERROR_ALREADY_EXISTS.
  mine.reset();
  auto fresh = NamedSemaphore::Create(kSemaphore, 1, 1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the killed holder's handle was closed";
  EXPECT_EQ(fresh->Wait(0), WaitResult::kSignalled);
  EXPECT_TRUE(fresh->Release());
}

// A holder killed while holding (SIGKILL here, TerminateProcess on Windows) gives the count
// back also while other handles keep the object alive, so a crash never wedges the other side.
TEST(NamedSemaphoreTest, HolderKilledHardReleasesItAlsoWhileOthersHoldIt) {
  ScopedRuntimeDir dir;
  ChildReport ready;
  const std::uint32_t pid =
      StartHelper("hold-semaphore Global\\QuillmarshSemaphore " + Quoted(ready.path()));
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(ready.WaitReady(10000)) << "helper did not take the semaphore";
  auto mine = NamedSemaphore::Create(kSemaphore, 1, 1);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(mine->Wait(30), WaitResult::kTimeout);
  KillHard(pid);
  // `mine` stays open across the kill, unlike in the test above, so the count has to come back on
  // the same object. The 10 seconds are a limit, not a delay.
  EXPECT_EQ(mine->Wait(10000), WaitResult::kSignalled);
  EXPECT_TRUE(mine->Release());
}

TEST(NamedSectionTest, CreateOpenShareMemoryAndReportExistence) {
  ScopedRuntimeDir dir;
  EXPECT_EQ(NamedSection::Open(kSection), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  auto first = NamedSection::Create(kSection, 12);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The 12 bytes asked for are rounded up to a multiple of 4096.
  EXPECT_GE(first->size(), 12u);
  EXPECT_EQ(first->size() % 4096, 0u) << "whole pages, as Windows keeps it";
  auto* a = static_cast<std::uint32_t*>(first->MapView(12));
  ASSERT_NE(a, nullptr);
  // Three 32-bit words are exactly the 12 bytes mapped; the OR is 0 only if each of them is.
  EXPECT_EQ(a[0] | a[1] | a[2], 0u) << "a new section is zeroed";
  a[1] = 4242;

  // Asks for one byte more than there is, to show that the size is ignored when the section
  // exists. Mapping that many bytes must then fail.
  auto second = NamedSection::Create(kSection, first->size() + 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(second->size(), first->size()) << "an existing section keeps its size";
  EXPECT_EQ(second->MapView(first->size() + 1), nullptr);
  // A size of 0 sets no limit of its own; the view must still reach the words used below.
  auto* b = static_cast<std::uint32_t*>(second->MapView(0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[1], 4242u);
  // Written through the second view and read through the first, the reverse of the check before.
  b[2] = 1;
  EXPECT_EQ(a[2], 1u);
  EXPECT_TRUE(second->UnmapView(b));
  // The view is already gone, so a second unmap is refused.
  EXPECT_FALSE(second->UnmapView(b));
}

TEST(NamedSectionTest, DestroyedWithItsLastHandleAndKeptByAnyOther) {
  ScopedRuntimeDir dir;
  auto creator = NamedSection::Create(kSection, 12);
  ASSERT_NE(creator, nullptr);
  static_cast<std::uint32_t*>(creator->MapView(12))[0] = 7;
  auto reader = NamedSection::Open(kSection);
  ASSERT_NE(reader, nullptr);
  creator.reset();  // the reader keeps it
  auto again = NamedSection::Open(kSection);
  // With the creator closed, only `reader` keeps the 7 alive for this new handle to find.
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(static_cast<std::uint32_t*>(again->MapView(12))[0], 7u);
  again.reset();
  reader.reset();
  EXPECT_EQ(NamedSection::Open(kSection), nullptr);
  auto fresh = NamedSection::Create(kSection, 12);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Reading 0 instead of 7 shows that this is new memory, not the old block found again.
  EXPECT_EQ(static_cast<std::uint32_t*>(fresh->MapView(12))[0], 0u);
}

TEST(NamedSectionTest, CrashedCreatorsBlockCountsAsAbsent) {
  ScopedRuntimeDir dir;
  ChildReport ready;
  const std::uint32_t pid =
      StartHelper("hold-section Global\\QuillmarshFile " + Quoted(ready.path()) + " 4711");
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(ready.WaitReady(10000)) << "helper did not publish its section";
  {
    // The inner scope closes this handle before the kill, so the helper's is the last one and the
    // section has to vanish with it.
    auto whileAlive = NamedSection::Open(kSection);
    ASSERT_NE(whileAlive, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t*>(whileAlive->MapView(12))[0], 4711u);
  }
  KillHard(pid);
  EXPECT_EQ(NamedSection::Open(kSection), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  auto fresh = NamedSection::Create(kSection, 12);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(static_cast<std::uint32_t*>(fresh->MapView(12))[0], 0u) << "no stale host data";
}

// Tells the process that has a view of the section from one that has not.
TEST(NamedSectionTest, IsMappedByTheProcessesWithAView) {
  ScopedRuntimeDir dir;
  ChildReport ready;
  const std::uint32_t holder =
      StartHelper("hold-section Global\\QuillmarshFile " + Quoted(ready.path()) + " 1");
  const std::uint32_t sleeper = StartHelper("sleep 60000");
  ASSERT_NE(holder, 0u);
  ASSERT_NE(sleeper, 0u);
  ASSERT_TRUE(ready.WaitReady(10000)) << "helper did not publish its section";
  auto section = NamedSection::Open(kSection);
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(section->IsMappedByProcess(holder));
  EXPECT_FALSE(section->IsMappedByProcess(sleeper)) << "a process without a view";
  // `section` is open here but not mapped. The same question is asked again after MapView and
  // after UnmapView, so the answer must follow the view, not the handle.
  EXPECT_FALSE(section->IsMappedByProcess(GetCurrentProcessId())) << "a handle is not a view";
  void* view = section->MapView(12);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(section->IsMappedByProcess(GetCurrentProcessId()));
  EXPECT_TRUE(section->UnmapView(view));
  EXPECT_FALSE(section->IsMappedByProcess(GetCurrentProcessId()));
  // Process id 0 stands for no process that could have a view.
  EXPECT_FALSE(section->IsMappedByProcess(0));
  auto other = NamedSection::Create(u"Global\\OtherSection", 12);
  ASSERT_NE(other, nullptr);
  // `holder` does have a view, but of the first section, so the check must compare which memory is
  // mapped.
  EXPECT_FALSE(other->IsMappedByProcess(holder)) << "another section's memory";
  KillHard(holder);
  KillHard(sleeper);
}

}  // namespace
}  // namespace qm::platform
