#include "platform/process/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/process/global_alloc.h"
#include "platform/text/text.h"
#include "quillmarsh/global_memory.h"

namespace qm::platform {
namespace {

std::string ModulePath() { return std::string(QM_LIB_DIR) + "/libplatform_sys_test_module.so"; }

TEST(ModuleTest, LoadsThroughABackslashPathAndFindsExports) {
  std::string windowsPath = ModulePath();
  for (char& c : windowsPath) c = c == '/' ? '\\' : c;
  ModuleHandle module = LoadLibrary(Utf8ToUtf16(windowsPath));
  ASSERT_NE(module, nullptr) << LastModuleError();
  EXPECT_EQ(LastModuleError(), "");
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "QmSysTestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(GetProcAddress(module, "QMSRV_DLLGetSinkControl"), nullptr);
  EXPECT_NE(LastModuleError().find("QMSRV_DLLGetSinkControl"), std::string::npos)
      << LastModuleError();
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(nullptr));
}

// A pinned module survives its last FreeLibrary: code taken from it stays callable.
TEST(ModuleTest, PinnedModuleStaysLoadedAfterFree) {
  const std::string path = ModulePath();
  ModuleHandle module = LoadLibrary(Utf8ToUtf16(path));
  ASSERT_NE(module, nullptr) << LastModuleError();
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "QmSysTestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(PinModuleContaining(reinterpret_cast<const void*>(answer))) << LastModuleError();
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded despite the pin";
  EXPECT_EQ(answer(), 42);

  int onTheStack = 0;
  EXPECT_FALSE(PinModuleContaining(&onTheStack));
  EXPECT_FALSE(PinModuleContaining(nullptr));
  EXPECT_FALSE(IsProcessExiting());
}

TEST(ModuleTest, MissingModuleFailsWithTheLoaderText) {
  EXPECT_EQ(LoadLibrary(u"\\nonexistent\\Sources\\sink.so"), nullptr);
  EXPECT_NE(LastModuleError().find("/nonexistent/Sources/sink.so"), std::string::npos)
      << LastModuleError();
  EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
}

TEST(GlobalAllocTest, ZeroedBlocksAndTheCExports) {
  auto* block = static_cast<unsigned char*>(GlobalAlloc(GPTR, 4096));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(GlobalLock(block), block);
  EXPECT_TRUE(GlobalUnlock(block));
  EXPECT_EQ(GlobalFree(block), nullptr);
  void* empty = GlobalAlloc(GPTR, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(GlobalFree(empty), nullptr);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);

  // A sink finds the exports by their plain C names; what the host allocates it may free.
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
