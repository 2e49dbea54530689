/*
 * Runs the section parser on file contents built in memory and compares entries, returned count
 * and raw buffer with literal expectations. Parse checks the double NUL and the count before it
 * hands back UTF-8 entries, so the tests that use it check the list's layout too. The tests of cut
 * buffers call ParseProfileSection directly and detect writes past the end by a '#' filler. The
 * ProfileSectionFile fixture supplies a temporary folder for the tests that read by path.
 */
#include "platform/registry/profile_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/text/text.h"

namespace qm::platform {
namespace {

using Entries = std::vector<std::string>;

// The entries that a 64 Ki-unit buffer receives, as UTF-8, checked against the return value.
Entries Parse(std::string_view file, std::u16string_view section) {
  // The filler is not NUL, so the zeros checked below must have been written by the call.
  std::vector<char16_t> buf(kProfileSectionBufferUnits, u'#');
  const std::uint32_t n =
      ParseProfileSection(file, section, buf.data(), kProfileSectionBufferUnits);
  // With entries, n already counts the last entry's NUL, so n = 18 checks indexes 17 and 18; an
  // empty list checks 0 and 1.
  const std::uint32_t end = n == 0 ? 1 : n;  // last entry's NUL and the final NUL
  EXPECT_EQ(buf[end - 1], 0) << "the list must end with a double NUL";
  EXPECT_EQ(buf[end], 0) << "the list must end with a double NUL";
  Entries out;
  for (const std::u16string& e : SplitProfileSection(buf.data(), n)) out.push_back(Utf16ToUtf8(e));
  // The count is rebuilt from the entries, one NUL each: 7 + 5 + 6 = 18 for [Frequencies] in
  // kMapFile. Converting back to UTF-16 matters because a two-byte UTF-8 letter is a single unit.
  std::uint32_t units = 0;
  for (const std::string& e : out) units += static_cast<std::uint32_t>(Utf8ToUtf16(e).size()) + 1;
  EXPECT_EQ(n, units);
  return out;
}

const char kMapFile[] =
    "[Frequencies]\r\n"
    "107 = 12\r\n"
    "108 = \r\n"
    "110 = 7\r\n"
    "\r\n"
    "[EPGScanList]\r\n"
    "107 = \r\n";

TEST(ProfileSection, ReadsTheFrequencyMapFile) {
  EXPECT_EQ(Parse(kMapFile, u"Frequencies"), (Entries{"107=12", "108=", "110=7"}));
  EXPECT_EQ(Parse(kMapFile, u"EPGScanList"), (Entries{"107="}));
  EXPECT_EQ(Parse(kMapFile, u"frequencies"), (Entries{"107=12", "108=", "110=7"}));
  EXPECT_EQ(Parse(kMapFile, u"EPGSCANLIST"), (Entries{"107="}));
}

TEST(ProfileSection, LineRules) {
  struct Case {
    const char* name;
    std::string file;
    Entries want;
  };
  // The NUL case passes its length, 10, because the string would otherwise end at the NUL; its
  // literal is split so that \0 and the 2 after it are not read as one octal escape. In the
  // duplicate case the second header, [s], also matches S and yet must not be read.
  const Case cases[] = {
      {"LF line ends", "[S]\na=1\nb=2\n", {"a=1", "b=2"}},
      {"CR line ends", "[S]\ra=1\rb=2", {"a=1", "b=2"}},
      {"blanks and tabs trimmed",
       "[S]\n \t key \t=\t value with blanks \t \n",
       {"key=value with blanks"}},
      {"value holding '='", "[S]\na = b = c\n", {"a=b = c"}},
      {"line without '='", "[S]\n  just text  \n", {"just text"}},
      {"empty key and value", "[S]\n = \n", {"="}},
      {"comments and empty lines skipped", "[S]\n; comment\n\n   \n  ;x=1\nk=v\n", {"k=v"}},
      {"lines before any section ignored", "a=1\n[S]\nb=2\n", {"b=2"}},
      {"blanks around the header", "  [ S ]  \nx=1\n", {"x=1"}},
      {"header text after ']'", "[S] trailing\nx=1\n", {"x=1"}},
      {"stops at the next section", "[S]\nx=1\n[T]\ny=2\n", {"x=1"}},
      {"first of duplicate sections", "[S]\nx=1\n[T]\n[s]\ny=2\n", {"x=1"}},
      {"other section skipped", "[T]\ny=2\n[S]\nx=1\n", {"x=1"}},
      {"UTF-8 BOM", "\xEF\xBB\xBF[S]\nx=1\n", {"x=1"}},
      {"UTF-8 value", "[S]\nname=caf\xC3\xA9\n", {"name=caf\xC3\xA9"}},
      {"NUL bytes dropped",
       std::string("[S]\nx=1\0"
                   "2\n",
                   10),
       {"x=12"}},
      {"empty section", "[S]\n[T]\nx=1\n", {}},
      {"missing section", "[T]\nx=1\n", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.file, u"S"), c.want) << c.name;
}

TEST(ProfileSection, Utf16FilesWithBom) {
  const std::u16string text = u"[Frequencies]\r\n107 = 12\r\n";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  // The bytes are put together by shifts, so both files come out the same on a host of either byte
  // order.
  for (char16_t c : text) {
    le += static_cast<char>(c & 0xFF);
    le += static_cast<char>(c >> 8);
    be += static_cast<char>(c >> 8);
    be += static_cast<char>(c & 0xFF);
  }
  EXPECT_EQ(Parse(le, u"Frequencies"), (Entries{"107=12"}));
  EXPECT_EQ(Parse(be, u"Frequencies"), (Entries{"107=12"}));
}

// "a=1\0b=22\0" is 9 units; with the final NUL it needs 10.
TEST(ProfileSection, CutToTheBufferAsWindowsDoes) {
  struct Case {
    std::uint32_t units;
    std::uint32_t ret;
    std::u16string_view content;  // the start of the buffer after the call
  };
  // With 6 units, "a=1\0b" fills indexes 0 to 4; the 'b' is then overwritten by a NUL and 4 is
  // returned. With 5, the first entry just fits, but its own NUL at index 3 becomes part of the
  // closing pair, so 3 is returned.
  const Case cases[] = {
      {12, 9, std::u16string_view(u"a=1\0b=22\0\0", 10)},
      {10, 9, std::u16string_view(u"a=1\0b=22\0\0", 10)},
      {9, 7, std::u16string_view(u"a=1\0b=2\0\0", 9)},
      {6, 4, std::u16string_view(u"a=1\0\0\0", 6)},
      {5, 3, std::u16string_view(u"a=1\0\0", 5)},
      {2, 0, std::u16string_view(u"\0\0", 2)},
      {1, 0, std::u16string_view(u"\0", 1)},
  };
  for (const Case& c : cases) {
    // 16 units exceed the largest case, 12, so buf[c.units] below is still inside the vector.
    std::vector<char16_t> buf(16, u'#');
    EXPECT_EQ(ParseProfileSection("[S]\na = 1\nb = 22\n", u"S", buf.data(), c.units), c.ret)
        << c.units;
    EXPECT_EQ(std::u16string_view(buf.data(), c.content.size()), c.content) << c.units;
    EXPECT_EQ(buf[c.units], u'#') << "wrote past the buffer of " << c.units;
  }
  EXPECT_EQ(ParseProfileSection("[S]\na=1\n", u"S", nullptr, 0), 0u);
}

TEST(ProfileSection, LargeSectionIsCutAt64KiUnits) {
  // The entries take 9 to 12 units each with their NUL, 118890 in all, well over the 65536
  // available. Entry 5000 ends before unit 59000 and so must arrive whole.
  std::string file = "[Frequencies]\r\n";
  for (int i = 0; i < 10000; ++i)
    file += std::to_string(100000 + i) + " = " + std::to_string(i) + "\r\n";
  std::vector<char16_t> buf(kProfileSectionBufferUnits + 1, u'#');
  const std::uint32_t n =
      ParseProfileSection(file, u"Frequencies", buf.data(), kProfileSectionBufferUnits);
  EXPECT_EQ(n, kProfileSectionBufferUnits - 2);
  EXPECT_EQ(buf[kProfileSectionBufferUnits - 2], 0);
  EXPECT_EQ(buf[kProfileSectionBufferUnits - 1], 0);
  EXPECT_EQ(buf[kProfileSectionBufferUnits], u'#');
  const auto entries = SplitProfileSection(buf.data(), n);
  ASSERT_GT(entries.size(), 5000u);
  EXPECT_EQ(Utf16ToUtf8(entries.front()), "100000=0");
  EXPECT_EQ(Utf16ToUtf8(entries[5000]), "105000=5000");
}

class ProfileSectionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("qm_profile_" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::u16string Write(const std::string& name, const std::string& bytes) {
    const auto p = dir_ / name;
    // Binary mode keeps CR LF as given, and the temporary stream closes at the end of this
    // statement, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return Utf8ToUtf16(p.string());
  }
  std::filesystem::path dir_;
};

TEST_F(ProfileSectionFile, ReadsFromDisk) {
  const std::u16string path = Write("map.ini", kMapFile);
  std::vector<char16_t> buf(kProfileSectionBufferUnits);
  EXPECT_EQ(GetPrivateProfileSection(u"Frequencies", buf.data(), kProfileSectionBufferUnits, path),
            7u + 5u + 6u);
  const auto entries = ReadProfileSection(u"EPGScanList", path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], u"107=");
}

TEST_F(ProfileSectionFile, MissingFileGivesZero) {
  std::vector<char16_t> buf(8, u'#');
  EXPECT_EQ(GetPrivateProfileSection(u"Frequencies", buf.data(), 8,
                                     Utf8ToUtf16((dir_ / "absent.ini").string())),
            0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
  // A path that names a folder must give no entries either.
  EXPECT_TRUE(ReadProfileSection(u"Frequencies", Utf8ToUtf16(dir_.string())).empty());
}

}  // namespace
}  // namespace qm::platform
