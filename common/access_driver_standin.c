/* The Microsoft Access driver's stand-in for the ODBC channel database reader's tests under
 * Wine. Wine's odbc32 hands every call to the machine's unixODBC driver manager, which loads
 * this library as the driver "Microsoft Access Driver (*.mdb)" (a private odbcinst.ini names
 * it). This library links the SQLite ODBC driver, which supports prepared statements: the
 * driver manager finds every function but the connection in that dependency, so the reader's
 * prepare, bind, execute and fetch calls run for real against a SQLite file holding the two
 * tables. The connection accepts only the Access driver's connection string
 *   driver={Microsoft Access Driver (*.mdb)};dbq=[<Windows path>];
 * and opens the file at that path as Wine maps it ($WINEPREFIX/dosdevices/<drive>:<rest>);
 * anything else fails with one line on stderr saying what arrived.
 * Linux shared object, built by the Windows build's host compiler; no ODBC headers needed. */
#include <ctype.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef short SQLRETURN;
typedef short SQLSMALLINT;
typedef unsigned short SQLUSMALLINT;
typedef unsigned char SQLCHAR;
typedef void* SQLHANDLE;

enum { kSqlError = -1, kSqlNts = -3, kMaxPath = 4096 };

static const char kPrefix[] = "driver={Microsoft Access Driver (*.mdb)};dbq=[";
static const char kSuffix[] = "];";

typedef SQLRETURN (*DriverConnect)(SQLHANDLE, SQLHANDLE, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                                   SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT);

/* The SQLite driver's own connection, found behind this library in the lookup order. */
static DriverConnect SqliteDriverConnect(void) {
  static DriverConnect next;
  if (!next) next = (DriverConnect)dlsym(RTLD_NEXT, "SQLDriverConnect");
  return next;
}

/* "<drive>:\rest" -> "$WINEPREFIX/dosdevices/<drive>:/rest"; 0 when it is not such a path. */
static int UnixPath(const char* windows, size_t length, char* out, size_t size) {
  const char* prefix = getenv("WINEPREFIX");
  if (length < 3 || !isalpha((unsigned char)windows[0]) || windows[1] != ':' || windows[2] != '\\')
    return 0;
  if (!prefix || !*prefix) return 0;
  int n = snprintf(out, size, "%s/dosdevices/%c:", prefix, tolower((unsigned char)windows[0]));
  if (n < 0 || (size_t)n + length - 2 + 1 > size) return 0;
  for (size_t i = 2; i < length; ++i) out[n++] = windows[i] == '\\' ? '/' : windows[i];
  out[n] = '\0';
  return 1;
}

SQLRETURN SQLDriverConnect(SQLHANDLE dbc, SQLHANDLE window, SQLCHAR* in, SQLSMALLINT inLength,
                           SQLCHAR* out, SQLSMALLINT outSize, SQLSMALLINT* outLength,
                           SQLUSMALLINT completion) {
  const char* text = (const char*)in;
  const size_t length = inLength == kSqlNts ? strlen(text) : (size_t)inLength;
  const size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  char path[kMaxPath];
  char connection[kMaxPath + 32];
  DriverConnect next = SqliteDriverConnect();
  if (!next || length < prefix + suffix || strncmp(text, kPrefix, prefix) != 0 ||
      strncmp(text + length - suffix, kSuffix, suffix) != 0 ||
      !UnixPath(text + prefix, length - prefix - suffix, path, sizeof path)) {
    fprintf(stderr, "access driver stand-in: refused the connection string \"%.*s\"%s\n",
            (int)length, text, next ? "" : " (the SQLite ODBC driver is missing)");
    return kSqlError;
  }
  snprintf(connection, sizeof connection, "Database=%s;", path);
  return next(dbc, window, (SQLCHAR*)connection, kSqlNts, out, outSize, outLength, completion);
}
