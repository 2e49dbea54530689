// Windows: the stand-in's SQLite file, through ODBC and the Access driver's connection string.
#include <windows.h>
// windows.h first: the ODBC headers use its types.
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <variant>
#include <vector>

#include "tests/support/channel_database_writer.h"
#include "tools/mdbgen/channel_tables.h"

namespace qm::test_support {

namespace {

using qm::tools::Jet4Table;
using qm::tools::Jet4Type;
using qm::tools::Jet4Value;

// Builds the tables from the JSON, spells them out as SQL statements and runs these in order over
// one ODBC connection. Text values are written in ASCII, numbers in decimal. Errors travel back as
// strings, and an empty string means that every statement ran. Messages are narrowed for this,
// with each non-ASCII unit shown as a question mark, so narrowed text is fit for reading but not
// for SQL.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// A SQL text literal. Text beyond printable ASCII (and quotes) goes as char(code points...),
// so the statement stays ASCII on its way through Wine's odbc32 and the driver manager.
std::u16string TextLiteral(const std::u16string& text) {
  // A quote also counts as not plain, so no escaping is needed: It's becomes char(73, 116, 39,
  // 115).
  bool plain = true;
  for (char16_t c : text) plain = plain && c >= 0x20 && c < 0x7F && c != u'\'';
  if (plain) return u"'" + text + u"'";
  if (text.empty()) return u"''";
  std::string codes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) {
      // Joins a surrogate pair into one code point and steps over its second half: D83D DE00 gives
      // 0x10000 + 0xF400 + 0x200 = 0x1F600, written as 128512.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    codes += (codes.empty() ? "" : ", ") + std::to_string(static_cast<uint32_t>(cp));
  }
  return u"char(" + std::u16string(codes.begin(), codes.end()) + u")";
}

// The column type matters for integers only; null, text and floating-point values are told apart
// by what the variant holds.
std::u16string Literal(const Jet4Value& value, Jet4Type type) {
  if (std::holds_alternative<std::monostate>(value)) return u"NULL";
  if (const auto* text = std::get_if<std::u16string>(&value)) return TextLiteral(*text);
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    // A Long column keeps the low 32 bits (4294967295 reads back as -1), as in the .mdb.
    const std::int64_t stored =
        type == Jet4Type::Long ? static_cast<int32_t>(static_cast<uint32_t>(*number)) : *number;
    const std::string digits = std::to_string(stored);
    return std::u16string(digits.begin(), digits.end());
  }
  // std::to_string writes six decimals, so 1.5 becomes 1.500000 and finer fractions are rounded.
  const std::string digits = std::to_string(std::get<double>(value));
  return std::u16string(digits.begin(), digits.end());
}

// Each table's CREATE comes before its INSERTs, so the list must run in order.
std::vector<std::u16string> Statements(const std::vector<Jet4Table>& tables) {
  std::vector<std::u16string> statements;
  for (const Jet4Table& table : tables) {
    std::u16string create = u"CREATE TABLE " + table.name + u" (";
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      const auto& column = table.columns[i];
      // Types other than Text and DateTime become INTEGER.
      create += (i == 0 ? u"" : u", ") + column.name +
                (column.type == Jet4Type::Text       ? u" TEXT"
                 : column.type == Jet4Type::DateTime ? u" REAL"
                                                     : u" INTEGER");
    }
    statements.push_back(create + u")");
    for (const auto& row : table.rows) {
      // No column names are given, so values match columns by position and a row must follow the
      // order of table.columns.
      std::u16string insert = u"INSERT INTO " + table.name + u" VALUES (";
      for (std::size_t i = 0; i < row.size(); ++i) {
        insert += (i == 0 ? u"" : u", ") + Literal(row[i], table.columns[i].type);
      }
      statements.push_back(insert + u")");
    }
  }
  // A database without either table still has to be a database the driver opens.
  if (tables.empty()) statements.push_back(u"CREATE TABLE Other (X INTEGER)");
  return statements;
}

// ODBC takes non-const pointers even for input text. The result points into the string, which must
// outlive the call.
SQLWCHAR* Sql(const std::u16string& text) {
  return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(text.c_str()));
}

// Reads the first diagnostic record of the handle, so call it right after the failure, before the
// handle is used again or freed. A message longer than the buffer is cut, which still counts as
// success.
std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle) {
  SQLWCHAR state[6] = {};
  SQLWCHAR message[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, 1, state, &native, message, 512, &length))) {
    return "no diagnostic";
  }
  return Narrow(reinterpret_cast<const char16_t*>(state)) + " " +
         Narrow(reinterpret_cast<const char16_t*>(message));
}

std::string Execute(const std::filesystem::path& file, const std::vector<std::u16string>& all) {
  // Checked before a handle exists, so this return has nothing to release.
  if (std::getenv("ODBCSYSINI") == nullptr) {
    return "ODBCSYSINI is not set: run the test through ctest, which names the Access driver's "
           "stand-in";
  }
  SQLHANDLE env = SQL_NULL_HANDLE, dbc = SQL_NULL_HANDLE, stmt = SQL_NULL_HANDLE;
  std::string problem;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  // The driver manager needs the ODBC version before it will allocate a connection handle.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  const std::u16string connection = u"driver={Microsoft Access Driver (*.mdb)};dbq=[" +
                                    std::filesystem::path(file).make_preferred().u16string() +
                                    u"];";
  if (!SQL_SUCCEEDED(SQLDriverConnectW(dbc, nullptr, Sql(connection), SQL_NTS, nullptr, 0, nullptr,
                                       SQL_DRIVER_NOPROMPT))) {
    problem = "the Access driver's stand-in did not connect: " + Diagnostic(SQL_HANDLE_DBC, dbc);
  } else {
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    // Stops at the first failure, keeping its diagnostic. Under ODBC's default autocommit, the
    // statements already run stay in the file.
    for (const std::u16string& statement : all) {
      if (!SQL_SUCCEEDED(SQLExecDirectW(stmt, Sql(statement), SQL_NTS))) {
        problem = Narrow(statement) + ": " + Diagnostic(SQL_HANDLE_STMT, stmt);
        break;
      }
    }
    // Handles go in reverse order: the statement, then the connection, which must be disconnected
    // before it is freed, then the environment.
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return problem;
}

}  // namespace

std::string WriteChannelDatabase(const std::filesystem::path& file, const std::string& json,
                                 ChannelDatabaseTables tables) {
  std::vector<Jet4Table> built;
  try {
    qm::tools::ChannelTablesOptions options;
    options.omitChannels = !tables.channels;
    options.omitFavorites = !tables.favorites;
    built = qm::tools::BuildChannelTables(json, options);
  } catch (const qm::tools::Jet4Error& e) {
    return std::string("mdbgen: ") + e.what();
  }
  // Tables left from an earlier run would make CREATE TABLE fail. The error_code overload keeps
  // remove from throwing, and a file that does not exist is no error.
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return Execute(file, Statements(built));
}

}  // namespace qm::test_support
