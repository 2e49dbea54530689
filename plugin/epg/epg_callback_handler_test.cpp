#include "plugin/epg/epg_callback_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/text/text.h"
#include "plugin/epg/epg_test_support.h"
#include "tests/support/await.h"

namespace {

using qm::test_support::Await;
using namespace qm::epg_test;
namespace fs = std::filesystem;
using Handler = CQMTUEPGCallbackHandler;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::u16string U16(const fs::path& p) { return qm::platform::Utf8ToUtf16(p.string()); }

class EPGCallbackHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm-epg-cb-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    DrainLog();
  }
  void TearDown() override {
    DrainLog();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  FakeEPGSettings settings_;
};

TEST_F(EPGCallbackHandlerTest, ReportsSetTheCompletionCode) {
  struct Case {
    const char* what;
    int32_t (Handler::*report)();
    int32_t code;
    const char16_t* line;
  } cases[] = {
      {"no data", &Handler::NoEPGData, Handler::kNoData,
       u"Info. CQMTUEPGCallbackHandler::NoEPGData. No EPG data is detected on a current channel"},
      {"completed", &Handler::EPGParsingCompleted, Handler::kCompleted,
       u"Info. CQMTUEPGCallbackHandler::EPGParsingCompleted. EPG parsing is completed successfuly "
       u"on a current channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handler handler(&settings_);
    EXPECT_EQ(handler.GetCompletionCode(), Handler::kRunning);
    EXPECT_NE(handler.GetParsingTimer(), 0u);
    EXPECT_EQ((handler.*c.report)(), 1);
    EXPECT_EQ(handler.GetCompletionCode(), c.code);
    EXPECT_EQ(CountLines(DrainLog(), c.line), 1);
  }
}

TEST_F(EPGCallbackHandlerTest, ParsingTimerEndsASilentChannelWithTimedOut) {
  settings_.parsingTimeout = 30;
  settings_.noDataTimeout = 60000;
  Handler handler(&settings_);
  ASSERT_TRUE(Await([&] { return handler.GetParsingTimer() == 0; }));
  EXPECT_EQ(handler.GetCompletionCode(), Handler::kTimedOut);
  EXPECT_EQ(CountLines(DrainLog(),
                       u"Info. CQMTUEPGCallbackHandler::EPGParsingTimeoutFunc. EPG "
                       u"parsing is timed out on a current channel"),
            1);
  // A later report overwrites; deleting after the timer has fired is fine.
  handler.EPGParsingCompleted();
  EXPECT_EQ(handler.GetCompletionCode(), Handler::kCompleted);
}

TEST_F(EPGCallbackHandlerTest, ListingFileIsNamedAfterTheFrequencyInTheFolder) {
  setenv("QUILLMARSH_PREFIX", dir_.c_str(), 1);
  settings_.listingsDir = u"c:\\Guide";
  Handler handler(&settings_);
  const std::u16string listing =
      u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><tv>Caf\u00e9 &amp;</tv>";
  EXPECT_EQ(
      handler.OnEPGScheduleData(52000000, listing.c_str(), static_cast<int32_t>(listing.size())),
      1);
  unsetenv("QUILLMARSH_PREFIX");
  const fs::path file = dir_ / "drive_c" / "Guide" / "52000000.xml";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(ReadFile(file), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tv>Caf\xC3\xA9 &amp;</tv>");
  EXPECT_EQ(handler.GetWrittenFrequencies(), std::vector<int32_t>{52000000});
  EXPECT_EQ(CountLines(DrainLog(),
                       u"Info. CQMTUEPGCallbackHandler::OnEPGScheduleData. EPG data "
                       u"callback for freq 52000000"),
            1);
  // Nothing else in the folder: no temporary file left.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(EPGCallbackHandlerTest, FirstListingOfAFrequencyWins) {
  settings_.listingsDir = U16(dir_);
  Handler handler(&settings_);
  handler.OnEPGScheduleData(474000000, u"<tv>first</tv>", 14);
  handler.OnEPGScheduleData(482000000, u"<tv>other</tv>", 14);
  handler.OnEPGScheduleData(474000000, u"<tv>second</tv>", 15);
  EXPECT_EQ(ReadFile(dir_ / "474000000.xml"), "<tv>first</tv>");
  EXPECT_EQ(ReadFile(dir_ / "482000000.xml"), "<tv>other</tv>");
  EXPECT_EQ(handler.GetWrittenFrequencies(), (std::vector<int32_t>{474000000, 482000000}));
}

TEST_F(EPGCallbackHandlerTest, FrequencyIsWrittenSigned) {
  settings_.listingsDir = U16(dir_);
  Handler handler(&settings_);
  handler.OnEPGScheduleData(-1294967296, u"<tv/>", 5);  // 3 GHz held in 32 signed bits
  EXPECT_TRUE(fs::exists(dir_ / "-1294967296.xml"));
}

TEST_F(EPGCallbackHandlerTest, WholeMissingFolderPathIsCreated) {
  settings_.listingsDir = U16(dir_ / "a" / "b" / "c") + u"\\";  // one trailing backslash too
  settings_.listingsDir.pop_back();                             // (the settings drop it)
  Handler handler(&settings_);
  handler.OnEPGScheduleData(490000000, u"<tv/>", 5);
  EXPECT_EQ(ReadFile(dir_ / "a" / "b" / "c" / "490000000.xml"), "<tv/>");
}

TEST_F(EPGCallbackHandlerTest, ExistingListingIsReplacedByRenameNotRewrittenInPlace) {
  settings_.listingsDir = U16(dir_);
  const fs::path file = dir_ / "474000000.xml";
  std::ofstream(file) << "<tv>old listing</tv>";
  // A second name for the old file: a reader holding it open sees the whole old listing, never
  // a truncated or half-written one.
  fs::create_hard_link(file, dir_ / "reader-view");
  Handler handler(&settings_);
  handler.OnEPGScheduleData(474000000, u"<tv>new</tv>", 12);
  EXPECT_EQ(ReadFile(file), "<tv>new</tv>");
  EXPECT_EQ(ReadFile(dir_ / "reader-view"), "<tv>old listing</tv>");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(EPGCallbackHandlerTest, ListingsThatCannotBeWrittenStillCount) {
  struct Case {
    const char* what;
    std::function<std::u16string(const fs::path&)> dir;
  } cases[] = {
      {"no listings folder", [](const fs::path&) { return std::u16string(); }},
      {"a file where the folder should be",
       [](const fs::path& d) {
         std::ofstream(d / "plain-file") << "x";
         return U16(d / "plain-file" / "guide");
       }},
      {"a folder in place of the file",
       [](const fs::path& d) {
         fs::create_directories(d / "blocked" / "474000000.xml");
         return U16(d / "blocked");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.listingsDir = c.dir(dir_);
    Handler handler(&settings_);
    EXPECT_EQ(handler.OnEPGScheduleData(474000000, u"<tv/>", 5), 1);
    EXPECT_EQ(handler.GetWrittenFrequencies(), std::vector<int32_t>{474000000});
  }
  // No temporary file was left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(dir_))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A crash between creating a listing's temporary and renaming it leaves the temporary behind;
// the next handler removes such leftovers of ended writers and nothing else.
TEST_F(EPGCallbackHandlerTest, StartRemovesTemporariesLeftByACrashedWriter) {
  settings_.listingsDir = U16(dir_);
  const std::string ended = "2147483000";  // above any pid_max: no such process
  const std::vector<std::string> kept = {
      "474000000.xml", "474000000.xml." + std::to_string(getpid()) + ".0.tmp", "notes.tmp"};
  for (const std::string& name : kept) std::ofstream(dir_ / name) << "x";
  std::ofstream(dir_ / ("482000000.xml." + ended + ".7.tmp")) << "<tv>cut";
  Handler handler(&settings_);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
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
  settings.listingsDir = U16(dir);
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
