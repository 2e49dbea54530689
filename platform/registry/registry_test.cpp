/*
 * Runs the registry calls and the parser behind them against small files written for each test.
 * Most tests write a body with WriteReg, which puts the header in front, and read back through
 * Open, ReadValue and Subkeys; the parser table calls ParseRegistryFile directly. The store is one
 * object for the whole process, so the tests depend on it noticing that the path or the file
 * changed. Messages are checked by capturing stderr, and that capture has to begin before the
 * first lookup after a change, since each file state is reported once.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry_file.h"
#include "platform/registry/scoped_registry_file.h"

namespace qm::platform {
namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

// Low byte first after the mark FF FE: U+20AC becomes AC 20.
std::vector<uint8_t> Utf16LeWithBom(std::u16string_view text) {
  std::vector<uint8_t> bytes = {0xFF, 0xFE};
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Each test gets its own registry file named by QUILLMARSH_REGISTRY.
class RegistryTest : public ::testing::Test {
 protected:
  void WriteFile(const std::vector<uint8_t>& bytes) { registry_.WriteBytes(bytes); }
  // Only writes; the file is parsed at the next lookup.
  void WriteReg(std::string_view body) {
    WriteFile(Bytes(std::string(kHeader) + std::string(body)));
  }

  // Must stay above path_, which is initialised from it: members are built in declaration order.
  qm::test_support::ScopedRegistryFile registry_{"qm_registry_test"};
  const std::string path_ = registry_.Path().string();
};

// Opens HKLM\key; null on failure.
HKEY Open(const char16_t* key) {
  HKEY h = nullptr;
  return RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, kKeyRead, &h) == kErrorSuccess ? h : nullptr;
}

// The value's type and bytes, or an error code in `result`.
struct Read {
  int32_t result = -1;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};
// Opens, queries and closes in one go, so each call sees the file as it is now. Any failure to
// open comes back as kErrorFileNotFound, whatever the real code was.
Read ReadValue(const char16_t* key, const char16_t* name) {
  Read r;
  HKEY h = Open(key);
  if (h == nullptr) {
    r.result = kErrorFileNotFound;
    return r;
  }
  uint8_t buffer[512];
  // Capacity on the way in, length on the way out. A value over 512 bytes would give
  // kErrorMoreData and leave data empty.
  uint32_t size = sizeof buffer;
  r.result = RegQueryValueEx(h, name, nullptr, &r.type, buffer, &size);
  if (r.result == kErrorSuccess) r.data.assign(buffer, buffer + size);
  EXPECT_EQ(RegCloseKey(h), kErrorSuccess);
  return r;
}

// The stored form of a string: UTF-16LE plus a two-byte NUL. Sz(u"1") is 31 00 00 00, and the
// empty string is still two bytes.
std::vector<uint8_t> Sz(std::u16string_view s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// An empty result means either no subkeys or a key that did not open; a test that cares must check
// Open as well.
std::vector<std::u16string> Subkeys(const char16_t* key) {
  std::vector<std::u16string> names;
  HKEY h = Open(key);
  if (h == nullptr) return names;
  char16_t name[256];
  for (uint32_t i = 0;; ++i) {
    // Reset on each round, because a successful call replaces it with the length of the name.
    uint32_t cch = 256;
    if (RegEnumKeyEx(h, i, name, &cch) != kErrorSuccess) break;
    names.emplace_back(name, cch);
  }
  RegCloseKey(h);
  return names;
}

TEST_F(RegistryTest, ValueForms) {
  // Two levels of escaping: four backslashes here are two in the file and one in the value. "Bin"
  // continues on a second line, and "Gone" is defined and then deleted.
  WriteReg(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh]\r\n"
      "\"Install path\"=\"C:\\\\Program Files\\\\Quillmarsh\\\\\"\r\n"
      "@=\"default\"\r\n"
      "\"Quote\"=\"say \\\"hi\\\"\"\r\n"
      "\"Empty\"=\"\"\r\n"
      "\"Number\"=dword:0000000a\r\n"
      "\"Short\"=dword:ff\r\n"
      "\"Bin\"=hex:01,02,\\\r\n"
      "  03\r\n"
      "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "  \"Spaced\" = \"x\"  \r\n"
      "; \"Comment\"=\"no\"\r\n"
      "\"Gone\"=\"x\"\r\n"
      "\"Gone\"=-\r\n"
      "\"Twice\"=\"first\"\r\n"
      "\"TWICE\"=\"second\"\r\n");
  struct Case {
    const char16_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  // Looks up one value under two spellings, and the default value by both null and the empty name.
  // "Short" shows that two hex digits still fill four bytes.
  const Case cases[] = {
      {u"Install path", kRegSz, Sz(u"C:\\Program Files\\Quillmarsh\\")},
      {u"install PATH", kRegSz, Sz(u"C:\\Program Files\\Quillmarsh\\")},
      {nullptr, kRegSz, Sz(u"default")},
      {u"", kRegSz, Sz(u"default")},
      {u"Quote", kRegSz, Sz(u"say \"hi\"")},
      {u"Empty", kRegSz, Sz(u"")},
      {u"Number", kRegDword, {10, 0, 0, 0}},
      {u"Short", kRegDword, {0xff, 0, 0, 0}},
      {u"Bin", kRegBinary, {1, 2, 3}},
      {u"Big", kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}},
      {u"Spaced", kRegSz, Sz(u"x")},
      {u"Twice", kRegSz, Sz(u"second")},
  };
  for (const Case& c : cases) {
    // A std::string cannot be built from null, so the default value's row needs a label of its
    // own.
    SCOPED_TRACE(c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name))
                        : std::string("(null)"));
    const Read r = ReadValue(u"SOFTWARE\\Quillmarsh", c.name);
    ASSERT_EQ(r.result, kErrorSuccess);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.data, c.data);
  }
  EXPECT_EQ(ReadValue(u"SOFTWARE\\Quillmarsh", u"Gone").result, kErrorFileNotFound);
  EXPECT_EQ(ReadValue(u"SOFTWARE\\Quillmarsh", u"Comment").result, kErrorFileNotFound);
}

TEST_F(RegistryTest, EncodingsAndLineEnds) {
  const std::u16string body =
      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Q]\r\n"
      u"\"Name\"=\"Gr\u00fc\u00dfe \u20ac\"\r\n";
  // Mixes line ends on purpose: LF, then CR, then none after the last line. The literal is split
  // before "e" because a hex escape takes every hex digit that follows, so \x9f and e would run
  // together as \x9fe.
  const std::string utf8 =
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\Q]\r"
      "\"Name\"=\"Gr\xc3\xbc\xc3\x9f"
      "e \xe2\x82\xac\"";
  const std::vector<std::vector<uint8_t>> files = {Utf16LeWithBom(body), Bytes(utf8),
                                                   Bytes("\xEF\xBB\xBF" + utf8)};
  for (const auto& file : files) {
    WriteFile(file);
    // Spelled differently from the file in both key and value, so folding is tested in each
    // encoding too.
    const Read r = ReadValue(u"SOFTWARE\\q", u"name");
    ASSERT_EQ(r.result, kErrorSuccess);
    EXPECT_EQ(r.data, Sz(u"Gr\u00fc\u00dfe \u20ac"));
  }
}

TEST_F(RegistryTest, KeysAreCreatedDeletedAndEnumeratedInWindowsOrder) {
  // The deletion names "Doomed" while the key was made as "doomed", and the value after it has no
  // key to go to. "ALPHA" reopens "Alpha", so its value is added there and the first spelling
  // stays.
  WriteReg(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\beta]\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\_under]\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\Alpha]\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\gamma\\deep]\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\doomed\\child]\r\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\Doomed]\r\n"
      "\"Dropped\"=\"x\"\r\n"
      "[HKEY_CURRENT_USER\\SOFTWARE\\Quillmarsh\\Sinks\\other]\r\n"
      "\"Active\"=dword:1\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh\\Sinks\\ALPHA]\r\n"
      "\"Active\"=dword:2\r\n");
  // Upper-case folding puts '_' after the letters, as Windows does.
  EXPECT_EQ(Subkeys(u"SOFTWARE\\Quillmarsh\\Sinks"),
            (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma", u"_under"}));
  // The 2 comes from the "ALPHA" section; the 1 belongs to another root and is dropped.
  EXPECT_EQ(ReadValue(u"software\\quillmarsh\\sinks\\alpha", u"Active").data,
            (std::vector<uint8_t>{2, 0, 0, 0}));
  // gamma has no line of its own; it exists because its child needed a parent.
  EXPECT_EQ(Subkeys(u"SOFTWARE\\Quillmarsh\\Sinks\\gamma"), std::vector<std::u16string>{u"deep"});
  EXPECT_EQ(Open(u"SOFTWARE\\Quillmarsh\\Sinks\\doomed"), nullptr);
  // A single entry also shows that the HKEY_CURRENT_USER line added nothing here.
  EXPECT_EQ(Subkeys(u""), std::vector<std::u16string>{u"SOFTWARE"});

  // Relative opens, and the key itself through an empty path.
  HKEY quill = Open(u"SOFTWARE\\Quillmarsh");
  ASSERT_NE(quill, nullptr);
  HKEY sinks = nullptr;
  ASSERT_EQ(RegOpenKeyEx(quill, u"Sinks", 0, kKeyRead, &sinks), kErrorSuccess);
  HKEY same = nullptr;
  ASSERT_EQ(RegOpenKeyEx(sinks, nullptr, 0, kKeyRead, &same), kErrorSuccess);
  // Opening a key again gives a new handle, and each one needs its own close.
  EXPECT_NE(same, sinks);
  // Starts non-null to show that a failed open clears the result.
  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyEx(quill, u"Nothing", 0, kKeyRead, &missing), kErrorFileNotFound);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, kKeyRead, &missing),
            kErrorBadPathname);
  for (HKEY h : {quill, sinks, same}) EXPECT_EQ(RegCloseKey(h), kErrorSuccess);
}

TEST_F(RegistryTest, BufferSizesFollowWindows) {
  WriteReg("[HKEY_LOCAL_MACHINE\\K]\r\n\"Text\"=\"abc\"\r\n\"Number\"=dword:00000102\r\n");
  HKEY h = Open(u"K");
  ASSERT_NE(h, nullptr);

  // Size query without a buffer; a string counts its NUL: (3 + 1) * 2.
  uint32_t type = 0, size = 0;
  EXPECT_EQ(RegQueryValueEx(h, u"Text", nullptr, &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(size, 8u);

  uint8_t buffer[8] = {};
  // One byte short of the 8 needed: the call must fail and report the full size.
  size = 7;
  EXPECT_EQ(RegQueryValueEx(h, u"Text", nullptr, nullptr, buffer, &size), kErrorMoreData);
  EXPECT_EQ(size, 8u);
  size = 8;
  EXPECT_EQ(RegQueryValueEx(h, u"Text", nullptr, nullptr, buffer, &size), kErrorSuccess);
  // The 8 bytes include the NUL. Comparing with a char16_t literal assumes a little-endian host,
  // as does reading the number below.
  EXPECT_EQ(std::memcmp(buffer, u"abc", 8), 0);

  uint32_t number = 0;
  size = 2;
  EXPECT_EQ(
      RegQueryValueEx(h, u"Number", nullptr, nullptr, reinterpret_cast<uint8_t*>(&number), &size),
      kErrorMoreData);
  EXPECT_EQ(size, 4u);
  size = 4;
  EXPECT_EQ(
      RegQueryValueEx(h, u"Number", nullptr, nullptr, reinterpret_cast<uint8_t*>(&number), &size),
      kErrorSuccess);
  // The stored bytes are 02 01 00 00.
  EXPECT_EQ(number, 0x102u);

  EXPECT_EQ(RegQueryValueEx(h, u"Text", nullptr, nullptr, buffer, nullptr), kErrorInvalidParameter);
  EXPECT_EQ(RegQueryValueEx(h, u"None", nullptr, nullptr, buffer, &size), kErrorFileNotFound);

  // Write access is refused; a closed handle is dead.
  HKEY w = nullptr;
  // Asks for bits outside the read mask, so the open fails although the key exists.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"K", 0, 0x20006, &w), kErrorAccessDenied);
  EXPECT_EQ(RegCloseKey(h), kErrorSuccess);
  // The first close removed the entry, so the same value is now unknown.
  EXPECT_EQ(RegCloseKey(h), kErrorInvalidHandle);
  size = 4;
  EXPECT_EQ(
      RegQueryValueEx(h, u"Number", nullptr, nullptr, reinterpret_cast<uint8_t*>(&number), &size),
      kErrorInvalidHandle);
}

TEST_F(RegistryTest, EnumerationNeedsRoomForTheNul) {
  const std::string longName(255, 'n');
  // In folded order the indexes are 0 for "a", 1 for the 255-character name, 2 for that name plus
  // "x", since a prefix sorts first, and 3 for "z".
  WriteReg("[HKEY_LOCAL_MACHINE\\K\\a]\r\n[HKEY_LOCAL_MACHINE\\K\\" + longName +
           "]\r\n"
           "[HKEY_LOCAL_MACHINE\\K\\" +
           longName + "x]\r\n[HKEY_LOCAL_MACHINE\\K\\z]\r\n");
  HKEY h = Open(u"K");
  ASSERT_NE(h, nullptr);
  char16_t name[256];
  uint32_t cch = 256;
  // The tightest fit: 255 characters and the NUL fill the 256 places.
  EXPECT_EQ(RegEnumKeyEx(h, 1, name, &cch), kErrorSuccess);
  EXPECT_EQ(cch, 255u);
  cch = 256;
  EXPECT_EQ(RegEnumKeyEx(h, 2, name, &cch), kErrorMoreData);  // 256 characters + NUL
  cch = 256;
  // A name that did not fit does not end the enumeration; the caller can go on to the next index.
  EXPECT_EQ(RegEnumKeyEx(h, 3, name, &cch), kErrorSuccess);
  // Built without a length, so it also depends on the NUL having been written.
  EXPECT_EQ(std::u16string(name), u"z");
  cch = 256;
  EXPECT_EQ(RegEnumKeyEx(h, 4, name, &cch), kErrorNoMoreItems);
  RegCloseKey(h);
}

TEST_F(RegistryTest, MissingFileMeansEveryKeyIsAbsent) {
  // Begins before the first lookup, which is the one that prints the message. No file has been
  // written yet.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open(u"SOFTWARE"), nullptr);
  EXPECT_EQ(ReadValue(u"SOFTWARE\\Quillmarsh", u"Install path").result, kErrorFileNotFound);
  // The root itself stays usable, and empty.
  EXPECT_TRUE(Subkeys(u"").empty());
  uint32_t size = 0;
  EXPECT_EQ(RegQueryValueEx(HKEY_LOCAL_MACHINE, u"x", nullptr, nullptr, nullptr, &size),
            kErrorFileNotFound);
  // The set-up mistake is said once, naming the file and the variable that chooses it.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quillmarsh: registry file " + path_ + " not found"), std::string::npos)
      << err;
  EXPECT_NE(err.find(kRegistryFileVariable), std::string::npos) << err;
  // Searches on from just past the first match; finding nothing means the path was printed once
  // despite several lookups.
  EXPECT_EQ(err.find(path_, err.find(path_) + 1), std::string::npos) << "reported twice: " << err;
  // The text remains available after its one printing, for as long as the file is missing.
  EXPECT_NE(RegistrySetupProblem().find(path_ + " not found"), std::string::npos);

  // Once the file exists the problem is gone.
  WriteReg("[HKEY_LOCAL_MACHINE\\K]\r\n");
  // No key is opened in between: asking for the problem is enough to make the store read the new
  // file.
  EXPECT_EQ(RegistrySetupProblem(), "");
}

TEST_F(RegistryTest, MalformedLinesAreReportedOnceAndSkipped) {
  WriteReg(
      "[HKEY_LOCAL_MACHINE\\K]\r\n"
      "\"Before\"=\"1\"\r\n"
      "\"Path\"=\"c:\\dir\"\r\n"  // line 5: a single backslash
      "\"After\"=dword:2\r\n"
      "[HKEY_LOCAL_MACHINE\\L]\r\n"
      "\"Bad\"=dword:123456789\r\n"  // line 8: nine digits
      "\"Good\"=\"yes\"\r\n");
  // Five reads follow on one version of the file, and together they may produce one message.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadValue(u"K", u"Before").data, Sz(u"1"));
  EXPECT_EQ(ReadValue(u"K", u"Path").result, kErrorFileNotFound);
  EXPECT_EQ(ReadValue(u"K", u"After").data, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(ReadValue(u"L", u"Bad").result, kErrorFileNotFound);
  EXPECT_EQ(ReadValue(u"L", u"Good").data, Sz(u"yes"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(path_ + " line 5:"), std::string::npos) << err;
  // Only the first problem is given with its reason; the second is just counted and named by line.
  EXPECT_NE(err.find("1 more malformed line ignored: line 8"), std::string::npos) << err;
  EXPECT_EQ(err.find(path_, err.find(path_) + 1), std::string::npos) << "reported twice: " << err;

  // A new version of the file is checked (and reported) again.
  WriteReg("[HKEY_LOCAL_MACHINE\\K]\r\nnonsense\r\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open(u"K") != nullptr, true);
  const std::string again = testing::internal::GetCapturedStderr();
  EXPECT_NE(again.find(path_ + " line 4:"), std::string::npos) << again;
}

TEST_F(RegistryTest, ParserProblemsTable) {
  struct Case {
    const char* line;
    bool problem;
  };
  // Covers both sides of several rules: a known foreign root is accepted and an unknown one is
  // not; a hex byte may have one digit but not three.
  const Case cases[] = {
      {"[HKEY_LOCAL_MACHINE\\A]", false},
      {"[HKEY_LOCAL_MACHINE\\A] trailing", true},
      {"[HKEY_LOCAL_MACHINE\\A", true},
      {"[HKEY_LOCAL_MACHINE\\\\A]", true},
      {"[HKEY_LOCAL_MACHINE\\A\\]", true},
      {"[HKEY_NOWHERE\\A]", true},
      {"[HKEY_USERS\\A]", false},
      {"\"n\"=\"unterminated", true},
      {"\"n\"=\"x\" y", true},
      {"\"n\"", true},
      {"\"n\"=dword:", true},
      {"\"n\"=dword:xyz", true},
      {"\"n\"=hex:1,2,ff", false},
      {"\"n\"=hex:123", true},
      {"\"n\"=hex(", true},
      {"\"n\"=hex(7):41,00,00,00", false},
      {"\"n\"=str:abc", true},
      {"plain text", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string file = std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\X]\r\n" + c.line + "\r\n";
    const ParsedRegistryFile parsed = ParseRegistryFile(Bytes(file));
    // An exact count: one bad line must not be counted twice.
    EXPECT_EQ(parsed.problemCount, c.problem ? 1u : 0u);
    if (c.problem) {
      // Stops here if nothing was recorded, as the next line indexes the vector.
      ASSERT_EQ(parsed.problems.size(), 1u);
      EXPECT_EQ(parsed.problems[0].line, 4u);
    }
  }
  // A value before any key, a missing header, and a path deeper than 512 levels.
  EXPECT_EQ(ParseRegistryFile(Bytes(std::string(kHeader) + "\"a\"=\"b\"\r\n")).problemCount, 1u);
  EXPECT_EQ(ParseRegistryFile(Bytes("[HKEY_LOCAL_MACHINE\\A]\r\n")).problemCount, 1u);
  std::string deep = "[HKEY_LOCAL_MACHINE";
  // Gives 513 parts, one more than kRegistryMaxKeyDepth.
  for (int i = 0; i < 513; ++i) deep += "\\k";
  EXPECT_EQ(ParseRegistryFile(Bytes(std::string(kHeader) + deep + "]\r\n")).problemCount, 1u);
}

TEST_F(RegistryTest, ChangedFileIsReReadAndOpenHandlesKeepTheirVersion) {
  WriteReg("[HKEY_LOCAL_MACHINE\\K]\r\n\"V\"=dword:1\r\n");
  HKEY old = Open(u"K");
  ASSERT_NE(old, nullptr);
  // Same length as the file before, so size cannot reveal the change; the store must see it from
  // the inode or the timestamps.
  WriteReg("[HKEY_LOCAL_MACHINE\\K]\r\n\"V\"=dword:2\r\n");
  EXPECT_EQ(ReadValue(u"K", u"V").data, (std::vector<uint8_t>{2, 0, 0, 0}));
  uint32_t v = 0, size = 4;
  // The handle was opened on the first version and still reads 1, while the fresh open above got
  // 2.
  EXPECT_EQ(RegQueryValueEx(old, u"V", nullptr, nullptr, reinterpret_cast<uint8_t*>(&v), &size),
            kErrorSuccess);
  EXPECT_EQ(v, 1u);
  RegCloseKey(old);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // Removing the file counts as a change too: the store moves to an empty tree and does not keep
  // serving the last good one.
  EXPECT_EQ(Open(u"K"), nullptr);
}

// Four readers open, query and enumerate while the file is replaced 50 times. Either value is
// right, but a failed call or a third value is not.
TEST_F(RegistryTest, ConcurrentReadersWhileTheFileChanges) {
  WriteReg("[HKEY_LOCAL_MACHINE\\K\\Sub]\r\n\"V\"=dword:1\r\n");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        HKEY h = Open(u"K");
        if (h == nullptr) {
          ++failures;
          continue;
        }
        HKEY sub = nullptr;
        uint32_t v = 0, size = 4;
        char16_t name[16];
        uint32_t cch = 16;
        // Sub is opened from h, which holds its own version, so a replacement between the two
        // opens cannot make it vanish. The tests short-circuit, so sub is not queried unless it
        // opened.
        if (RegOpenKeyEx(h, u"Sub", 0, kKeyRead, &sub) != kErrorSuccess ||
            RegQueryValueEx(sub, u"V", nullptr, nullptr, reinterpret_cast<uint8_t*>(&v), &size) !=
                kErrorSuccess ||
            (v != 1 && v != 2) || RegEnumKeyEx(h, 0, name, &cch) != kErrorSuccess) {
          ++failures;
        }
        // If the open failed, sub is null, which is not in the handle table; the close then just
        // returns an error.
        RegCloseKey(sub);
        RegCloseKey(h);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // Replace the file atomically so readers never see it half-written.
    const std::string tmp = path_ + ".tmp";
    // i % 2 alternates the value between 1 and 2, so each round differs from the last while the
    // length stays the same.
    const std::string body = std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\K\\Sub]\r\n\"V\"=dword:" +
                             std::to_string(1 + i % 2) + "\r\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename.
    std::ofstream(tmp, std::ios::binary) << body;
    EXPECT_EQ(std::rename(tmp.c_str(), path_.c_str()), 0);
  }
  stop = true;
  // Needed before the vector goes away, because destroying a thread that is still joinable ends
  // the process. It also makes the count below final.
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qm::platform
