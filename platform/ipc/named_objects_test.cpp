#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/named_object_paths.h"
#include "platform/ipc/named_section.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/process/last_error.h"
#include "platform/process/sys_test_support.h"

namespace qm::platform {
namespace {

using test_support::ChildPipe;
using test_support::HelperPath;
using test_support::KillHard;
using test_support::ScopedRuntimeDir;
using test_support::StartHelper;

constexpr char16_t kSemaphore[] = u"Global\\QuillmarshSemaphore";
constexpr char16_t kSection[] = u"Global\\QuillmarshFile";

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(NamedObjectNamesTest, MapWindowsNames) {
  struct Case {
    std::u16string_view windows;
    const char* base;
  } cases[] = {
      {u"Global\\QuillmarshSemaphore", "QuillmarshSemaphore"},
      {u"global\\QuillmarshFile", "QuillmarshFile"},
      {u"Local\\a/b\\c", "a_b_c"},
      {u"Plain", "Plain"},
      {u"Global\\", ""},
      {u"..", "_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamedObjectBaseName(c.windows), c.base) << Utf16ToUtf8(c.windows);
  }
  unsetenv("QUILLMARSH_RUNTIME_DIR");
  const std::string perUser = "/quillmarsh-" + std::to_string(geteuid()) + ".QuillmarshFile";
  EXPECT_EQ(NamedSectionShmName(kSection), perUser);
  ScopedRuntimeDir dir;
  const std::string isolated = NamedSectionShmName(kSection);
  EXPECT_EQ(isolated.rfind(perUser + ".", 0), 0u) << isolated;
}

// The folder depends on the user alone, not on the session's variables.
TEST(NamedObjectNamesTest, RuntimeFolderIgnoresTheSessionEnvironment) {
  unsetenv("QUILLMARSH_RUNTIME_DIR");
  const std::string expected = "/dev/shm/quillmarsh-" + std::to_string(geteuid());
  EXPECT_EQ(DefaultNamedObjectRuntimeDirectory(), expected);
  struct Environment {
    const char* xdg;  // null: unset
    const char* tmpdir;
  } environments[] = {
      {nullptr, nullptr},
      {"/run/user/4242", "/var/tmp"},
      {"relative/dir", nullptr},
      {"", "/nonexistent"},
  };
  const char* savedXdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string xdg = savedXdg ? savedXdg : "";
  for (const auto& e : environments) {
    e.xdg ? setenv("XDG_RUNTIME_DIR", e.xdg, 1) : unsetenv("XDG_RUNTIME_DIR");
    e.tmpdir ? setenv("TMPDIR", e.tmpdir, 1) : unsetenv("TMPDIR");
    EXPECT_EQ(NamedObjectRuntimeDirectory(), expected) << (e.xdg ? e.xdg : "(unset)");
    EXPECT_EQ(ModeOf(expected), 0700u);
  }
  savedXdg ? setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
  unsetenv("TMPDIR");
}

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
  EXPECT_NE(NamedSemaphore::Open(kSemaphore), nullptr) << "one handle is still open";
  second.reset();
  EXPECT_EQ(NamedSemaphore::Open(kSemaphore), nullptr) << "gone with its last handle";
  EXPECT_EQ(NamedSemaphore::Create(kSemaphore, 1, 2), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(NamedSemaphore::Create(u"Global\\", 1, 1), nullptr);
}

TEST(NamedSemaphoreTest, ExcludesOtherHandlesUntilReleased) {
  ScopedRuntimeDir dir;
  auto a = NamedSemaphore::Create(kSemaphore, 1, 1);
  auto b = NamedSemaphore::Open(kSemaphore);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(b->Release()) << "releasing a count not held";
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  ASSERT_EQ(a->Wait(), WaitResult::kSignalled);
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
    threads.emplace_back([&, t] {
      std::unique_ptr<NamedSemaphore> own;
      if (t % 2 == 1) own = NamedSemaphore::Open(kSemaphore);
      NamedSemaphore& handle = own ? *own : *shared;
      for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(handle.Wait(t == 3 ? 10000 : kInfinite), WaitResult::kSignalled);
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++guarded;
        inside.fetch_sub(1);
        ASSERT_TRUE(handle.Release());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(guarded, 800);
}

TEST(NamedSemaphoreTest, HolderKilledBySigkillReleasesIt) {
  ScopedRuntimeDir dir;
  ChildPipe ready;
  const std::uint32_t pid =
      StartHelper("hold-semaphore Global\\QuillmarshSemaphore " + std::to_string(ready.write));
  ASSERT_NE(pid, 0u);
  ready.CloseWrite();
  ASSERT_TRUE(ready.WaitReady(10000)) << "helper did not take the semaphore";
  auto mine = NamedSemaphore::Create(kSemaphore, 1, 1);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(mine->Wait(30), WaitResult::kTimeout);
  KillHard(pid);
  EXPECT_EQ(mine->Wait(10000), WaitResult::kSignalled);
  EXPECT_TRUE(mine->Release());
}

TEST(NamedSemaphoreTest, FilesAreOwnerOnly) {
  ScopedRuntimeDir dir;
  auto semaphore = NamedSemaphore::Create(kSemaphore, 1, 1);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(ModeOf(dir.runtime()), 0700u);
  for (const char* suffix : {".guard", ".holders", ".lock"}) {
    EXPECT_EQ(ModeOf(dir.runtime() + "/semaphore.QuillmarshSemaphore" + suffix), 0600u) << suffix;
  }
}

TEST(NamedSectionTest, CreateOpenShareMemoryAndReportExistence) {
  ScopedRuntimeDir dir;
  EXPECT_EQ(NamedSection::Open(kSection), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  auto first = NamedSection::Create(kSection, 12);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(first->size(), 12u);
  auto* a = static_cast<std::uint32_t*>(first->MapView(12));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[0] | a[1] | a[2], 0u) << "a new section is zeroed";
  a[1] = 4242;

  auto second = NamedSection::Create(kSection, 64);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(second->size(), 12u) << "an existing section keeps its size";
  EXPECT_EQ(second->MapView(13), nullptr);
  auto* b = static_cast<std::uint32_t*>(second->MapView(0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[1], 4242u);
  b[2] = 1;
  EXPECT_EQ(a[2], 1u);
  EXPECT_TRUE(second->UnmapView(b));
  EXPECT_FALSE(second->UnmapView(b));

  EXPECT_EQ(ModeOf("/dev/shm" + NamedSectionShmName(kSection)), 0600u);
  EXPECT_EQ(ModeOf(dir.runtime() + "/section.QuillmarshFile.holders"), 0600u);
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
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(static_cast<std::uint32_t*>(again->MapView(12))[0], 7u);
  again.reset();
  reader.reset();
  EXPECT_EQ(NamedSection::Open(kSection), nullptr);
  const std::string shm = "/dev/shm" + NamedSectionShmName(kSection);
  EXPECT_NE(access(shm.c_str(), F_OK), 0) << "the memory must be unlinked";
  auto fresh = NamedSection::Create(kSection, 12);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(static_cast<std::uint32_t*>(fresh->MapView(12))[0], 0u);
}

TEST(NamedSectionTest, CrashedCreatorsBlockCountsAsAbsent) {
  ScopedRuntimeDir dir;
  ChildPipe ready;
  const std::uint32_t pid =
      StartHelper("hold-section Global\\QuillmarshFile " + std::to_string(ready.write) + " 4711");
  ASSERT_NE(pid, 0u);
  ready.CloseWrite();
  ASSERT_TRUE(ready.WaitReady(10000)) << "helper did not publish its section";
  {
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
  ChildPipe ready;
  const std::uint32_t holder =
      StartHelper("hold-section Global\\QuillmarshFile " + std::to_string(ready.write) + " 1");
  const std::uint32_t sleeper = StartHelper("sleep 60000");
  ASSERT_NE(holder, 0u);
  ASSERT_NE(sleeper, 0u);
  ready.CloseWrite();
  ASSERT_TRUE(ready.WaitReady(10000)) << "helper did not publish its section";
  auto section = NamedSection::Open(kSection);
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(section->IsMappedByProcess(holder));
  EXPECT_FALSE(section->IsMappedByProcess(sleeper)) << "a process without a view";
  EXPECT_FALSE(section->IsMappedByProcess(GetCurrentProcessId())) << "a handle is not a view";
  void* view = section->MapView(12);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(section->IsMappedByProcess(GetCurrentProcessId()));
  EXPECT_TRUE(section->UnmapView(view));
  EXPECT_FALSE(section->IsMappedByProcess(GetCurrentProcessId()));
  EXPECT_FALSE(section->IsMappedByProcess(0));
  auto other = NamedSection::Create(u"Global\\OtherSection", 12);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->IsMappedByProcess(holder)) << "another section's memory";
  KillHard(holder);
  KillHard(sleeper);
}

// Two processes of one user with different environments (one from a login session, one as a
// service or cron job would start it: no XDG_RUNTIME_DIR, another TMPDIR, HOME and folder) meet
// at the same block and semaphore, and the block a killed holder leaves is still discarded.
// The objects get names of this test's own in the real per-user folder.
class SessionEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUILLMARSH_RUNTIME_DIR");
    char pattern[] = "/tmp/qm-env-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    tag_ = "QmEnvTest." + std::to_string(getpid());
  }
  void TearDown() override {
    for (pid_t pid : started_) KillHard(static_cast<std::uint32_t>(pid));
    const std::string dir = DefaultNamedObjectRuntimeDirectory();
    for (const char* kind : {"section.", "semaphore."}) {
      for (const char* suffix : {".guard", ".holders", ".lock"}) {
        unlink((dir + "/" + kind + tag_ + suffix).c_str());
      }
    }
    shm_unlink(NamedSectionShmName(Utf8ToUtf16("Global\\" + tag_)).c_str());
    std::filesystem::remove_all(scratch_);
  }

  // Starts the helper in folder with exactly the given environment (plus PATH).
  pid_t Spawn(const std::vector<std::string>& args, std::vector<std::string> env,
              const std::string& folder) {
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<std::string> all = {HelperPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 0;
    started_.push_back(pid);
    return pid;
  }
  // Runs the helper to its end and returns what it wrote to its descriptor.
  std::string Ask(const std::string& mode, const std::vector<std::string>& env,
                  const std::string& folder) {
    ChildPipe out;
    const pid_t pid = Spawn({mode, "Global\\" + tag_, std::to_string(out.write)}, env, folder);
    out.CloseWrite();
    if (pid == 0) return "not started";
    std::string answer = out.ReadAll(10000);
    int status = 0;
    waitpid(pid, &status, 0);
    std::erase(started_, pid);
    return answer;
  }
  std::vector<std::string> SessionEnvironment() const {
    std::filesystem::create_directories(scratch_ + "/xdg");
    return {"XDG_RUNTIME_DIR=" + scratch_ + "/xdg", "TMPDIR=" + scratch_, "HOME=" + scratch_};
  }
  static std::vector<std::string> ServiceEnvironment() { return {"HOME=/", "TMPDIR=/var/tmp"}; }

  std::string scratch_;
  std::string tag_;
  std::vector<pid_t> started_;
};

TEST_F(SessionEnvironmentTest, SectionIsOnePerUser) {
  ChildPipe ready;
  const pid_t holder =
      Spawn({"hold-section", "Global\\" + tag_, std::to_string(ready.write), "4711"},
            SessionEnvironment(), scratch_);
  ASSERT_NE(holder, 0);
  ready.CloseWrite();
  ASSERT_TRUE(ready.WaitReady(10000)) << "holder did not publish its section";
  EXPECT_EQ(Ask("read-section", ServiceEnvironment(), "/"), "4711");
  EXPECT_EQ(Ask("read-section", SessionEnvironment(), "/"), "4711")
      << "the service's look must not have destroyed the block";
  KillHard(static_cast<std::uint32_t>(holder));
  EXPECT_EQ(Ask("read-section", ServiceEnvironment(), "/"), "absent")
      << "a killed holder's block counts as absent";
}

TEST_F(SessionEnvironmentTest, SemaphoreIsOnePerUser) {
  ChildPipe ready;
  const pid_t holder = Spawn({"hold-semaphore", "Global\\" + tag_, std::to_string(ready.write)},
                             SessionEnvironment(), scratch_);
  ASSERT_NE(holder, 0);
  ready.CloseWrite();
  ASSERT_TRUE(ready.WaitReady(10000)) << "holder did not take the semaphore";
  EXPECT_EQ(Ask("try-semaphore", ServiceEnvironment(), "/"), "taken");
  KillHard(static_cast<std::uint32_t>(holder));
  EXPECT_EQ(Ask("try-semaphore", ServiceEnvironment(), "/"), "free");
}

}  // namespace
}  // namespace qm::platform
