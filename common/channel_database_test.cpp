#include "common/channel_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/channel_database_image.h"
#include "common/channel_database_test_cases.h"

namespace {

namespace fs = std::filesystem;
using namespace channel_database_test;

constexpr std::size_t kPageSize = 4096;

// A scratch folder per test holding the channels.mdb that mdbgen writes.
class ChannelDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qm_channels_XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path DbPath() const { return dir_ / "channels.mdb"; }
  std::u16string Dir() const {
    const std::string s = dir_.string();
    return std::u16string(s.begin(), s.end());  // temp paths are ASCII
  }

  // Writes channels.mdb from a JSON description with mdbgen.
  void Generate(const std::string& json, const std::string& options = "") {
    const fs::path desc = dir_ / "db.json";
    std::ofstream(desc) << json;
    const std::string cmd = std::string(QM_BIN_DIR) + "/mdbgen " + options + " '" + desc.string() +
                            "' '" + DbPath().string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::vector<char> Image() const {
    std::ifstream in(DbPath(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

std::string MainDb() {
  std::string s = kMainDb;
  for (std::size_t at; (at = s.find("LONGNAME")) != std::string::npos;) {
    s.replace(at, 8, kLongName);
  }
  return s;
}

TEST_F(ChannelDatabaseTest, EmptyDirectoryReturnsZeroAndLeavesTheMapsAlone) {
  ChannelDatabase db;
  ChannelRecord kept;
  kept.CHID = 1;
  kept.FavID = 99;  // no list of that id: a join would enter an empty name
  kept.FavoriteName = u"kept";
  db.Channels[1] = kept;
  EXPECT_EQ(ReadChannelDatabase(u"", db), 0);
  ASSERT_EQ(db.Channels.size(), 1u);
  EXPECT_EQ(db.Channels[1].FavoriteName, u"kept");
  EXPECT_TRUE(db.Favorites.empty());
}

TEST_F(ChannelDatabaseTest, ReadsFavouriteChannelsWithTheQueryTruncations) {
  Generate(MainDb());
  ChannelDatabase db;
  ASSERT_EQ(ReadChannelDatabase(Dir(), db), 1);

  ExpectMainChannels(db);
}

TEST_F(ChannelDatabaseTest, WindowsDirectoryIsFoundUnderTheDrivePrefix) {
  Generate(MainDb());
  const fs::path program = dir_ / "drive_c" / "Program Files" / "MyTheatre";
  fs::create_directories(program);
  fs::rename(DbPath(), program / "channels.mdb");
  const char* old = getenv("QUILLMARSH_PREFIX");
  const std::string saved = old ? old : "";
  setenv("QUILLMARSH_PREFIX", dir_.c_str(), 1);
  ChannelDatabase db;
  const int32_t result = ReadChannelDatabase(u"C:\\Program Files\\MyTheatre", db);
  if (old) {
    setenv("QUILLMARSH_PREFIX", saved.c_str(), 1);
  } else {
    unsetenv("QUILLMARSH_PREFIX");
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(db.Channels.size(), 6u);
}

TEST_F(ChannelDatabaseTest, MissingTablesAndFiles) {
  struct Case {
    const char* what;
    const char* options;
    bool writeFile;
    int32_t result;
    std::size_t channels;
  };
  const Case cases[] = {
      {"no Favorites table", "--omit-favorites", true, 1, 6},
      {"no Channels table", "--omit-channels", true, 0, 0},
      {"no file at all", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(DbPath());
    if (c.writeFile) Generate(MainDb(), c.options);
    ChannelDatabase db;
    EXPECT_EQ(ReadChannelDatabase(Dir(), db), c.result);
    EXPECT_EQ(db.Channels.size(), c.channels);
    for (const auto& [id, channel] : db.Channels) EXPECT_EQ(channel.FavoriteName, u"");
    // Without list rows only the joined empty names are present.
    for (const auto& [id, name] : db.Favorites) EXPECT_EQ(name, u"");
    EXPECT_EQ(db.Favorites.size(), c.channels == 0 ? 0u : 3u);  // lists 1, 2 and 42
  }
}

// A table spread over several data pages, for cuts and damage in the middle of it.
std::string ManyChannels(int count) {
  std::string s = R"({"channels": [)";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) s += ",";
    s += R"({"CHID": )" + std::to_string(i) + R"(, "Name": "Channel number )" + std::to_string(i) +
         R"( with a longer name", "NetID": 1, "TSID": 2, "SID": )" + std::to_string(i) +
         R"(, "FavID": 1, "ChNum": )" + std::to_string(i) + "}";
  }
  return s + R"(], "favorites": [{"FavID": 1, "Name": "All"}]})";
}

TEST_F(ChannelDatabaseTest, TruncatedFileGivesZeroWithTheRowsBeforeTheCut) {
  Generate(ManyChannels(300));
  const std::vector<char> image = Image();
  ChannelDatabase full;
  ASSERT_EQ(ReadChannelDatabaseImage(image.data(), image.size(), full), 1);
  ASSERT_EQ(full.Channels.size(), 300u);
  ASSERT_GT(image.size(), 8 * kPageSize) << "the channels should span several pages";

  // The file ends with the two pages of "Favorites" (definition and data). Cut at every
  // page boundary and in the middle of every page before them.
  const std::size_t channelsEnd = image.size() - 2 * kPageSize;
  for (std::size_t cut = 0; cut < channelsEnd; cut += kPageSize / 2) {
    SCOPED_TRACE(cut);
    ChannelDatabase db;
    EXPECT_EQ(ReadChannelDatabaseImage(image.data(), cut, db), 0);
    EXPECT_LT(db.Channels.size(), full.Channels.size());
    for (const auto& [id, channel] : db.Channels) {
      ASSERT_EQ(full.Channels.count(id), 1u);
      EXPECT_EQ(channel.Name, full.Channels.at(id).Name);
    }
  }
  {
    // Only the list names are lost: the channel query still ran to its end.
    ChannelDatabase db;
    EXPECT_EQ(ReadChannelDatabaseImage(image.data(), channelsEnd + kPageSize / 2, db), 1);
    EXPECT_EQ(db.Channels.size(), full.Channels.size());
    EXPECT_EQ(db.Channels.at(1).FavoriteName, u"");
  }

  // Through the file as well: a cut in the last channel page keeps the earlier pages' rows.
  fs::resize_file(DbPath(), channelsEnd - kPageSize / 2);
  ChannelDatabase db;
  EXPECT_EQ(ReadChannelDatabase(Dir(), db), 0);
  EXPECT_GT(db.Channels.size(), 0u);
  EXPECT_LT(db.Channels.size(), full.Channels.size());
}

TEST_F(ChannelDatabaseTest, DamagedDataPageGivesZeroWithTheIntactRows) {
  Generate(ManyChannels(300));
  std::vector<char> image = Image();
  ChannelDatabase full;
  ASSERT_EQ(ReadChannelDatabaseImage(image.data(), image.size(), full), 1);
  // Find the second data page of "Channels" (data pages of one table share their owner).
  std::vector<std::size_t> dataPages;
  for (std::size_t p = 0; p < image.size() / kPageSize; ++p) {
    const char* page = image.data() + p * kPageSize;
    if (page[0] == 0x01 && static_cast<unsigned char>(page[4]) > 2 && page[12] > 8) {
      dataPages.push_back(p);
    }
  }
  ASSERT_GE(dataPages.size(), 3u);
  std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(dataPages[1] * kPageSize), kPageSize, 0);
  ChannelDatabase db;
  EXPECT_EQ(ReadChannelDatabaseImage(image.data(), image.size(), db), 0);
  EXPECT_GT(db.Channels.size(), 0u);
  EXPECT_LT(db.Channels.size(), full.Channels.size());
}

// libmdb follows a table's usage map without checking that the map's row exists; a file
// whose map pointer names a missing row must read as a missing table, not crash.
TEST_F(ChannelDatabaseTest, UsageMapPointingNowhereReadsAsAMissingTable) {
  Generate(MainDb());
  const std::vector<char> original = Image();
  constexpr std::size_t kUsageMapPointer = 55;  // in a table definition page
  // Table definition pages in file order: MSysObjects, Channels, Favorites.
  std::vector<std::size_t> tdefs;
  for (std::size_t p = 0; p < original.size() / kPageSize; ++p) {
    if (original[p * kPageSize] == 0x02) tdefs.push_back(p);
  }
  ASSERT_EQ(tdefs.size(), 3u);
  struct Case {
    const char* table;
    std::size_t tdef;
    int32_t result;
    std::size_t channels;
    const char16_t* firstListName;
  };
  const Case cases[] = {
      {"MSysObjects", tdefs[0], 0, 0, nullptr},
      {"Channels", tdefs[1], 0, 0, nullptr},
      {"Favorites", tdefs[2], 1, 6, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    std::vector<char> image = original;
    image[c.tdef * kPageSize + kUsageMapPointer] = '\x7f';  // row 127 of the map page
    ChannelDatabase db;
    EXPECT_EQ(ReadChannelDatabaseImage(image.data(), image.size(), db), c.result);
    EXPECT_EQ(db.Channels.size(), c.channels);
    if (c.firstListName) {
      EXPECT_EQ(db.Channels.begin()->second.FavoriteName, c.firstListName);
    }
  }
}

// Silences libmdb's complaints about damaged pages while a sweep runs.
class StderrToNull {
 public:
  StderrToNull() : saved_(dup(2)) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  ~StderrToNull() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }

 private:
  int saved_;
};

unsigned Get16(const std::vector<char>& image, std::size_t at) {
  return static_cast<unsigned char>(image[at]) | (static_cast<unsigned char>(image[at + 1]) << 8);
}
void Put16(std::vector<char>& image, std::size_t at, unsigned value) {
  image[at] = static_cast<char>(value & 0xFF);
  image[at + 1] = static_cast<char>(value >> 8);
}

// libmdb follows a row's column count, null mask and variable-column offsets wherever they
// point, and lets a value whose offsets run backwards (a negative length) through its own
// bound check; the reader must refuse such a table rather than let libmdb read outside it.
TEST_F(ChannelDatabaseTest, RowWhoseLayoutLeavesTheRowFailsTheQuery) {
  Generate(MainDb());
  const std::vector<char> original = Image();
  // The first row of the first "Channels" data page ends the page (Jet 4 layout: column count,
  // fixed values, variable values, offsets from the last to the first, their count, null mask).
  std::vector<std::size_t> tdefs;
  std::size_t dataPage = 0;
  for (std::size_t p = 0; p < original.size() / kPageSize; ++p) {
    if (original[p * kPageSize] == 0x02) tdefs.push_back(p);
    if (tdefs.size() == 2 && dataPage == 0 && original[p * kPageSize] == 0x01 &&
        Get16(original, p * kPageSize + 4) == tdefs[1]) {
      dataPage = p;
    }
  }
  ASSERT_NE(dataPage, 0u);
  const std::size_t page = dataPage * kPageSize;
  const std::size_t rowStart = page + (Get16(original, page + 14) & 0x1FFF);
  const std::size_t rowEnd = page + kPageSize - 1;
  const std::size_t mask = (Get16(original, rowStart) + 7) / 8;
  const std::size_t varCount = rowEnd - mask - 1;
  const std::size_t firstOffset = rowEnd - mask - 3;  // then the second, below it
  ASSERT_GE(Get16(original, varCount), 2u);

  struct Case {
    const char* what;
    std::size_t at;
    unsigned value;
  };
  const Case cases[] = {
      {"first variable value starting after its end", firstOffset,
       Get16(original, firstOffset - 2) + 8},
      {"variable value ending past the row", firstOffset - 2, 0x0FFF},
      {"offset table longer than the row", varCount, 0x0700},
      {"column count whose null mask covers the row", rowStart, 0xFFF0},
  };
  StderrToNull quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> image = original;
    Put16(image, c.at, c.value);
    ChannelDatabase db;
    EXPECT_EQ(ReadChannelDatabaseImage(image.data(), image.size(), db), 0);
    EXPECT_LT(db.Channels.size(), 5u);
  }
}

// Files that made a reader fail elsewhere stay beside the real captures; each must read as a
// damaged database. One process reads each many times: whether libmdb's stray read lands on
// unmapped memory depends on the heap layout of the moment.
TEST_F(ChannelDatabaseTest, DamagedFilesFoundByFuzzingReadAsDamaged) {
  const fs::path findings = fs::path(QM_REAL_TESTDATA).parent_path() / "findings";
  const fs::path file = findings / "channels-mdb-oob-read.mdb";
  if (!fs::exists(file)) GTEST_SKIP() << "no " << file << " (shared test data absent)";
  fs::copy_file(file, DbPath());
  StderrToNull quiet;
  for (int i = 0; i < 100; ++i) {
    ChannelDatabase db;
    ASSERT_EQ(ReadChannelDatabase(Dir(), db), 0) << "read " << i;
  }
}

// A deterministic cousin of the fuzz target: damage the structural bytes of every page
// (headers, row tables, table definitions, and the row ends at the page end) one at a time.
// Every result is 0 or 1, never more channels than the file holds, and nothing crashes.
TEST_F(ChannelDatabaseTest, SingleByteDamageNeverCrashes) {
  Generate(MainDb());
  const std::vector<char> original = Image();
  ChannelDatabase full;
  ASSERT_EQ(ReadChannelDatabaseImage(original.data(), original.size(), full), 1);
  std::vector<char> image = original;
  int reads = 0;
  StderrToNull quiet;
  for (std::size_t page = 0; page < original.size() / kPageSize; ++page) {
    for (std::size_t offset = 0; offset < kPageSize; ++offset) {
      if (offset >= 640 && offset < kPageSize - 128) continue;
      const std::size_t at = page * kPageSize + offset;
      for (const char value : {'\x00', '\xff', static_cast<char>(original[at] ^ 0x81)}) {
        if (value == original[at]) continue;
        image[at] = value;
        ChannelDatabase db;
        const int32_t result = ReadChannelDatabaseImage(image.data(), image.size(), db);
        ++reads;
        if (result != 0 && result != 1) ADD_FAILURE() << "result " << result << " at " << at;
        // "Channels" holds 10 rows.
        if (db.Channels.size() > 10) ADD_FAILURE() << db.Channels.size() << " channels at " << at;
      }
      image[at] = original[at];
    }
  }
  EXPECT_GT(reads, 1000);
}

TEST_F(ChannelDatabaseTest, GarbageIsNotADatabase) {
  const std::vector<std::vector<char>> inputs = {
      {},
      std::vector<char>(kPageSize, 0),
      std::vector<char>(3 * kPageSize, '\xff'),
  };
  for (const auto& input : inputs) {
    ChannelDatabase db;
    EXPECT_EQ(ReadChannelDatabaseImage(input.data(), input.size(), db), 0);
    EXPECT_TRUE(db.Channels.empty());
  }
}

}  // namespace
