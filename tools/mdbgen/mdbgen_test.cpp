// mdbgen's files as two independent readers see them: mdbtools' mdb-export / mdb-tables and
// the npm package mdb-reader (through tools/npm/mdb-dump.mjs). Both must list the tables and
// export the rows exactly as the description gave them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The status stays -1 when the command could not be started or did not exit normally, so it can't
// be confused with a real exit code.
struct Run {
  int status = -1;
  std::string out;
};

// popen hands the string to the shell, which is why callers may join commands with &&. Stderr is
// thrown away, so the output compared by the tests is stdout alone.
Run Capture(const std::string& cmd) {
  Run r;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // pclose waits for the shell and gives a wait status, not an exit code; a command that exits
  // with 1 has to be unpacked with WEXITSTATUS before it compares equal to 1.
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

const std::string kNodeDump = std::string(QM_SOURCE_DIR) + "/tools/npm/mdb-dump.mjs";

// Returns the reason to skip, or nothing when both tools are found. The && makes the shell's
// status non-zero if either one is absent.
std::optional<std::string> MissingMdbtools() {
  if (Capture("command -v mdb-export && command -v mdb-tables").status != 0) {
    return "mdbtools (mdb-export, mdb-tables) is not installed; run scripts/install-deps";
  }
  return std::nullopt;
}

std::optional<std::string> MissingMdbReader() {
  if (Capture("command -v node").status != 0) {
    return "node is not installed; run scripts/install-deps";
  }
  // The package is looked up under the source tree's own node_modules, so a copy installed
  // elsewhere doesn't count.
  if (!fs::exists(fs::path(QM_SOURCE_DIR) / "tools/npm/node_modules/mdb-reader")) {
    return "npm package mdb-reader is missing: run scripts/install-deps (npm ci in tools/npm)";
  }
  return std::nullopt;
}

// Gives each test its own temporary directory holding one description and one database. Generate
// overwrites both, so a test that calls it repeatedly must read Db() before the next call.
class MdbgenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qm_mdbgen_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so templ must be a writable string and is copied
    // to dir_ only afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs mdbgen; returns its exit status, the file lands in Db().
  int Generate(const std::string& json, const std::string& options = "") {
    const fs::path desc = dir_ / "db.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // description before mdbgen reads it.
    std::ofstream(desc) << json;
    return Capture(std::string(QM_BIN_DIR) + "/mdbgen " + options + " " + Quote(desc) + " " +
                   Quote(Db()))
        .status;
  }
  fs::path Db() const { return dir_ / "channels.mdb"; }

  fs::path dir_;
};

// One channel row of the description and its CSV rendering as both readers print it.
struct Channel {
  // Rows are brace-initialised in this order, with both texts last, which differs from the column
  // order in the JSON and CSV. An empty optional becomes null in JSON and an empty field in CSV.
  std::optional<int64_t> chid, freq, net, ts, sid, fav, num;
  std::optional<std::string> name, provider;
};

std::string JsonValue(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; }
std::string JsonValue(const std::optional<std::string>& v) {
  if (!v) return "null";
  std::string s = "\"";
  // Just quotes and backslashes are escaped, so sample texts must not contain control characters
  // such as newlines, which JSON requires to be escaped.
  for (char c : *v) s += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return s + "\"";
}
std::string CsvValue(const std::optional<int64_t>& v) {
  // The description may give values up to 4294967295, but readers show the stored 32 bits as
  // signed: 4294967295 is expected back as -1.
  return v ? std::to_string(static_cast<int32_t>(*v)) : "";  // 32-bit signed columns
}
std::string CsvValue(const std::optional<std::string>& v) {
  if (!v) return "";
  std::string s = "\"";
  // A quote inside a text is doubled, so Say "hi", ok becomes "Say ""hi"", ok". Null gives nothing
  // at all, while an empty text would give a pair of quotes.
  for (char c : *v) s += c == '"' ? std::string("\"\"") : std::string(1, c);
  return s + "\"";
}

std::string ChannelsJson(const std::vector<Channel>& rows) {
  std::string s = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Channel& c = rows[i];
    s += std::string(i ? "," : "") + "{\"CHID\":" + JsonValue(c.chid) +
         ",\"Name\":" + JsonValue(c.name) + ",\"Provider\":" + JsonValue(c.provider) +
         ",\"Freq\":" + JsonValue(c.freq) + ",\"NetID\":" + JsonValue(c.net) +
         ",\"TSID\":" + JsonValue(c.ts) + ",\"SID\":" + JsonValue(c.sid) +
         ",\"FavID\":" + JsonValue(c.fav) + ",\"ChNum\":" + JsonValue(c.num) + "}";
  }
  return s + "]";
}

// The result is compared byte for byte with the readers' output, so the header and the field order
// must follow the column order of the written table.
std::string ChannelsCsv(const std::vector<Channel>& rows) {
  std::string s = "CHID,Name,Provider,Freq,NetID,TSID,SID,FavID,ChNum\n";
  for (const Channel& c : rows) {
    s += CsvValue(c.chid) + "," + CsvValue(c.name) + "," + CsvValue(c.provider) + "," +
         CsvValue(c.freq) + "," + CsvValue(c.net) + "," + CsvValue(c.ts) + "," + CsvValue(c.sid) +
         "," + CsvValue(c.fav) + "," + CsvValue(c.num) + "\n";
  }
  return s;
}

std::vector<Channel> SampleChannels() {
  // The fixed rows cover the edges: a value above the signed range, negative numbers, zeros beside
  // nulls, non-Latin text, separators and quotes inside text, a row of nulls only, and a name of
  // exactly 255 characters.
  std::vector<Channel> rows = {
      {1, 11836, 1, 1051, 28106, 1, 1, "Das Erste", "ARD"},
      {2, std::nullopt, 65537, std::nullopt, 4294967295, 0, 2, "Ärger € 日本 ελληνικά",
       std::nullopt},
      {3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2, std::nullopt,
       std::string(70, 'L'), std::nullopt},
      {-5, 0, 0, 0, 0, 3, -1, "Say \"hi\", ok", "a,b"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {7, 1, 2, 3, 4, 5, 6, std::string(255, 'x'), "p"},
  };
  // Enough rows to fill several data pages.
  for (int i = 100; i < 500; ++i) {
    rows.push_back({i, 10000 + i, 1, i / 10, i, 1 + i % 3, i,
                    "Channel " + std::to_string(i) + " with a name of some length", "Prov"});
  }
  return rows;
}

// This literal and the CSV below describe the same rows and must change together; the null name
// turns into the bare "2," line.
const char kFavoritesJson[] =
    R"([{"FavID":1,"Name":"TV"},{"FavID":2,"Name":null},{"FavID":65537,"Name":"Radio ♪"}])";
const char kFavoritesCsv[] = "FavID,Name\n1,\"TV\"\n2,\n65537,\"Radio ♪\"\n";

TEST_F(MdbgenTest, BothReadersExportTheDescribedRows) {
  const auto channels = SampleChannels();
  ASSERT_EQ(Generate("{\"channels\":" + ChannelsJson(channels) +
                     ",\"favorites\":" + kFavoritesJson + "}"),
            0);
  EXPECT_GT(fs::file_size(Db()), 8u * 4096u) << "the channels should span several pages";
  EXPECT_EQ(fs::file_size(Db()) % 4096, 0u);

  // Each installed reader is checked first and the skip comes last, so one missing reader doesn't
  // hide a mismatch found by the other.
  int readers = 0;
  if (!MissingMdbtools()) {
    ++readers;
    EXPECT_EQ(Capture("mdb-export " + Quote(Db()) + " Channels").out, ChannelsCsv(channels));
    EXPECT_EQ(Capture("mdb-export " + Quote(Db()) + " Favorites").out, kFavoritesCsv);
  }
  if (!MissingMdbReader()) {
    ++readers;
    const std::string dump = "node " + kNodeDump + " --csv " + Quote(Db());
    EXPECT_EQ(Capture(dump + " Channels").out, ChannelsCsv(channels));
    EXPECT_EQ(Capture(dump + " Favorites").out, kFavoritesCsv);
  }
  if (readers < 2) {
    GTEST_SKIP() << MissingMdbtools().value_or("") << " " << MissingMdbReader().value_or("");
  }
}

TEST_F(MdbgenTest, BothReadersListTheWrittenTables) {
  struct Case {
    const char* json;
    const char* options;
    const char* mdbTables;  // mdb-tables -1
    const char* mdbReader;  // JSON array
  };
  // A table is expected when its key is present and not omitted by an option, even if its array is
  // empty. A description with neither key must still give a file that readers can open and find
  // empty.
  const Case cases[] = {
      {R"({"channels":[],"favorites":[]})", "", "Channels\nFavorites\n",
       "[\"Channels\",\"Favorites\"]\n"},
      {R"({"channels":[{"CHID":1}],"favorites":[]})", "--omit-favorites", "Channels\n",
       "[\"Channels\"]\n"},
      {R"({"channels":[{"CHID":1}],"favorites":[{"FavID":1}]})", "--omit-channels", "Favorites\n",
       "[\"Favorites\"]\n"},
      {R"({"favorites":[{"FavID":1}]})", "", "Favorites\n", "[\"Favorites\"]\n"},
      {R"({})", "", "", "[]\n"},
  };
  // Looked up once before the loop, because each check starts shell processes.
  const auto noMdbtools = MissingMdbtools();
  const auto noReader = MissingMdbReader();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " " + c.options);
    // This has to be fatal: every case writes to the same path, so after a failure the readers
    // would look at the previous case's database.
    ASSERT_EQ(Generate(c.json, c.options), 0);
    if (!noMdbtools) {
      EXPECT_EQ(Capture("mdb-tables -1 " + Quote(Db())).out, c.mdbTables);
    }
    if (!noReader) {
      EXPECT_EQ(Capture("node " + kNodeDump + " " + Quote(Db())).out, c.mdbReader);
    }
  }
  if (noMdbtools || noReader) {
    GTEST_SKIP() << noMdbtools.value_or("") << " " << noReader.value_or("");
  }
}

// Each description breaks one rule: unknown keys, wrong types, a fraction, wrong containers or
// cut-off JSON. Two sit just past a limit: 4294967296 is one above the largest accepted integer,
// and 256 characters is one more than a text column holds.
TEST_F(MdbgenTest, RejectsDescriptionsItCannotWrite) {
  const std::vector<std::string> bad = {
      R"({"channels":[{"CHID":1,"Nmae":"typo"}]})",
      R"({"channels":[{"CHID":"1"}]})",
      R"({"channels":[{"Name":5}]})",
      R"({"channels":[{"CHID":4294967296}]})",
      R"({"channels":[{"CHID":1.5}]})",
      R"({"favorites":[{"Name":")" + std::string(256, 'x') + R"("}]})",
      R"({"tables":[]})",
      R"({"channels":{}})",
      R"([1,2])",
      R"({"channels":[)",
  };
  for (const std::string& json : bad) {
    SCOPED_TRACE(json);
    // Comparing with exactly 1 also catches a crash, which Capture reports as -1, and a usage
    // error, which is 2.
    EXPECT_EQ(Generate(json), 1);
  }
}

}  // namespace
