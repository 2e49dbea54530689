// Windows paths are native on Windows: no drive is mapped, and the native form is the path itself.
#include <gtest/gtest.h>

#include <string>

#include "platform/process/paths.h"

namespace qm::platform {
namespace {

TEST(ToNativePath, IsThePathItself) {
  struct Case {
    std::u16string_view in;
    const char* out;
  };
  const Case cases[] = {
      {u"c:\\quillplugin.log", "c:\\quillplugin.log"},
      {u"C:\\Program Files\\MT\\a.ini", "C:\\Program Files\\MT\\a.ini"},
      {u"d:/x/y", "d:/x/y"},
      {u"relative\\name.txt", "relative\\name.txt"},
      {u"c:\\caf\u00E9", "c:\\caf\xC3\xA9"},
      {u"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToNativePath(c.in), c.out);
  EXPECT_EQ(DrivePrefix(), "");
}

// A file in a drive's root or in the current folder needs no folder made; drive roots and the
// system folder exist through either separator.
TEST(FileHelpers, DriveRootsAndRelativeNamesNeedNoFolder) {
  EXPECT_TRUE(CreateParentDirectories(u"c:\\quillplugin.log"));
  EXPECT_TRUE(CreateParentDirectories(u"quillplugin.log"));
  EXPECT_TRUE(DirectoryExists(u"c:\\"));
  EXPECT_TRUE(DirectoryExists(u"C:/windows/system32"));
  EXPECT_FALSE(FileExists(u"c:\\windows"));
  EXPECT_FALSE(DirectoryExists(u"c:\\no such folder\\at all"));
}

}  // namespace
}  // namespace qm::platform
