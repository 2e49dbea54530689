#ifdef _WIN32
#include "platform/win32.h"  // first: GetModuleHandleW without the macros that clash
#else
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/process/global_alloc.h"
#include "platform/process/module.h"
#include "platform/process/paths.h"
#include "platform/text/text.h"
#include "quillmarsh/global_memory.h"

namespace qm::platform {
namespace {

std::string ModulePath() { return std::string(QM_LIB_DIR) + "/" + QM_SYS_TEST_MODULE_NAME; }

// Whether the module at `path` is still loaded in this process (without loading it).
bool StillLoaded(const std::string& path) {
#ifdef _WIN32
  const std::u16string native = Utf8ToUtf16(path);
  return ::GetModuleHandleW(reinterpret_cast<const wchar_t*>(native.c_str())) != nullptr;
#else
  return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
#endif
}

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
  EXPECT_TRUE(StillLoaded(path)) << "unloaded despite the pin";
  EXPECT_EQ(answer(), 42);

  int onTheStack = 0;
  EXPECT_FALSE(PinModuleContaining(&onTheStack));
  EXPECT_FALSE(PinModuleContaining(nullptr));
  EXPECT_FALSE(IsProcessExiting());
}

// The loader's text names the file (dlerror does; on Windows the layer puts the path first).
TEST(ModuleTest, MissingModuleFailsWithTheLoaderText) {
  const std::u16string missing = u"\\nonexistent\\Sources\\sink.so";
  EXPECT_EQ(LoadLibrary(missing), nullptr);
  EXPECT_NE(LastModuleError().find(ToNativePath(missing)), std::string::npos) << LastModuleError();
  EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
}

TEST(GlobalAllocTest, ZeroedBlocks) {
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
}

// What the host allocates a module may free, and the other way round (on Windows each module has
// a copy of the layer of its own).
TEST(GlobalAllocTest, BlocksCrossModules) {
  ModuleHandle module = LoadLibrary(Utf8ToUtf16(ModulePath()));
  ASSERT_NE(module, nullptr) << LastModuleError();
  auto alloc =
      reinterpret_cast<void* (*)(unsigned)>(GetProcAddress(module, "QmSysTestModuleAlloc"));
  auto release = reinterpret_cast<void* (*)(void*)>(GetProcAddress(module, "QmSysTestModuleFree"));
  ASSERT_NE(alloc, nullptr);
  ASSERT_NE(release, nullptr);
  auto* hostBlock = static_cast<std::uint32_t*>(QMGlobalAlloc(GPTR, 40));
  ASSERT_NE(hostBlock, nullptr);
  hostBlock[9] = 1;
  EXPECT_EQ(release(hostBlock), nullptr);
  auto* moduleBlock = static_cast<unsigned char*>(alloc(10));
  ASSERT_NE(moduleBlock, nullptr);
  EXPECT_EQ(std::memcmp(moduleBlock, "\0\0\0\0\0\0\0\0\0\0", 10), 0);
  EXPECT_EQ(QMGlobalFree(moduleBlock), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
}  // namespace qm::platform
