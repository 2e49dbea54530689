// The Linux realisation's own process cases: the reaper, zombies, the host module handle read
// through the dynamic loader, and the global memory exports found through it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process/global_alloc.h"
#include "platform/process/process.h"
#include "platform/process/sys_test_support.h"
#include "quillmarsh/global_memory.h"

extern char** environ;

namespace qm::platform {
namespace {

using test_support::ChildReport;
using test_support::HelperPath;
using test_support::StartHelper;

// Waits (bounded) until the child has been collected by the reaper.
bool Reaped(std::uint32_t pid) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string proc = "/proc/" + std::to_string(pid);
  while (std::chrono::steady_clock::now() < limit) {
    if (access(proc.c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(CreateProcessTest, ChildrenAreReaped) {
  ChildReport out;
  const std::uint32_t pid = StartHelper("args " + test_support::Quoted(out.path()));
  ASSERT_NE(pid, 0u);
  EXPECT_FALSE(out.Read(10000).empty());
  EXPECT_TRUE(Reaped(pid)) << "the child stayed a zombie";
}

// The reaper collects only the children it started; a child started otherwise stays for its
// parent's own waitpid.
TEST(CreateProcessTest, ReaperLeavesOtherChildrenToTheirWaiters) {
  const std::string helper = HelperPath();
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>("exit"),
                  const_cast<char*>("7"), nullptr};
  pid_t own = 0;
  ASSERT_EQ(posix_spawn(&own, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  const std::uint32_t spawned = StartHelper("exit 3");
  ASSERT_NE(spawned, 0u);
  // Our own child stays a zombie until we collect it; a zombie does not count as running.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (IsProcessAlive(static_cast<std::uint32_t>(own)) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(IsProcessAlive(static_cast<std::uint32_t>(own)));
  EXPECT_EQ(access(("/proc/" + std::to_string(own)).c_str(), F_OK), 0)
      << "not reaped by anyone but its parent";
  int status = 0;
  ASSERT_EQ(waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(Reaped(spawned));
}

TEST(ProcessIdentityTest, HostModuleHandleIsTheMainProgramsLoadAddress) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<std::uint32_t>(getpid()));
  EXPECT_TRUE(IsProcessAlive(GetCurrentProcessId()));
  const std::uint32_t handle = GetHostModuleHandle();
  EXPECT_NE(handle, 0u);
  Dl_info info{};
  static int inMainProgram = 0;
  ASSERT_NE(dladdr(&inMainProgram, &info), 0);
  EXPECT_EQ(handle, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
}

// A sink finds the exports by their plain C names in the process's libqmplatform; what the host
// allocates it may free.
TEST(GlobalAllocTest, CExportsAreFoundByTheirPlainNames) {
  using AllocFn = void* (*)(uint32_t, size_t);
  using FreeFn = void* (*)(void*);
  auto alloc = reinterpret_cast<AllocFn>(dlsym(RTLD_DEFAULT, "QMGlobalAlloc"));
  auto release = reinterpret_cast<FreeFn>(dlsym(RTLD_DEFAULT, "QMGlobalFree"));
  ASSERT_NE(alloc, nullptr);
  ASSERT_NE(release, nullptr);
  auto* hostBlock = static_cast<std::uint32_t*>(GlobalAlloc(GPTR, 40));
  hostBlock[9] = 1;
  EXPECT_EQ(release(hostBlock), nullptr);
  auto* sinkBlock = static_cast<unsigned char*>(alloc(0x0040, 10));
  ASSERT_NE(sinkBlock, nullptr);
  EXPECT_EQ(std::memcmp(sinkBlock, "\0\0\0\0\0\0\0\0\0\0", 10), 0);
  EXPECT_EQ(QMGlobalFree(sinkBlock), nullptr);
}

}  // namespace
}  // namespace qm::platform
