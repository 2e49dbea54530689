// MyTheatre's channel database through ODBC and the Microsoft Access driver (odbc32): the two
// prepared queries with their column bindings, where only SQL_SUCCESS counts as success for
// every call but the fetches (SQL_SUCCESS_WITH_INFO, e.g. a name cut to its buffer, still
// delivers a row) and the releases (not looked at). The fetch loop ends at the first other
// return, the end of the rows or an error, and the query then counts as read. Each column
// has an indicator: a NULL yields 0 or an empty name instead of the previous row's value.
// Handles are per call, so concurrent readers share nothing but the driver manager.
#include <windows.h>
// windows.h first: the ODBC headers use its types.
#include <sql.h>
#include <sqlext.h>

#include <array>
#include <cstdint>
#include <cwchar>
#include <string>

#include "common/channel_database.h"
#include "common/channel_database_parts.h"

namespace {

constexpr char16_t kConnectionPrefix[] = u"driver={Microsoft Access Driver (*.mdb)};dbq=[";
constexpr char16_t kConnectionSuffix[] = u"];";
constexpr SQLSMALLINT kConnectionOutUnits = 255;
constexpr char16_t kChannelQuery[] =
    u"Select CHID, Name, NetID, TSID, SID, FavID, ChNum from Channels where FavID <> 0";
constexpr char16_t kFavoritesQuery[] = u"Select FavID, Name from Favorites";

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
static_assert(sizeof(SQLUINTEGER) == 4, "numbers are bound as unsigned 32-bit integers");

SQLWCHAR* Wide(const char16_t* text) {
  return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(text));
}

bool Succeeded(SQLRETURN r) { return r == SQL_SUCCESS; }
bool RowFetched(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// One ODBC handle, released (result not looked at) when it goes.
class OdbcHandle {
 public:
  explicit OdbcHandle(SQLSMALLINT type) : type_(type) {}
  OdbcHandle(const OdbcHandle&) = delete;
  OdbcHandle& operator=(const OdbcHandle&) = delete;
  ~OdbcHandle() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  }
  bool Allocate(SQLHANDLE parent) {
    if (Succeeded(SQLAllocHandle(type_, parent, &handle_))) return true;
    handle_ = SQL_NULL_HANDLE;  // nothing usable was handed out
    return false;
  }
  SQLHANDLE get() const { return handle_; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// A connection that is disconnected before its handle goes.
class Connection {
 public:
  ~Connection() {
    if (connected_) SQLDisconnect(dbc_.get());
  }
  bool Open(const std::u16string& file) {
    if (!env_.Allocate(SQL_NULL_HANDLE) ||
        !Succeeded(SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
        !dbc_.Allocate(env_.get())) {
      return false;
    }
    const std::u16string in = kConnectionPrefix + file + kConnectionSuffix;
    std::array<SQLWCHAR, kConnectionOutUnits> out{};
    SQLSMALLINT outLength = 0;
    connected_ =
        Succeeded(SQLDriverConnectW(dbc_.get(), nullptr, Wide(in.c_str()), SQL_NTS, out.data(),
                                    kConnectionOutUnits, &outLength, SQL_DRIVER_NOPROMPT));
    return connected_;
  }
  SQLHANDLE get() const { return dbc_.get(); }

 private:
  OdbcHandle env_{SQL_HANDLE_ENV};
  OdbcHandle dbc_{SQL_HANDLE_DBC};
  bool connected_ = false;
};

// One prepared query and its bound result columns: numbers as unsigned 32-bit integers, names
// as wide characters into 128 bytes.
class Query {
 public:
  static constexpr SQLUSMALLINT kMaxColumns = 7;

  // Allocates the statement; false when that fails.
  bool Allocate(SQLHANDLE dbc) { return stmt_.Allocate(dbc); }

  // Prepares the text and binds column `nameColumn` (1-based) as a name, the other
  // `columnCount` columns as numbers, then executes.
  bool Run(const char16_t* text, SQLUSMALLINT columnCount, SQLUSMALLINT nameColumn) {
    if (!Succeeded(SQLPrepareW(stmt_.get(), Wide(text), SQL_NTS))) return false;
    for (SQLUSMALLINT c = 1; c <= columnCount; ++c) {
      const SQLRETURN r = c == nameColumn
                              ? SQLBindCol(stmt_.get(), c, SQL_C_WCHAR, name_.data(), sizeof name_,
                                           &indicator_[c - 1])
                              : SQLBindCol(stmt_.get(), c, SQL_C_ULONG, &numbers_[c - 1],
                                           sizeof(SQLUINTEGER), &indicator_[c - 1]);
      if (!Succeeded(r)) return false;
    }
    return Succeeded(SQLExecute(stmt_.get()));
  }

  bool Fetch() {
    indicator_.fill(SQL_NULL_DATA);
    return RowFetched(SQLFetch(stmt_.get()));
  }

  // Column c (1-based) as a number; NULL is 0.
  uint32_t Number(SQLUSMALLINT c) const {
    return indicator_[c - 1] == SQL_NULL_DATA ? 0 : numbers_[c - 1];
  }
  // Column c (1-based) as a name, at most 63 units; NULL is empty.
  std::u16string Name(SQLUSMALLINT c) const {
    if (indicator_[c - 1] == SQL_NULL_DATA) return {};
    const std::size_t units =
        wcsnlen(reinterpret_cast<const wchar_t*>(name_.data()), kChannelDatabaseNameUnits);
    return std::u16string(reinterpret_cast<const char16_t*>(name_.data()), units);
  }

 private:
  OdbcHandle stmt_{SQL_HANDLE_STMT};
  std::array<SQLUINTEGER, kMaxColumns> numbers_{};
  std::array<SQLWCHAR, kChannelDatabaseNameBytes / sizeof(SQLWCHAR)> name_{};
  std::array<SQLLEN, kMaxColumns> indicator_{};
};
static_assert(sizeof(std::array<SQLWCHAR, kChannelDatabaseNameBytes / sizeof(SQLWCHAR)>) ==
              kChannelDatabaseNameBytes);

// The channel query; false when it could not be run (its statement, preparation, a binding or
// the execution failed).
bool ReadChannels(SQLHANDLE dbc, ChannelDatabase& database) {
  Query q;
  if (!q.Allocate(dbc) || !q.Run(kChannelQuery, 7, 2)) return false;
  while (q.Fetch()) {
    ChannelRecord r;
    r.CHID = static_cast<int32_t>(q.Number(1));
    r.Name = q.Name(2);
    r.NetID = static_cast<uint16_t>(q.Number(3));
    r.TSID = static_cast<uint16_t>(q.Number(4));
    r.SID = static_cast<uint16_t>(q.Number(5));
    r.FavID = static_cast<int32_t>(q.Number(6));
    r.ChNum = static_cast<int32_t>(q.Number(7));
    database.Channels[r.CHID] = std::move(r);
  }
  return true;
}

// The favourite list names; a failure only ends them.
void ReadFavorites(SQLHANDLE dbc, ChannelDatabase& database) {
  Query q;
  if (!q.Allocate(dbc) || !q.Run(kFavoritesQuery, 2, 2)) return;
  while (q.Fetch()) database.Favorites[static_cast<int32_t>(q.Number(1))] = q.Name(2);
}

}  // namespace

int32_t ReadChannelDatabase(const std::u16string& directory, ChannelDatabase& database) {
  if (directory.empty()) return 0;
  int32_t result = 0;
  {
    Connection connection;
    if (connection.Open(ChannelDatabaseFile(directory)) &&
        ReadChannels(connection.get(), database)) {
      result = 1;
      ReadFavorites(connection.get(), database);
    }
  }
  JoinFavoriteNames(database);
  return result;
}
