// The tests' channel database writer (tests/support/channel_database_writer.h) read back through
// this system's reader: libmdb on Linux, ODBC through the Access driver's stand-in under Wine.
// The adapter's and the editor's tests rely on both systems holding the same rows.
#include "tests/support/channel_database_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/channel_database.h"
#include "common/channel_database_test_cases.h"
#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;
using namespace channel_database_test;
using qm::test_support::ChannelDatabaseTables;
using qm::test_support::WriteChannelDatabase;

// Puts kLongName in place of each LONGNAME marker, which kMainDb holds twice: as the name of
// channel 5 and of list 2. Every search starts again at the front, so the loop ends only because
// kLongName, a plain run of the alphabet, does not itself contain the marker.
std::string MainDb() {
  std::string s = kMainDb;
  for (std::size_t at; (at = s.find("LONGNAME")) != std::string::npos;) {
    s.replace(at, 8, kLongName);
  }
  return s;
}

// Gives each test a folder of its own, so the writer and the reader meet only in the file that
// test wrote.
class ChannelDatabaseWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; the serial number does so
    // for the tests within one process.
    static std::atomic<int> serial{0};
    dir_ = fs::temp_directory_path() /
           ("qm_channels_writer_" + std::to_string(qm::platform::GetCurrentProcessId()) + "_" +
            std::to_string(serial++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code passed in, a folder that cannot be removed does not throw out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The reader is handed only the folder, so this file name has to be the one it looks for there.
  fs::path File() const { return dir_ / "channels.mdb"; }
  int32_t Read(ChannelDatabase& db) const { return ReadChannelDatabase(dir_.u16string(), db); }

  fs::path dir_;
};

// Truncated numbers, NULL columns, text beyond ASCII, repeated ids, lists without rows.
TEST_F(ChannelDatabaseWriterTest, MainDatabaseReadsBackAsTheReadersTestsExpect) {
  ASSERT_EQ(WriteChannelDatabase(File(), MainDb()), "");
  ChannelDatabase db;
  ASSERT_EQ(Read(db), 1);
  ExpectMainChannels(db);
}

// The single quotes matter where rows go in through SQL, which delimits text with them. Channel 2
// mixes a JSON escape with a letter written directly, and both must arrive as the same kind of
// text.
TEST_F(ChannelDatabaseWriterTest, NamesWithQuotesAndTextBeyondAscii) {
  ASSERT_EQ(WriteChannelDatabase(File(), R"({
    "channels": [{"CHID": 1, "Name": "Rock 'n' Roll \"TV\"", "FavID": 1},
                 {"CHID": 2, "Name": "Caf\u00e9 'Ä'", "FavID": 1},
                 {"CHID": 3, "Name": "", "FavID": 1}],
    "favorites": [{"FavID": 1, "Name": "It's"}]})"),
            "");
  ChannelDatabase db;
  ASSERT_EQ(Read(db), 1);
  // Checked before the lookups below, because indexing the map with a missing id would add an
  // empty record.
  ASSERT_EQ(db.Channels.size(), 3u);
  EXPECT_EQ(db.Channels[1].Name, u"Rock 'n' Roll \"TV\"");
  EXPECT_EQ(db.Channels[2].Name, u"Caf\u00E9 'Ä'");
  EXPECT_EQ(db.Channels[3].Name, u"");
  EXPECT_EQ(db.Channels[1].FavoriteName, u"It's");
}

TEST_F(ChannelDatabaseWriterTest, LeftOutTables) {
  struct Case {
    const char* what;
    ChannelDatabaseTables tables;
    int32_t result;
    std::size_t channels;
  };
  // Without Favorites the same six channels arrive as in the full database, since a list without a
  // row does not drop its channels. Without Channels the read gives 0 and no channels.
  const Case cases[] = {
      {"no Favorites table", {true, false}, 1, 6},
      {"no Channels table", {false, true}, 0, 0},
      {"neither table", {false, false}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(WriteChannelDatabase(File(), MainDb(), c.tables), "");
    ChannelDatabase db;
    EXPECT_EQ(Read(db), c.result);
    EXPECT_EQ(db.Channels.size(), c.channels);
  }
}

// A rewrite replaces the file: nothing of the earlier rows stays.
TEST_F(ChannelDatabaseWriterTest, RewriteReplacesTheRows) {
  ASSERT_EQ(WriteChannelDatabase(File(), MainDb()), "");
  // The second description shares no channel id with the first, so a single channel 4 shows that
  // the six earlier ones are gone.
  ASSERT_EQ(WriteChannelDatabase(File(), R"({"channels": [{"CHID": 4, "FavID": 1}],
                                             "favorites": [{"FavID": 1, "Name": "R"}]})"),
            "");
  ChannelDatabase db;
  ASSERT_EQ(Read(db), 1);
  ASSERT_EQ(db.Channels.size(), 1u);
  EXPECT_EQ(db.Channels.begin()->first, 4);
}

TEST_F(ChannelDatabaseWriterTest, MalformedDescriptionSaysWhatIsWrong) {
  const std::string problem =
      WriteChannelDatabase(File(), R"({"channels": [{"CHID": 1, "Nmae": "typo"}]})");
  EXPECT_NE(problem.find("Nmae"), std::string::npos) << problem;
  // The folder starts out empty, so this shows that a refused description leaves no file behind.
  EXPECT_FALSE(fs::exists(File()));
}

}  // namespace
