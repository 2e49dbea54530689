// The Linux realisation of the named objects: names, runtime folder, file modes, and what it
// adds to Windows' behaviour.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ipc/named_object_paths.h"
#include "platform/ipc/named_section.h"
#include "platform/ipc/named_semaphore.h"
#include "platform/process/last_error.h"
#include "platform/process/sys_test_support.h"

namespace qm::platform {
namespace {

using test_support::ChildReport;
using test_support::HelperPath;
using test_support::KillHard;
using test_support::Quoted;
using test_support::ScopedRuntimeDir;
using test_support::ScopedTempDir;
using test_support::StartHelper;

constexpr char16_t kSemaphore[] = u"Global\\QuillmarshSemaphore";
constexpr char16_t kSection[] = u"Global\\QuillmarshFile";

// Returns the permission bits without the file type. A missing file gives 0, which matches none of
// the modes expected below, so absence fails those checks too.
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
  // An inherited override would append a hash and break the exact comparison that follows.
  unsetenv("QUILLMARSH_RUNTIME_DIR");
  const std::string perUser = "/quillmarsh-" + std::to_string(geteuid()) + ".QuillmarshFile";
  EXPECT_EQ(NamedSectionShmName(kSection), perUser);
  ScopedRuntimeDir dir;
  const std::string isolated = NamedSectionShmName(kSection);
  // With position 0, rfind can match only at the very start, so this is a "starts with" test. The
  // extra dot proves that a suffix was added without fixing the hash value.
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
  // Copied because the setenv calls below may invalidate the text getenv returned; afterwards
  // `savedXdg` serves only to tell set from unset.
  const std::string xdg = savedXdg ? savedXdg : "";
  for (const auto& e : environments) {
    e.xdg ? setenv("XDG_RUNTIME_DIR", e.xdg, 1) : unsetenv("XDG_RUNTIME_DIR");
    e.tmpdir ? setenv("TMPDIR", e.tmpdir, 1) : unsetenv("TMPDIR");
    // This call creates the folder when it is missing, so it must come before the mode check.
    EXPECT_EQ(NamedObjectRuntimeDirectory(), expected) << (e.xdg ? e.xdg : "(unset)");
    EXPECT_EQ(ModeOf(expected), 0700u);
  }
  savedXdg ? setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
  unsetenv("TMPDIR");
}

// The semaphore stays open while the modes are read. Its file names use the base name, without
// "Global\".
TEST(NamedSemaphoreTest, FilesAreOwnerOnly) {
  ScopedRuntimeDir dir;
  auto semaphore = NamedSemaphore::Create(kSemaphore, 1, 1);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(ModeOf(dir.runtime()), 0700u);
  for (const char* suffix : {".guard", ".holders", ".lock"}) {
    EXPECT_EQ(ModeOf(dir.runtime() + "/semaphore.QuillmarshSemaphore" + suffix), 0600u) << suffix;
  }
}

TEST(NamedSectionTest, MemoryAndFilesAreOwnerOnlyAndUnlinkedWithTheLastHandle) {
  ScopedRuntimeDir dir;
  auto section = NamedSection::Create(kSection, 12);
  ASSERT_NE(section, nullptr);
  // Linux shows POSIX shared memory as files under /dev/shm, and the name brings its own leading
  // slash, so joining the two gives a path that stat and access can use.
  const std::string shm = "/dev/shm" + NamedSectionShmName(kSection);
  EXPECT_EQ(ModeOf(shm), 0600u);
  EXPECT_EQ(ModeOf(dir.runtime() + "/section.QuillmarshFile.holders"), 0600u);
  section.reset();
  EXPECT_NE(access(shm.c_str(), F_OK), 0) << "the memory must be unlinked";
}

// Two processes of one user with different environments (one from a login session, one as a
// service or cron job would start it: no XDG_RUNTIME_DIR, another TMPDIR, HOME and folder) meet
// at the same block and semaphore, and the block a killed holder leaves is still discarded.
// The objects get names of this test's own in the real per-user folder.
class SessionEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cleanup and the name functions in this process must refer to the per-user folder that
    // the helpers use, as their environments carry no override.
    unsetenv("QUILLMARSH_RUNTIME_DIR");
    // The process id keeps test runs going on at the same time, and the user's real objects,
    // apart.
    tag_ = "QmEnvTest." + std::to_string(getpid());
  }
  void TearDown() override {
    // The helpers go first, so none is still using the files while they are unlinked.
    for (pid_t pid : started_) KillHard(static_cast<std::uint32_t>(pid));
    const std::string dir = DefaultNamedObjectRuntimeDirectory();
    for (const char* kind : {"section.", "semaphore."}) {
      for (const char* suffix : {".guard", ".holders", ".lock"}) {
        // Each combination of kind and suffix is tried; unlink simply fails for those that do not
        // exist.
        unlink((dir + "/" + kind + tag_ + suffix).c_str());
      }
    }
    shm_unlink(NamedSectionShmName(Utf8ToUtf16("Global\\" + tag_)).c_str());
  }

  // Starts the helper in folder with exactly the given environment (plus PATH).
  pid_t Spawn(const std::vector<std::string>& args, std::vector<std::string> env,
              const std::string& folder) {
    env.push_back("PATH=/usr/bin:/bin");
    // `all` and `env` own the text that argv and envp point into, so neither may change once the
    // pointers are taken. Both pointer lists must end in a null.
    std::vector<std::string> all = {HelperPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child changes folder. It does so before the program is loaded, so a relative helper
    // path would be looked up in `folder`.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    // posix_spawn returns its error code instead of setting errno. Callers see a failure as pid 0.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 0;
    started_.push_back(pid);
    return pid;
  }
  // Runs the helper to its end and returns its answer.
  std::string Ask(const std::string& mode, const std::vector<std::string>& env,
                  const std::string& folder) {
    ChildReport out;
    const pid_t pid = Spawn({mode, "Global\\" + tag_, out.path()}, env, folder);
    if (pid == 0) return "not started";
    int status = 0;
    // Waiting for the exit first means that the helper has finished writing when its answer is
    // read.
    waitpid(pid, &status, 0);
    // Once reaped, the pid may be given to another process, which TearDown would then kill.
    std::erase(started_, pid);
    return out.Read(10000);
  }
  std::vector<std::string> SessionEnvironment() const {
    // The folder has to exist: a helper that did follow XDG_RUNTIME_DIR could then really place
    // its objects there, miss the service's, and so fail the test.
    std::filesystem::create_directories(scratch_.path() + "/xdg");
    return {"XDG_RUNTIME_DIR=" + scratch_.path() + "/xdg", "TMPDIR=" + scratch_.path(),
            "HOME=" + scratch_.path()};
  }
  static std::vector<std::string> ServiceEnvironment() { return {"HOME=/", "TMPDIR=/var/tmp"}; }

  ScopedTempDir scratch_;
  std::string tag_;
  std::vector<pid_t> started_;
};

// The holder publishes 4711 from the session environment, and the service reads it first. The
// second read, from the session side, shows that the first reader's closing left the block in
// place. No helper has the section open after the kill, so the last answer must be "absent".
TEST_F(SessionEnvironmentTest, SectionIsOnePerUser) {
  ChildReport ready;
  const pid_t holder = Spawn({"hold-section", "Global\\" + tag_, ready.path(), "4711"},
                             SessionEnvironment(), scratch_.path());
  ASSERT_NE(holder, 0);
  ASSERT_TRUE(ready.WaitReady(10000)) << "holder did not publish its section";
  EXPECT_EQ(Ask("read-section", ServiceEnvironment(), "/"), "4711");
  EXPECT_EQ(Ask("read-section", SessionEnvironment(), "/"), "4711")
      << "the service's look must not have destroyed the block";
  KillHard(static_cast<std::uint32_t>(holder));
  EXPECT_EQ(Ask("read-section", ServiceEnvironment(), "/"), "absent")
      << "a killed holder's block counts as absent";
}

// "free" at the end may come from a count given back or from a new semaphore, as no handle is left
// after the kill; the test accepts either. What matters is that the service saw "taken" before,
// which it can only do when both use the same object.
TEST_F(SessionEnvironmentTest, SemaphoreIsOnePerUser) {
  ChildReport ready;
  const pid_t holder = Spawn({"hold-semaphore", "Global\\" + tag_, ready.path()},
                             SessionEnvironment(), scratch_.path());
  ASSERT_NE(holder, 0);
  ASSERT_TRUE(ready.WaitReady(10000)) << "holder did not take the semaphore";
  EXPECT_EQ(Ask("try-semaphore", ServiceEnvironment(), "/"), "taken");
  KillHard(static_cast<std::uint32_t>(holder));
  EXPECT_EQ(Ask("try-semaphore", ServiceEnvironment(), "/"), "free");
}

}  // namespace
}  // namespace qm::platform
