// The ODBC channel database reader under Wine, through the Access driver's stand-in
// (access_driver_standin.c): Wine's odbc32 and the machine's driver manager run the reader's
// connection, prepared queries, bindings and fetches against a SQLite file holding the two
// tables, written here through the same driver. The checks of real .mdb contents are the
// libmdb reader's tests on Linux.
#include <windows.h>
// windows.h first: the ODBC headers use its types.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/channel_database.h"
#include "common/channel_database_test_cases.h"
#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;
using namespace channel_database_test;

constexpr char16_t kCreateChannels[] =
    u"CREATE TABLE Channels (CHID INTEGER, Name TEXT, Provider TEXT, Freq INTEGER, "
    u"NetID INTEGER, TSID INTEGER, SID INTEGER, FavID INTEGER, ChNum INTEGER)";
constexpr char16_t kCreateFavorites[] = u"CREATE TABLE Favorites (FavID INTEGER, Name TEXT)";

// The rows of kMainDb (channel_database_test_cases.h), in its order. Text beyond ASCII is
// built from code points with char(), so the statements stay ASCII on their way through the
// driver manager.
std::vector<std::u16string> MainRows() {
  const std::u16string longName(kLongName.begin(), kLongName.end());
  const std::u16string cols = u"INSERT INTO Channels (CHID, Name, NetID, TSID, SID, FavID, ChNum) ";
  return {
      u"INSERT INTO Channels VALUES (7, 'Seven', 'P', 11836, 1, 1051, 28106, 1, 17)",
      cols + u"VALUES (3, 'Zero list', 1, 2, 3, 0, 3)",
      cols + u"VALUES (5, '" + longName + u"', 65537, 305419896, 4294967295, 2, 5)",
      cols + u"VALUES (9, 'first', 1, 1, 1, 1, 1)",
      cols +
          u"VALUES (9, char(196, 114, 103, 101, 114, 32, 8364, 32, 26085, 26412), 2, 2, 2, 1, 2)",
      cols + u"VALUES (11, 'Orphan', 4, 5, 6, 42, 0)",
      u"INSERT INTO Channels (CHID, FavID) VALUES (12, 1)",
      u"INSERT INTO Channels (CHID, Name) VALUES (13, 'null list')",
      u"INSERT INTO Channels (CHID, Name, FavID) VALUES (14, 'dropped: later FavID 0', 1)",
      u"INSERT INTO Channels (CHID, Name, FavID) VALUES (14, 'ignored', 0)",
  };
}

std::vector<std::u16string> FavoriteRows() {
  const std::u16string longName(kLongName.begin(), kLongName.end());
  return {u"INSERT INTO Favorites VALUES (1, 'TV')",
          u"INSERT INTO Favorites VALUES (2, '" + longName + u"')",
          u"INSERT INTO Favorites (FavID) VALUES (3)"};
}

SQLWCHAR* Wide(const std::u16string& s) {
  return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(s.c_str()));
}

// A scratch folder per test; its channels.mdb is a SQLite file written through the stand-in.
class ChannelDatabaseOdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ODBCSYSINI") == nullptr) {
      GTEST_SKIP() << "ODBCSYSINI is not set: run this test through ctest, which names the "
                      "Access driver's stand-in (scripts/install-deps --windows installs the "
                      "SQLite ODBC driver behind it)";
    }
    static std::atomic<int> serial{0};
    dir_ = fs::temp_directory_path() /
           ("qm_channels_odbc_" + std::to_string(qm::platform::GetCurrentProcessId()) + "_" +
            std::to_string(serial++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::u16string Dir() const { return dir_.u16string(); }

  // Runs each statement on the database through the Access connection string.
  void Execute(const std::vector<std::u16string>& statements) {
    SQLHANDLE env = SQL_NULL_HANDLE, dbc = SQL_NULL_HANDLE, stmt = SQL_NULL_HANDLE;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)));
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)));
    const std::u16string connection =
        u"driver={Microsoft Access Driver (*.mdb)};dbq=[" + Dir() + u"\\channels.mdb];";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnectW(dbc, nullptr, Wide(connection), SQL_NTS, nullptr, 0,
                                                nullptr, SQL_DRIVER_NOPROMPT)))
        << "the Access driver's stand-in did not connect (see its line on stderr)";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)));
    for (const std::u16string& s : statements) {
      EXPECT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(stmt, Wide(s), SQL_NTS)))
          << std::string(s.begin(), s.end());
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }

  void WriteMainDb(bool channels, bool favorites) {
    std::vector<std::u16string> statements;
    if (channels) {
      statements.push_back(kCreateChannels);
      for (auto& row : MainRows()) statements.push_back(row);
    }
    if (favorites) {
      statements.push_back(kCreateFavorites);
      for (auto& row : FavoriteRows()) statements.push_back(row);
    }
    if (statements.empty()) statements.push_back(u"CREATE TABLE Other (X INTEGER)");
    Execute(statements);
  }

  fs::path dir_;
};

TEST_F(ChannelDatabaseOdbcTest, ReadsFavouriteChannelsWithTheQueryTruncations) {
  WriteMainDb(true, true);
  ChannelDatabase db;
  ASSERT_EQ(ReadChannelDatabase(Dir(), db), 1);
  ExpectMainChannels(db);
}

TEST_F(ChannelDatabaseOdbcTest, DirectoryEndingInABackslashGetsNoSecondOne) {
  WriteMainDb(true, true);
  ChannelDatabase db;
  EXPECT_EQ(ReadChannelDatabase(Dir() + u"\\", db), 1);
  EXPECT_EQ(db.Channels.size(), 6u);
}

TEST_F(ChannelDatabaseOdbcTest, EmptyDirectoryReturnsZeroAndLeavesTheMapsAlone) {
  ChannelDatabase db;
  db.Channels[1].FavID = 99;
  EXPECT_EQ(ReadChannelDatabase(u"", db), 0);
  EXPECT_TRUE(db.Favorites.empty());  // no join either
}

TEST_F(ChannelDatabaseOdbcTest, MissingTables) {
  struct Case {
    const char* what;
    bool channels, favorites;
    int32_t result;
    std::size_t channelCount;
  };
  const Case cases[] = {
      {"no Favorites table", true, false, 1, 6},
      {"no Channels table", false, true, 0, 0},
      {"neither table", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "channels.mdb");
    WriteMainDb(c.channels, c.favorites);
    ChannelDatabase db;
    EXPECT_EQ(ReadChannelDatabase(Dir(), db), c.result);
    EXPECT_EQ(db.Channels.size(), c.channelCount);
    for (const auto& [id, channel] : db.Channels) EXPECT_EQ(channel.FavoriteName, u"");
    // Without list rows only the joined empty names are present.
    EXPECT_EQ(db.Favorites.size(), c.channelCount == 0 ? 0u : 3u);  // lists 1, 2 and 42
  }
}

// Not a database at all: the driver refuses the file, the read gives 0 and nothing.
TEST_F(ChannelDatabaseOdbcTest, GarbageIsNotADatabase) {
  {
    std::FILE* f = _wfopen((dir_ / "channels.mdb").c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    const std::string garbage(8192, 'x');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }
  ChannelDatabase db;
  EXPECT_EQ(ReadChannelDatabase(Dir(), db), 0);
  EXPECT_TRUE(db.Channels.empty());
}

}  // namespace
