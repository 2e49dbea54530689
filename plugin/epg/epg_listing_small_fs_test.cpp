// The listing folder on a small tmpfs that fills up and turns read-only (Linux: the test runs
// through tests/support/small_fs_run.sh, which mounts it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "plugin/epg/epg_callback_handler.h"
#include "plugin/epg/epg_test_support.h"

namespace {

using namespace qm::epg_test;
namespace fs = std::filesystem;
using Handler = CQMTUEPGCallbackHandler;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The listings folder on a real file system (a small tmpfs, see tests/support/small_fs_run.sh)
// that fills up, and then is made read-only: the write fails with the system's reason on
// standard error and in the log, the listing already there stays whole, no temporary is left,
// and once the fault is gone the next listing is written.
TEST(ListingFolderOnASmallFileSystem, FullThenReadOnly) {
  const char* mount = std::getenv("QM_SMALL_TMPFS");
  if (mount == nullptr)
    GTEST_SKIP() << "needs a small tmpfs named by QM_SMALL_TMPFS: ctest runs this case through "
                    "tests/support/small_fs_run.sh (test epg_listings_small_fs)";
  const fs::path root = mount;
  const fs::path dir = root / "listings";
  fs::create_directories(dir);
  const fs::path file = dir / "474000000.xml";
  const std::string old = "<tv>" + std::string(20000, 'o') + "</tv>";
  std::ofstream(file, std::ios::binary) << old;
  FakeEPGSettings settings;
  settings.listingsDir = qm::platform::Utf8ToUtf16(dir.string());
  const std::u16string listing = u"<tv>" + std::u16string(40000, u'n') + u"</tv>";

  struct Case {
    const char* what;
    const char* reason;
    std::function<void()> fault, mend;
  } cases[] = {
      {"full", "No space left on device",
       [&] {
         const int fd = ::open((root / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         const std::string block(4096, 'f');
         while (::write(fd, block.data(), block.size()) > 0) {
         }
         ::close(fd);
       },
       [&] { fs::remove(root / "filler"); }},
      {"read-only", "Read-only file system",
       [&] { ASSERT_EQ(std::system(("mount -o remount,ro " + root.string()).c_str()), 0); },
       [&] { ASSERT_EQ(std::system(("mount -o remount,rw " + root.string()).c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DrainLog();
    c.fault();
    testing::internal::CaptureStderr();
    {
      Handler handler(&settings);
      EXPECT_EQ(handler.OnEPGScheduleData(474000000, listing.c_str(), 0), 1);
      EXPECT_EQ(handler.GetWrittenFrequencies(), std::vector<int32_t>{474000000});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string problem = "Listing file " + file.string() + " cannot be written (" +
                                c.reason + "); the listing already there, if any, is kept";
    EXPECT_NE(err.find("quillmarsh: " + problem), std::string::npos) << err;
    bool logged = false;
    for (const std::u16string& line : DrainLog()) {
      logged |= qm::platform::Utf16ToUtf8(line).starts_with(
          "Error. CQMTUEPGCallbackHandler::OnEPGScheduleData. " + problem);
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(ReadFile(file), old);
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();

    c.mend();
    {
      Handler handler(&settings);
      handler.OnEPGScheduleData(474000000, listing.c_str(), 0);
    }
    EXPECT_EQ(ReadFile(file), qm::platform::Utf16ToUtf8(listing));
    std::ofstream(file, std::ios::binary) << old;
  }
}
