// The file helpers on paths the system composes the Windows way, under a folder of the test's
// own, on both systems (paths_posix_test.cpp and paths_win_test.cpp hold each system's mapping).
#include "platform/process/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/sys_test_support.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

// Takes each case folder through its life: absent, created as a parent, then holding a file. At
// each stage it asks both FileExists and DirectoryExists, so a helper that confuses the two kinds
// fails. Expected locations are built with std::filesystem from the temporary folder,
// independently of ToNativePath. The steps depend on their order, as the file is written only
// after its folder has been made.
TEST(FileHelpers, CreateParentsAndTestExistenceUnderAnyFolder) {
  test_support::ScopedTempDir dir;
  const std::u16string base = Utf8ToUtf16(dir.path());
  struct Case {
    const char* name;
    std::u16string folder;  // below base, Windows separators
    // Relative on purpose: joining an absolute path with '/' would drop the temporary folder.
    std::filesystem::path native;
  };
  const Case cases[] = {
      {"nested folders", u"\\logs\\deep", std::filesystem::path(u"logs") / u"deep"},
      {"a name beyond ASCII", u"\\caf\u00E9\\x", std::filesystem::path(u"caf\u00E9") / u"x"},
      {"forward slashes too", u"/fwd/slash", std::filesystem::path(u"fwd") / u"slash"},
  };
  for (const Case& c : cases) {
    const std::u16string folder = base + c.folder;
    const std::u16string log = folder + u"\\quillplugin.log";
    EXPECT_FALSE(DirectoryExists(folder)) << c.name;
    EXPECT_FALSE(FileExists(log)) << c.name;
    ASSERT_TRUE(CreateParentDirectories(log)) << c.name;
    EXPECT_TRUE(DirectoryExists(folder)) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(dir.path()) / c.native))
        << c.name;
    EXPECT_FALSE(FileExists(folder)) << c.name << ": a directory is not a file";
    EXPECT_FALSE(FileExists(log)) << c.name;
    // Opened through a filesystem path, not a narrow string, so the name beyond ASCII also works
    // on Windows.
    std::ofstream(std::filesystem::path(dir.path()) / c.native / u"quillplugin.log") << "x";
    EXPECT_TRUE(FileExists(log)) << c.name;
    EXPECT_FALSE(DirectoryExists(log)) << c.name;
    EXPECT_TRUE(CreateParentDirectories(log)) << c.name << ": already there";
    EXPECT_FALSE(CreateDirectories(log + u"\\sub")) << c.name << ": a file is in the way";
  }
  // Three levels are made in one call, with a trailing separator present.
  EXPECT_TRUE(CreateDirectories(base + u"\\a\\b\\c\\"));
  EXPECT_TRUE(DirectoryExists(base + u"\\a\\b\\c"));
}

}  // namespace
}  // namespace qm::platform
