// The Linux realisation's own path cases: drive letters mapped under the prefix, the default
// prefix under HOME, and the file helpers through a mapped drive.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/paths.h"

namespace qm::platform {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable for the length of the test.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // Keeps "not set" apart from "set to empty", so the destructor restores the right one of the
    // two.
    had_ = old != nullptr;
    // Copied, because the setenv or unsetenv below may invalidate the pointer from getenv.
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(ToNativePath, MapsWindowsPaths) {
  ScopedEnv prefix("QUILLMARSH_PREFIX", "/p");
  struct Case {
    std::u16string_view in;
    const char* out;
  };
  // Covers both letter cases, a bare drive, a drive without a separator, mixed separators, and
  // paths with no drive, which get no prefix.
  const Case cases[] = {
      {u"c:\\quillplugin.log", "/p/drive_c/quillplugin.log"},
      {u"C:\\Program Files\\MT\\a.ini", "/p/drive_c/Program Files/MT/a.ini"},
      {u"D:", "/p/drive_d"},
      {u"d:/x/y", "/p/drive_d/x/y"},
      {u"c:x.log", "/p/drive_c/x.log"},
      {u"/opt/quill\\Sources\\MyTheatre\\freq.ini", "/opt/quill/Sources/MyTheatre/freq.ini"},
      {u"relative\\name.txt", "relative/name.txt"},
      {u"c:\\caf\u00E9", "/p/drive_c/caf\xC3\xA9"},
      {u"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToNativePath(c.in), c.out);
}

TEST(ToNativePath, DefaultPrefixIsUnderHome) {
  ScopedEnv prefix("QUILLMARSH_PREFIX", nullptr);
  // HOME is set as well, so the result does not depend on who runs the test.
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(DrivePrefix(), "/home/tester/.quillmarsh");
  EXPECT_EQ(ToNativePath(u"c:\\quillplugin.log"),
            "/home/tester/.quillmarsh/drive_c/quillplugin.log");
}

TEST(FileHelpers, CreateParentsAndTestExistence) {
  // The process id keeps test runs that overlap out of each other's folder.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qm_paths_test_" + std::to_string(getpid()));
  // Clears what an earlier run with the same id may have left, since the first checks expect
  // nothing to exist.
  std::filesystem::remove_all(root);
  ScopedEnv prefix("QUILLMARSH_PREFIX", root.c_str());

  const std::u16string log = u"c:\\logs\\deep\\quillplugin.log";
  EXPECT_FALSE(DirectoryExists(u"c:\\logs\\deep"));
  EXPECT_FALSE(FileExists(log));
  ASSERT_TRUE(CreateParentDirectories(log));
  EXPECT_TRUE(DirectoryExists(u"c:\\logs\\deep"));
  // Looks at the real location under the prefix, without going through the helpers being tested.
  EXPECT_TRUE(std::filesystem::is_directory(root / "drive_c" / "logs" / "deep"));
  EXPECT_FALSE(FileExists(u"c:\\logs\\deep"));  // a directory is not a file
  EXPECT_FALSE(FileExists(log));
  // The file can only be opened because its parent folders were created above.
  std::ofstream(ToNativePath(log)) << "x";
  EXPECT_TRUE(FileExists(log));
  EXPECT_TRUE(CreateParentDirectories(log));  // already there
  EXPECT_TRUE(CreateDirectories(u"c:\\a\\b\\c\\"));
  EXPECT_TRUE(DirectoryExists(u"c:\\a\\b\\c"));
  // The walk passes the file's own name with EEXIST, then mkdir of "sub" beneath it fails.
  EXPECT_FALSE(CreateDirectories(log + u"\\sub"));  // a file is in the way
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qm::platform
