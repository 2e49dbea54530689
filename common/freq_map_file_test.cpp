#include "common/freq_map_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/freq_map_test_support.h"

namespace {

using qm::test_support::DrainLog;
using qm::test_support::ReadBytes;
using qm::test_support::TempFolder;
using qm::test_support::WriteBytes;

class FreqMapFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    loader_.SetFilePath(folder_.WideFile("freqmap.ini"));
    DrainLog();
  }

  std::string FilePath() const { return folder_.File("freqmap.ini"); }
  void WriteFile(const std::string& bytes) const { WriteBytes(FilePath(), bytes); }
  std::string FileBytes() const { return ReadBytes(FilePath()); }

  FreqMap Read(bool skipUnmapped, int32_t expectedResult = 1) {
    FreqMap map;
    EXPECT_EQ(loader_.RetrieveFreqMapping(map, skipUnmapped), expectedResult);
    return map;
  }

  TempFolder folder_;
  CQMTUFreqMapFileLoader loader_;
};

FreqMapping Mapping(uint32_t frequency, std::u16string text, bool scan) {
  return FreqMapping{frequency, std::move(text), scan};
}

void ExpectMapping(const FreqMap& map, uint32_t frequency, const std::u16string& text, bool scan) {
  const auto it = map.find(frequency);
  ASSERT_NE(it, map.end()) << "frequency " << frequency;
  EXPECT_EQ(it->second.Frequency, frequency);
  EXPECT_EQ(it->second.ChannelIdText, text) << "frequency " << frequency;
  EXPECT_EQ(it->second.ScanEPG, scan) << "frequency " << frequency;
}

// The CR LF separated lines of a file; the last line end is required.
std::vector<std::string> CrLfLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(bytes.substr(start, end - start));
  }
  EXPECT_EQ(start, bytes.size()) << "file does not end with CR LF";
  return lines;
}

TEST_F(FreqMapFileTest, WritesTheDocumentedExampleWithCrLf) {
  FreqMap map;
  map[108000] = Mapping(108000, u"", false);
  map[107000] = Mapping(107000, u"12", true);
  map[110000] = Mapping(110000, u"7", false);
  ASSERT_EQ(loader_.WriteFreqMapping(map), 1);

  EXPECT_EQ(FileBytes(),
            "[Frequencies]\r\n"
            "107 = 12\r\n"
            "108 = \r\n"
            "110 = 7\r\n"
            "\r\n"
            "[EPGScanList]\r\n"
            "107 = \r\n");
}

TEST_F(FreqMapFileTest, ScanListLeavesOutEmptyAndBlankTexts) {
  FreqMap map;
  map[1000] = Mapping(1000, u"", true);
  map[2000] = Mapping(2000, u"   ", true);
  map[3000] = Mapping(3000, u" 5", true);
  map[4000] = Mapping(4000, u"9", false);
  ASSERT_EQ(loader_.WriteFreqMapping(map), 1);

  EXPECT_EQ(CrLfLines(FileBytes()),
            (std::vector<std::string>{"[Frequencies]", "1 = ", "2 =    ", "3 =  5", "4 = 9", "",
                                      "[EPGScanList]", "3 = "}));
}

TEST_F(FreqMapFileTest, WriteSortsAsUnsignedAndDividesUnsigned) {
  FreqMap map;
  map[4294967000u] = Mapping(4294967000u, u"1", false);
  map[2147483648u] = Mapping(2147483648u, u"2", false);
  map[0] = Mapping(0, u"3", false);
  map[999] = Mapping(999, u"4", false);  // a wrapped key: not a multiple of 1000
  ASSERT_EQ(loader_.WriteFreqMapping(map), 1);

  EXPECT_EQ(CrLfLines(FileBytes()),
            (std::vector<std::string>{"[Frequencies]", "0 = 3", "0 = 4", "2147483 = 2",
                                      "4294967 = 1", "", "[EPGScanList]"}));
}

TEST_F(FreqMapFileTest, WriteFailsWhenTheFileCannotBeOpened) {
  loader_.SetFilePath(folder_.WideFile("missing-folder/freqmap.ini"));
  FreqMap map;
  map[1000] = Mapping(1000, u"1", true);
  EXPECT_EQ(loader_.WriteFreqMapping(map), 0);
  EXPECT_EQ(loader_.WriteEPGScanList(map), 0);
}

TEST_F(FreqMapFileTest, WriteTruncatesAnEarlierFile) {
  WriteFile(std::string(5000, 'x'));
  ASSERT_EQ(loader_.WriteFreqMapping(FreqMap{}), 1);
  EXPECT_EQ(FileBytes(), "[Frequencies]\r\n\r\n[EPGScanList]\r\n");
}

TEST_F(FreqMapFileTest, ReadsBothSectionsWithEitherLineEnd) {
  for (const char* eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
    std::string text =
        "[frequencies]|107 = 12|108 = |110 =7|  111=  a=b  ||[EPGSCANLIST]|107 = |"
        "110 = 99|555 = |";
    std::string bytes;
    for (char c : text) bytes += c == '|' ? std::string(eol) : std::string(1, c);
    WriteFile(bytes);

    const FreqMap map = Read(false);
    EXPECT_EQ(map.size(), 4u);
    ExpectMapping(map, 107000, u"12", true);
    ExpectMapping(map, 108000, u"", false);
    ExpectMapping(map, 110000, u"7", true);  // a value in the scan list is ignored
    ExpectMapping(map, 111000, u"a=b", false);
    EXPECT_EQ(map.count(555000), 0u);  // scan-list keys never add frequencies
  }
  EXPECT_TRUE(DrainLog().empty());
}

TEST_F(FreqMapFileTest, SkipUnmappedDropsOnlyEmptyAndBlankValues) {
  WriteFile(
      "[Frequencies]\r\n107 = 12\r\n108 = \r\n109 =    \r\n110 = 0\r\n111 = abc\r\n\r\n"
      "[EPGScanList]\r\n108 = \r\n109 = \r\n110 = \r\n");

  const FreqMap all = Read(false);
  EXPECT_EQ(all.size(), 5u);
  ExpectMapping(all, 108000, u"", true);
  ExpectMapping(all, 109000, u"", true);

  const FreqMap mapped = Read(true);
  EXPECT_EQ(mapped.size(), 3u);
  ExpectMapping(mapped, 107000, u"12", false);
  ExpectMapping(mapped, 110000, u"0", true);
  ExpectMapping(mapped, 111000, u"abc", false);
  EXPECT_EQ(mapped.count(108000), 0u);
  EXPECT_EQ(mapped.count(109000), 0u);
}

TEST_F(FreqMapFileTest, LaterDuplicateWinsAndScanFlagComesOnlyFromTheScanList) {
  WriteFile("[Frequencies]\n107 = 12\n107 = 13\n108 = 5\n108 = 6\n\n[EPGScanList]\n108 =\n");
  const FreqMap map = Read(false);
  EXPECT_EQ(map.size(), 2u);
  ExpectMapping(map, 107000, u"13", false);
  ExpectMapping(map, 108000, u"6", true);
}

TEST_F(FreqMapFileTest, LinesWithoutEqualsAreLoggedAndSkippedInBothSections) {
  WriteFile("[Frequencies]\n107 = 12\nbroken line\n108 = 3\n[EPGScanList]\nno equals\n108 = \n");
  const FreqMap map = Read(false);
  EXPECT_EQ(map.size(), 2u);
  ExpectMapping(map, 107000, u"12", false);
  ExpectMapping(map, 108000, u"3", true);
  EXPECT_EQ(DrainLog(),
            (std::vector<std::string>{
                "Error. CQMTUFreqMapFileLoader::RetrieveFreqMapping. Invalid configuration item "
                "broken line",
                "Error. CQMTUFreqMapFileLoader::LoadEPGExcludeList. Invalid configuration item "
                "no equals"}));
}

TEST_F(FreqMapFileTest, MissingFileOrSectionIsLoggedAndLeavesTheMapAlone) {
  struct Case {
    const char* name;
    const char* contents;  // nullptr: no file
  } cases[] = {
      {"no file", nullptr},
      {"empty file", ""},
      {"no frequency section", "[EPGScanList]\n107 = \n"},
      {"empty frequency section", "[Frequencies]\n\n\n[EPGScanList]\n107 = \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(FilePath());
    if (c.contents != nullptr) WriteFile(c.contents);

    FreqMap map;
    map[1000] = Mapping(1000, u"1", false);
    EXPECT_EQ(loader_.RetrieveFreqMapping(map, false), 0);
    EXPECT_EQ(map.size(), 1u);
    ExpectMapping(map, 1000, u"1", false);
    EXPECT_EQ(
        DrainLog(),
        (std::vector<std::string>{"Error. CQMTUFreqMapFileLoader::RetrieveFreqMapping. Channel "
                                  "mapping config file is empty? (" +
                                  FilePath() + ")"}));
  }
}

TEST_F(FreqMapFileTest, MissingScanListIsNotAnError) {
  WriteFile("[Frequencies]\n107 = 12\n");
  const FreqMap map = Read(false);
  ExpectMapping(map, 107000, u"12", false);
  EXPECT_TRUE(DrainLog().empty());

  FreqMap direct;
  EXPECT_EQ(loader_.LoadEPGExcludeList(direct), 0);
}

TEST_F(FreqMapFileTest, KeysConvertLikeWcstolAndWrapTimesAThousand) {
  struct Case {
    const char* key;
    uint32_t frequency;
  } cases[] = {
      {"0", 0},
      {"107", 107000},
      {"+107", 107000},
      {"0107", 107000},
      {"107kHz", 107000},
      {"4294967", 4294967000u},     // the largest key whose thousandfold fits
      {"4294968", 704},             // wraps
      {"-1", 4294966296u},          // negative keys wrap too
      {"2147483648", 4294966296u},  // saturates at the 32-bit range, then wraps
      {"abc", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    WriteFile(std::string("[Frequencies]\n") + c.key + " = 5\n[EPGScanList]\n" + c.key + " =\n");
    const FreqMap map = Read(false);
    EXPECT_EQ(map.size(), 1u);
    ExpectMapping(map, c.frequency, u"5", true);
  }
}

TEST_F(FreqMapFileTest, KeysInTheUnsignedRangeSurviveReadAndWrite) {
  const std::string file =
      "[Frequencies]\r\n0 = 1\r\n1 = 2\r\n2147483 = 3\r\n2147484 = 4\r\n4294967 = 5\r\n"
      "\r\n[EPGScanList]\r\n4294967 = \r\n";
  WriteFile(file);
  const FreqMap map = Read(false);
  ASSERT_EQ(loader_.WriteFreqMapping(map), 1);
  EXPECT_EQ(FileBytes(), file);
}

TEST_F(FreqMapFileTest, ReadThenWriteReproducesAWrittenFile) {
  FreqMap map;
  for (uint32_t key = 100; key < 160; ++key) {
    const bool scan = key % 3 != 0;
    // Some unmapped (empty), some "0", the rest a channel id.
    const std::string value = key % 11 == 0 ? "0" : key % 7 == 0 ? "" : std::to_string(key * 2);
    const std::u16string text = qm::platform::Utf8ToUtf16(value);
    map[key * 1000] = Mapping(key * 1000, text, scan);
  }
  ASSERT_EQ(loader_.WriteFreqMapping(map), 1);
  const std::string first = FileBytes();

  const FreqMap reread = Read(false);
  ASSERT_EQ(reread.size(), map.size());
  for (const auto& [frequency, mapping] : map) {
    // A blank text is never listed for scanning, so its flag does not survive.
    const bool scan = mapping.ScanEPG && !mapping.ChannelIdText.empty();
    ExpectMapping(reread, frequency, mapping.ChannelIdText, scan);
  }
  ASSERT_EQ(loader_.WriteFreqMapping(reread), 1);
  const std::string second = FileBytes();

  // Byte for byte, except for the order of the scan-list lines.
  const std::size_t split = first.find("\r\n\r\n[EPGScanList]\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(second.substr(0, split + 19), first.substr(0, split + 19));
  std::vector<std::string> firstScan = CrLfLines(first.substr(split + 19));
  std::vector<std::string> secondScan = CrLfLines(second.substr(split + 19));
  std::sort(firstScan.begin(), firstScan.end());
  std::sort(secondScan.begin(), secondScan.end());
  EXPECT_EQ(secondScan, firstScan);
  EXPECT_EQ(second.size(), first.size());
}

TEST_F(FreqMapFileTest, SectionBeyondTheBufferIsCutOff) {
  // Each entry "NNNNNN=7" takes 9 units with its NUL: about 7,281 fit in 65,536.
  constexpr uint32_t kEntries = 10000;
  std::ostringstream text;
  text << "[Frequencies]\n";
  for (uint32_t i = 0; i < kEntries; ++i) text << (100000 + i) << " = 7\n";
  WriteFile(text.str());

  const FreqMap map = Read(false);
  EXPECT_GT(map.size(), 7000u);
  EXPECT_LT(map.size(), 7300u);
  ExpectMapping(map, 100000u * 1000u, u"7", false);
  EXPECT_EQ(map.count((100000u + kEntries - 1) * 1000u), 0u);
}

}  // namespace
