/*
 * Drives CQMTUEPGCallbackHandler through its callbacks and checks what it leaves behind: a
 * completion code, log lines, a list of frequencies and listing files on disk. The fixture gives a
 * test its own temporary folder and a fake settings object, which the test fills in before it
 * constructs the handler, because folder and timeouts are expected to count from construction on.
 * Log lines are read by draining the log, so a count covers what was logged since the previous
 * drain. File checks compare raw bytes and also the number of folder entries, which exposes
 * leftover temporaries.
 */
#include "plugin/epg/epg_callback_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/environment.h"
#include "platform/process/process.h"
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

std::u16string U16(const fs::path& p) { return p.u16string(); }

class EPGCallbackHandlerTest : public ::testing::Test {
 protected:
  // The folder name joins process id and test name, so test processes running side by side do not
  // share one. It is removed before being created because an earlier process with the same id may
  // have left files, which would upset the entry counts.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm-epg-cb-" + std::to_string(qm::platform::GetCurrentProcessId()) + "-" +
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
  // Handlers receive a pointer to this member. They are locals of the test body, so they are
  // destroyed before the fixture and its settings.
  FakeEPGSettings settings_;
};

TEST_F(EPGCallbackHandlerTest, ReportsSetTheCompletionCode) {
  struct Case {
    const char* what;
    // A pointer to member lets one loop run both reports through the same checks.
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
    // A new handler per case is needed because the first case's report would otherwise leave its
    // code in place of kRunning.
    Handler handler(&settings_);
    EXPECT_EQ(handler.GetCompletionCode(), Handler::kRunning);
    EXPECT_NE(handler.GetParsingTimer(), 0u);
    EXPECT_EQ((handler.*c.report)(), 1);
    EXPECT_EQ(handler.GetCompletionCode(), c.code);
    EXPECT_EQ(CountLines(DrainLog(), c.line), 1);
  }
}

TEST_F(EPGCallbackHandlerTest, ParsingTimerEndsASilentChannelWithTimedOut) {
  // With 30 against 60000 the parsing timeout expires long before the no-data one, so the expected
  // code is kTimedOut and not kNoData.
  settings_.parsingTimeout = 30;
  settings_.noDataTimeout = 60000;
  Handler handler(&settings_);
  // The timer reads nonzero while it is armed and 0 once it has fired. The checks below rely on
  // the code and the log line being in place by the time 0 is seen.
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
  // A Windows path: on Linux it lies below the prefix folder, on Windows it is the folder itself.
  qm::platform::SetEnvironmentVariable("QUILLMARSH_PREFIX", dir_.string());
#ifdef _WIN32
  settings_.listingsDir = U16(dir_ / "drive_c" / "Guide");
#else
  settings_.listingsDir = u"c:\\Guide";
#endif
  Handler handler(&settings_);
  const std::u16string listing =
      u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><tv>Caf\u00e9 &amp;</tv>";
  EXPECT_EQ(
      handler.OnEPGScheduleData(52000000, listing.c_str(), static_cast<int32_t>(listing.size())),
      1);
  // Unset before the assertions, since a failing ASSERT_TRUE returns at once and would leave the
  // variable set for later tests in this process.
  qm::platform::UnsetEnvironmentVariable("QUILLMARSH_PREFIX");
  const fs::path file = dir_ / "drive_c" / "Guide" / "52000000.xml";
  ASSERT_TRUE(fs::exists(file));
  // The listing arrives as UTF-16 and is stored as UTF-8: the single unit U+00E9 becomes the two
  // bytes C3 A9. The entity &amp; passes through as it is, so the handler must not escape the text
  // a second time.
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
  // The last argument counts UTF-16 units without the terminator: 4 + 5 + 5 = 14 here.
  handler.OnEPGScheduleData(474000000, u"<tv>first</tv>", 14);
  handler.OnEPGScheduleData(482000000, u"<tv>other</tv>", 14);
  handler.OnEPGScheduleData(474000000, u"<tv>second</tv>", 15);
  EXPECT_EQ(ReadFile(dir_ / "474000000.xml"), "<tv>first</tv>");
  EXPECT_EQ(ReadFile(dir_ / "482000000.xml"), "<tv>other</tv>");
  // The repeated 474000000 adds no second entry, and the list keeps the order of arrival.
  EXPECT_EQ(handler.GetWrittenFrequencies(), (std::vector<int32_t>{474000000, 482000000}));
}

TEST_F(EPGCallbackHandlerTest, FrequencyIsWrittenSigned) {
  settings_.listingsDir = U16(dir_);
  Handler handler(&settings_);
  // 3000000000 - 4294967296 = -1294967296, and the file name keeps the minus sign.
  handler.OnEPGScheduleData(-1294967296, u"<tv/>", 5);  // 3 GHz held in 32 signed bits
  EXPECT_TRUE(fs::exists(dir_ / "-1294967296.xml"));
}

TEST_F(EPGCallbackHandlerTest, WholeMissingFolderPathIsCreated) {
  settings_.listingsDir = U16(dir_ / "a" / "b" / "c") + u"\\";  // one trailing backslash too
  settings_.listingsDir.pop_back();                             // (the settings drop it)
  Handler handler(&settings_);
  // SetUp made just dir_, so the handler has to create a, b and c before it can write.
  handler.OnEPGScheduleData(490000000, u"<tv/>", 5);
  EXPECT_EQ(ReadFile(dir_ / "a" / "b" / "c" / "490000000.xml"), "<tv/>");
}

TEST_F(EPGCallbackHandlerTest, ExistingListingIsReplacedByRenameNotRewrittenInPlace) {
  settings_.listingsDir = U16(dir_);
  const fs::path file = dir_ / "474000000.xml";
  // The unnamed stream closes at the end of the statement, so the old text is on disk before the
  // link is made.
  std::ofstream(file) << "<tv>old listing</tv>";
  // A second name for the old file: a reader holding it open sees the whole old listing, never
  // a truncated or half-written one.
  fs::create_hard_link(file, dir_ / "reader-view");
  Handler handler(&settings_);
  handler.OnEPGScheduleData(474000000, u"<tv>new</tv>", 12);
  EXPECT_EQ(ReadFile(file), "<tv>new</tv>");
  // Both names refer to one file, so a rewrite in place would show the new text here too. A rename
  // moves just the listing's name to a new file.
  EXPECT_EQ(ReadFile(dir_ / "reader-view"), "<tv>old listing</tv>");
  // The two entries are the listing and the link; a third would be a leftover temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(EPGCallbackHandlerTest, ListingsThatCannotBeWrittenStillCount) {
  struct Case {
    const char* what;
    // Sets up the obstacle below the test folder and returns the listings folder to use.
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
    // The frequency is recorded and 1 returned although no file came about, so an entry in this
    // list does not prove that a listing exists on disk.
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
  // Three names that must survive: a finished listing, a temporary carrying the id of this running
  // process, and a .tmp file that does not follow the listing pattern.
  const std::vector<std::string> kept = {
      "474000000.xml",
      "474000000.xml." + std::to_string(qm::platform::GetCurrentProcessId()) + ".0.tmp",
      "notes.tmp"};
  for (const std::string& name : kept) std::ofstream(dir_ / name) << "x";
  std::ofstream(dir_ / ("482000000.xml." + ended + ".7.tmp")) << "<tv>cut";
  // No callback is made, so the cleanup has to be complete when the constructor returns.
  Handler handler(&settings_);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

}  // namespace
