// The Linux replacement's own cases: the old file's permissions carry over, and a file system
// that fills up midway leaves the old file whole and no temporary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/file_replace.h"
#include "platform/process/sys_test_support.h"
#include "platform/text/text.h"
#include "tests/support/file_size_limit.h"

namespace fs = std::filesystem;
namespace pf = qm::platform;
using qm::test_support::FileSizeLimit;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileReplacePosixTest, KeepsTheOldFilesPermissions) {
  pf::test_support::ScopedTempDir temp;
  const fs::path file = fs::path(temp.path()) / "map.ini";
  std::ofstream(file, std::ios::binary) << "old";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(pf::ReplaceFileContents(pf::Utf8ToUtf16(file.string()), "newer"));
  EXPECT_EQ(ReadFile(file), "newer");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FileReplacePosixTest, AFileSystemThatFillsUpMidwayLeavesTheOldFileWhole) {
  pf::test_support::ScopedTempDir temp;
  const fs::path file = fs::path(temp.path()) / "map.ini";
  const std::string old = "[Frequencies]\r\n107 = 12\r\n";
  std::ofstream(file, std::ios::binary) << old;
  const std::vector<std::string> before = Names(temp.path());
  bool replaced = true;
  {
    FileSizeLimit limit(64);
    replaced = pf::ReplaceFileContents(pf::Utf8ToUtf16(file.string()), std::string(4096, 'n'));
  }
  EXPECT_FALSE(replaced);
  EXPECT_EQ(ReadFile(file), old);
  EXPECT_EQ(Names(temp.path()), before) << "no temporary is left behind";
}

}  // namespace
