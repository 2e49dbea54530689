// Atomic replacement: a failure at any step leaves the old file byte for byte and no temporary;
// stale temporaries of ended writers are removed, others are left alone.
#include "platform/process/file_replace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

// Files of a folder, by name.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-replace-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::u16string Path(const fs::path& p) const { return pf::Utf8ToUtf16(p.string()); }

  fs::path dir_;
};

TEST_F(FileReplaceTest, ReplacesTheWholeFileAndLeavesNoTemporary) {
  const fs::path file = dir_ / "map.ini";
  std::ofstream(file, std::ios::binary) << "an old and longer content";
  ASSERT_TRUE(pf::ReplaceFileContents(Path(file), "new"));
  EXPECT_EQ(ReadFile(file), "new");
  ASSERT_TRUE(pf::ReplaceFileContents(Path(dir_ / "fresh.ini"), std::string(10000, 'x')));
  EXPECT_EQ(ReadFile(dir_ / "fresh.ini"), std::string(10000, 'x'));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"fresh.ini", "map.ini"}));
  // The replacement keeps the old file's permissions.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(pf::ReplaceFileContents(Path(file), "newer"));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileReplaceTest, AFailedStepLeavesTheOldFileWholeAndNoTemporary) {
  const std::string old = "[Frequencies]\r\n107 = 12\r\n\r\n[EPGScanList]\r\n107 = \r\n";
  const struct Case {
    const char* what;
    std::string target;  // file name in the folder
    std::function<void(const fs::path&)> prepare;
  } cases[] = {
      {"the file system fills up midway", "full.ini", [](const fs::path&) {}},
      {"the name is taken by a folder", "taken",
       [](const fs::path& target) {
         fs::create_directory(target);
         std::ofstream(target / "inside") << "x";
       }},
      {"the folder is missing", "missing/map.ini", [](const fs::path&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_ / c.target;
    c.prepare(target);
    const fs::path witness = dir_ / "witness.ini";
    std::ofstream(witness, std::ios::binary) << old;
    const std::vector<std::string> before = Names(dir_);
    bool replaced = false;
    {
      FileSizeLimit limit(c.target == "full.ini" ? 64 : RLIM_INFINITY);
      // The witness stands for the old file where the target cannot hold one.
      replaced = pf::ReplaceFileContents(Path(c.target == "full.ini" ? witness : target),
                                         std::string(4096, 'n'));
    }
    EXPECT_FALSE(replaced);
    EXPECT_EQ(ReadFile(witness), old);
    EXPECT_EQ(Names(dir_), before) << "no temporary is left behind";
    fs::remove_all(target);
  }
}

TEST_F(FileReplaceTest, RemovesOnlyTemporariesOfEndedWriters) {
  // A pid above any pid_max names no process.
  const std::string ended = "2147483000";
  const std::string own = std::to_string(getpid());
  for (const std::string& name :
       std::vector<std::string>{"607000.xml." + ended + ".3.tmp", "607000.xml." + own + ".1.tmp",
                                "607000.xml.1.2.tmp", "notes.tmp", "607000.xml",
                                "x." + ended + ".tmp", "607000.xml." + ended + ".3.tmp.old"}) {
    std::ofstream(dir_ / name) << "x";
  }
  EXPECT_EQ(pf::RemoveStaleReplacementFiles(Path(dir_)), 1);
  EXPECT_FALSE(fs::exists(dir_ / ("607000.xml." + ended + ".3.tmp")));
  EXPECT_EQ(Names(dir_).size(), 6u);
  EXPECT_EQ(pf::RemoveStaleReplacementFiles(Path(dir_ / "absent")), 0);
}

}  // namespace
