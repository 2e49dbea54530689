/*
 * Checks the lookups on small maps and a database built in memory, and the list functions on a
 * real file written for each test. The in-memory tests preset their outputs to recognisable
 * values, which shows whether a failing call wrote to them or left them alone. The file tests
 * follow the whole path from the file's text through the loader to the appended list, including
 * what is logged when the file is missing.
 */
#include "common/channel_map_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/freq_map_test_support.h"

namespace {

using qm::test_support::DrainLog;
using qm::test_support::TempFolder;
using qm::test_support::WriteBytes;

// No entry is marked for the scan, as the lookups do not use that flag. A frequency given twice
// keeps its later text.
FreqMap MakeMap(std::initializer_list<std::pair<uint32_t, std::u16string>> entries) {
  FreqMap map;
  for (const auto& [frequency, text] : entries) map[frequency] = {frequency, text, false};
  return map;
}

ChannelRecord Channel(int32_t id, std::u16string name, uint16_t net, uint16_t ts, uint16_t sid) {
  ChannelRecord record;
  record.Name = std::move(name);
  record.CHID = id;
  record.NetID = net;
  record.TSID = ts;
  record.SID = sid;
  // Differs from the id on purpose, so a mix-up of the two fields would show: channel 44 gets
  // number 144.
  record.ChNum = id + 100;
  record.FavID = 3;
  record.FavoriteName = u"Favourites";
  return record;
}

// Channels 7 and 30 carry the same service, which makes the choice between them testable. Channels
// 12 and 44 differ only in their service id among the three numbers searched, so a search that
// ignored it would confuse them.
ChannelDatabase MakeDatabase() {
  ChannelDatabase db;
  for (ChannelRecord record :
       {Channel(12, u"Das Erste", 1, 1051, 28106), Channel(7, u"ZDF", 1, 1079, 28006),
        Channel(30, u"Copy of ZDF", 1, 1079, 28006), Channel(44, u"Arte", 1, 1051, 28109)}) {
    db.Channels[record.CHID] = record;
  }
  db.Favorites[3] = u"Favourites";
  return db;
}

// The cases separate present from mapped. Empty, "0" and "abc" are present but give 0 and false, "
// 44x" is read up to the letter, and -5 counts as mapped because only 0 does not.
TEST(ChannelMapModelTest, ChannelIdForFrequency) {
  const FreqMap map = MakeMap({{107000, u"12"},
                               {108000, u""},
                               {109000, u"0"},
                               {110000, u"abc"},
                               {111000, u" 44x"},
                               {112000, u"-5"}});
  struct Case {
    uint32_t frequency;
    bool found;
    int32_t channelId;
  } cases[] = {
      {107000, true, 12}, {108000, false, 0}, {109000, false, 0},  {110000, false, 0},
      {111000, true, 44}, {112000, true, -5}, {999000, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    // No case expects 777, so each one proves that the output is written even when the result is
    // false.
    int32_t channelId = 777;
    EXPECT_EQ(GetChannelIdForFrequency(map, c.frequency, channelId), c.found);
    EXPECT_EQ(channelId, c.channelId);
  }
}

TEST(ChannelMapModelTest, FrequencyForChannelId) {
  const FreqMap map =
      MakeMap({{107000, u"12"}, {108000, u""}, {109000, u"0"}, {110000, u"7"}, {111000, u"7"}});

  uint32_t frequency = 1;
  EXPECT_TRUE(GetFrequencyForChannelId(map, 12, frequency));
  EXPECT_EQ(frequency, 107000u);

  // Two frequencies on one channel: either may be returned.
  EXPECT_TRUE(GetFrequencyForChannelId(map, 7, frequency));
  EXPECT_TRUE(frequency == 110000u || frequency == 111000u) << frequency;

  // Unknown channel and channel 0 (which the unmapped entries read as): output untouched.
  for (int32_t channelId : {99, 0, -1}) {
    SCOPED_TRACE(channelId);
    frequency = 5;
    EXPECT_FALSE(GetFrequencyForChannelId(map, channelId, frequency));
    EXPECT_EQ(frequency, 5u);
  }
}

TEST(ChannelMapModelTest, GetChannelCopiesTheWholeRecordOrLeavesTheOutputAlone) {
  const ChannelDatabase db = MakeDatabase();
  ChannelRecord record;
  ASSERT_TRUE(GetChannel(db, 44, record));
  EXPECT_EQ(record.Name, u"Arte");
  EXPECT_EQ(record.CHID, 44);
  EXPECT_EQ(record.NetID, 1);
  EXPECT_EQ(record.TSID, 1051);
  EXPECT_EQ(record.SID, 28109);
  EXPECT_EQ(record.ChNum, 144);
  EXPECT_EQ(record.FavID, 3);
  EXPECT_EQ(record.FavoriteName, u"Favourites");

  // The record still holds channel 44 from the call above, so any write by the failing lookup
  // would show.
  EXPECT_FALSE(GetChannel(db, 45, record));
  EXPECT_EQ(record.Name, u"Arte");
  EXPECT_EQ(record.CHID, 44);
}

TEST(ChannelMapModelTest, FindChannelIdByServiceTakesTheLowestId) {
  const ChannelDatabase db = MakeDatabase();
  EXPECT_EQ(FindChannelIdByService(db, 1, 1051, 28106), 12);
  EXPECT_EQ(FindChannelIdByService(db, 1, 1079, 28006), 7);  // 30 has the same triple
  // The misses change one number at a time, first the network and then the service, so a match on
  // part of the triple would be caught.
  EXPECT_EQ(FindChannelIdByService(db, 2, 1051, 28106), -1);
  EXPECT_EQ(FindChannelIdByService(db, 1, 1051, 28107), -1);
  EXPECT_EQ(FindChannelIdByService(ChannelDatabase{}, 1, 1051, 28106), -1);
}

// Covers both steps that can fail: the frequency has no channel number, or the number is missing
// from the database. The name must stay as it was in either case.
TEST(ChannelMapModelTest, ChannelNameForFrequency) {
  const ChannelDatabase db = MakeDatabase();
  const FreqMap map = MakeMap({{107000, u"12"}, {108000, u""}, {109000, u"0"}, {110000, u"55"}});
  struct Case {
    const char* what;
    uint32_t frequency;
    bool found;
    std::u16string name;
  } cases[] = {
      {"mapped", 107000, true, u"Das Erste"},
      {"absent frequency", 999000, false, u"unchanged"},
      {"empty value", 108000, false, u"unchanged"},
      {"value 0", 109000, false, u"unchanged"},
      {"channel left the favourites", 110000, false, u"unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string name = u"unchanged";
    EXPECT_EQ(GetChannelNameForFrequency(map, db, c.frequency, name), c.found);
    EXPECT_EQ(name, c.name);
  }
  // The dangling case: the frequency is mapped, only the channel is gone.
  int32_t channelId = 0;
  EXPECT_TRUE(GetChannelIdForFrequency(map, 110000, channelId));
  EXPECT_EQ(channelId, 55);
}

// Writes one file that sets mapping against scan listing. Its keys are multiplied by 1000 on
// reading, so 107 becomes 107000. 108 is empty and 109 holds only spaces; 110 and 111 have text
// that names no channel. 112 is mapped but not in the scan list, while 108 is in the list but has
// no value.
class ChannelMapFileListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    WriteBytes(folder_.File("map.ini"),
               "[Frequencies]\r\n107 = 12\r\n108 = \r\n109 =   \r\n110 = 0\r\n111 = abc\r\n"
               "112 = 7\r\n\r\n[EPGScanList]\r\n107 = \r\n108 = \r\n110 = \r\n111 = \r\n");
    path_ = folder_.WideFile("map.ini");
  }

  // Takes a copy, leaving the caller's list in its delivered order. The lists come in the map's
  // iteration order, so tests compare them sorted.
  static std::vector<uint32_t> Sorted(std::vector<uint32_t> list) {
    std::sort(list.begin(), list.end());
    return list;
  }

  TempFolder folder_;
  std::u16string path_;
};

TEST_F(ChannelMapFileListsTest, FrequencyListAppendsEveryFrequency) {
  std::vector<uint32_t> list{42};
  EXPECT_EQ(GetFrequencyList(path_, list, false), 1);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), 42u);  // not cleared
  EXPECT_EQ(Sorted(list),
            (std::vector<uint32_t>{42, 107000, 108000, 109000, 110000, 111000, 112000}));
}

TEST_F(ChannelMapFileListsTest, FrequencyListCalledTwiceAppendsTwice) {
  std::vector<uint32_t> list;
  EXPECT_EQ(GetFrequencyList(path_, list, true), 1);
  const std::vector<uint32_t> once = list;
  EXPECT_EQ(GetFrequencyList(path_, list, true), 1);
  ASSERT_EQ(list.size(), 2 * once.size());
  // Compares the second half with the first in order: reading the same file twice must also
  // deliver the same sequence.
  EXPECT_TRUE(std::equal(once.begin(), once.end(), list.begin() + once.size()));
}

// The filter looks at whether the text is blank, not at its number. So "0" and "abc" stay although
// the lookups treat them as unmapped, while 108 and 109 are dropped.
TEST_F(ChannelMapFileListsTest, SkipUnmappedKeepsZeroAndNonNumericButDropsBlank) {
  std::vector<uint32_t> list;
  EXPECT_EQ(GetFrequencyList(path_, list, true), 1);
  EXPECT_EQ(Sorted(list), (std::vector<uint32_t>{107000, 110000, 111000, 112000}));
}

// 108 is listed but blank, so it never reaches the map and cannot be marked; 112 has a channel but
// is not listed. The 1 already in the list stays.
TEST_F(ChannelMapFileListsTest, ScanListHoldsListedFrequenciesWithANonBlankValue) {
  std::vector<uint32_t> list{1};
  EXPECT_EQ(GetEPGScanList(path_, list), 1);
  EXPECT_EQ(Sorted(list), (std::vector<uint32_t>{1, 107000, 110000, 111000}));
}

TEST_F(ChannelMapFileListsTest, UnreadableFileAppendsNothing) {
  // Empties the log first, so that the count below covers only the two reads.
  DrainLog();
  const std::u16string missing = folder_.WideFile("absent.ini");
  std::vector<uint32_t> list{9};
  EXPECT_EQ(GetFrequencyList(missing, list, false), 1);
  EXPECT_EQ(GetEPGScanList(missing, list), 1);
  EXPECT_EQ(list, std::vector<uint32_t>{9});
  // Each read logs the missing file, and names what to fix (also on standard error).
  const std::vector<std::string> lines = DrainLog();
  // Two lines for each of the two reads: the loader's own error and the set-up problem. The loader
  // returns before it turns to the scan list, so that section adds none.
  ASSERT_EQ(lines.size(), 4u);
  int named = 0;
  for (const std::string& line : lines)
    named += line.starts_with("Error. ChannelMapModel::ReadFreqMap. Frequency map file ");
  EXPECT_EQ(named, 2);
}

}  // namespace
