// Atomic replacement: a failure at any step leaves the old file byte for byte and no temporary;
// stale temporaries of ended writers are removed, others are left alone.
#include "platform/process/file_replace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/process/sys_test_support.h"
#include "platform/text/text.h"

namespace fs = std::filesystem;
namespace pf = qm::platform;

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
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FileReplaceTest : public ::testing::Test {
 protected:
  std::u16string Path(const fs::path& p) const { return pf::Utf8ToUtf16(p.string()); }

  pf::test_support::ScopedTempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(FileReplaceTest, ReplacesTheWholeFileAndLeavesNoTemporary) {
  const fs::path file = dir_ / "map.ini";
  std::ofstream(file, std::ios::binary) << "an old and longer content";
  ASSERT_TRUE(pf::ReplaceFileContents(Path(file), "new"));
  EXPECT_EQ(ReadFile(file), "new");
  ASSERT_TRUE(pf::ReplaceFileContents(Path(dir_ / "fresh.ini"), std::string(10000, 'x')));
  EXPECT_EQ(ReadFile(dir_ / "fresh.ini"), std::string(10000, 'x'));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"fresh.ini", "map.ini"}));
}

TEST_F(FileReplaceTest, AFailedStepLeavesTheOldFileWholeAndNoTemporary) {
  const std::string old = "[Frequencies]\r\n107 = 12\r\n\r\n[EPGScanList]\r\n107 = \r\n";
  const struct Case {
    const char* what;
    std::string target;  // file name in the folder
    std::function<void(const fs::path&)> prepare;
  } cases[] = {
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
    const bool replaced = pf::ReplaceFileContents(Path(target), std::string(4096, 'n'));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(ReadFile(witness), old);
    EXPECT_EQ(Names(dir_), before) << "no temporary is left behind";
    fs::remove_all(target);
  }
}

TEST_F(FileReplaceTest, RemovesOnlyTemporariesOfEndedWriters) {
  // A pid above any pid_max (a multiple of 4, as Windows ids are) names no process.
  const std::string ended = "2147483000";
  const std::string own = std::to_string(pf::GetCurrentProcessId());
  const std::uint32_t runningId = pf::test_support::StartHelper("sleep 60000");
  ASSERT_NE(runningId, 0u);
  const std::string running = std::to_string(runningId);
  for (const std::string& name :
       std::vector<std::string>{"607000.xml." + ended + ".3.tmp", "607000.xml." + own + ".1.tmp",
                                "607000.xml." + running + ".2.tmp", "notes.tmp", "607000.xml",
                                "x." + ended + ".tmp", "607000.xml." + ended + ".3.tmp.old"}) {
    std::ofstream(dir_ / name) << "x";
  }
  EXPECT_EQ(pf::RemoveStaleReplacementFiles(Path(dir_)), 1);
  EXPECT_FALSE(fs::exists(dir_ / ("607000.xml." + ended + ".3.tmp")));
  EXPECT_EQ(Names(dir_).size(), 6u);
  EXPECT_EQ(pf::RemoveStaleReplacementFiles(Path(dir_ / "absent")), 0);
  pf::test_support::KillHard(runningId);
}

}  // namespace
