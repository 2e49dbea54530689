#include "editor/model/editor_model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "editor/model/editor_test_support.h"
#include "platform/process/paths.h"
#include "tests/support/registry_fixture.h"
#ifndef _WIN32
#include "tests/support/file_size_limit.h"
#endif

namespace {

using qm::test_support::EditorInstallation;
using qm::test_support::Lines;
using qm::test_support::MakeChannel;
using qm::test_support::MakeDatabase;
using qm::test_support::MakeFreqMap;
using qm::test_support::MapLine;
using Result = CQMEDEditorModel::MapResult;

ChannelDatabase Favourites(std::initializer_list<int32_t> ids) {
  ChannelDatabase database;
  for (const int32_t id : ids) database.Channels[id] = MakeChannel(id, u"channel");
  return database;
}

// Models built in memory never touch the registry: it is an empty one of the test's own.
class EditorModelTest : public ::testing::Test {
 protected:
  qm::test_support::RegistryFixture registry_{"qm_editor_model"};
};

TEST_F(EditorModelTest, MapChannelRefusesWhatWouldPutAChannelOnTwoFrequencies) {
  struct Case {
    const char* name;
    std::initializer_list<MapLine> before;
    uint32_t key;
    int32_t channel;
    Result result;
    std::initializer_list<MapLine> after;
  } cases[] = {
      {"free frequency, scan flag kept",
       {{100, u"", true}, {200, u"9"}},
       100,
       7,
       Result::Mapped,
       {{100, u"7", true}, {200, u"9"}}},
      {"text 0 is free and replaced", {{100, u"0"}}, 100, 7, Result::Mapped, {{100, u"7"}}},
      {"a word is free and replaced", {{100, u"word"}}, 100, 7, Result::Mapped, {{100, u"7"}}},
      {"blanks are free", {{100, u"  "}}, 100, 12, Result::Mapped, {{100, u"12"}}},
      {"frequency on another channel",
       {{100, u"9"}},
       100,
       7,
       Result::FrequencyAlreadyMapped,
       {{100, u"9"}}},
      {"frequency already on this channel",
       {{100, u"7"}},
       100,
       7,
       Result::FrequencyAlreadyMapped,
       {{100, u"7"}}},
      {"frequency showing a channel not in the database",
       {{100, u"55"}},
       100,
       7,
       Result::FrequencyAlreadyMapped,
       {{100, u"55"}}},
      {"channel on another frequency",
       {{100, u""}, {200, u" 7"}},
       100,
       7,
       Result::ChannelAlreadyMapped,
       {{100, u""}, {200, u" 7"}}},
      {"frequency not in the file", {{100, u""}}, 300, 7, Result::NoSuchFrequency, {{100, u""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQMMTSettings settings;
    CQMEDEditorModel model(settings);
    model.Assign(Favourites({7, 9, 12}), MakeFreqMap(c.before));
    AffectedChannels affected;
    EXPECT_EQ(model.MapChannel(c.key * 1000, c.channel, affected), c.result);
    EXPECT_EQ(Lines(model.Map()), Lines(c.after));
    if (c.result == Result::Mapped) {
      EXPECT_EQ(affected, AffectedChannels{c.channel});
    } else {
      EXPECT_TRUE(affected.empty());
    }
  }
}

TEST_F(EditorModelTest, RemoveMappingFreesTheFrequencyAndClearsItsScanFlag) {
  struct Case {
    const char* name;
    MapLine before;
    int32_t affected;
  } cases[] = {
      {"mapped", {100, u"7", true}, 7},  {"mapped, padded text", {100, u" 12x", true}, 12},
      {"free", {100, u"", false}, 0},    {"free with a stale scan flag", {100, u"", true}, 0},
      {"text 0", {100, u"0", false}, 0}, {"a word", {100, u"word", false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQMMTSettings settings;
    CQMEDEditorModel model(settings);
    model.Assign(Favourites({7}), MakeFreqMap({c.before, {200, u"9", true}}));
    EXPECT_EQ(model.RemoveMapping(100000), AffectedChannels{c.affected});
    EXPECT_EQ(Lines(model.Map()), Lines({{100, u""}, {200, u"9", true}}));
  }
}

TEST_F(EditorModelTest, SetScanEPGChangesOnlyMappedFrequencies) {
  struct Case {
    MapLine before;
    bool scan;
    bool expected;
  } cases[] = {
      {{100, u"7", false}, true, true},  {{100, u"7", true}, false, false},
      {{100, u"", false}, true, false},  {{100, u"0", false}, true, false},
      {{100, u"x", false}, true, false}, {{100, u"", true}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qm::platform::Utf16ToUtf8(c.before.text) + (c.scan ? " on" : " off"));
    CQMMTSettings settings;
    CQMEDEditorModel model(settings);
    model.Assign(Favourites({7}), MakeFreqMap({c.before}));
    model.SetScanEPG(100000, c.scan);
    EXPECT_EQ(model.GetScanEPG(100000), c.expected);
    EXPECT_EQ(model.Map().at(100000).ChannelIdText, c.before.text);
  }
  // An unknown frequency is not added.
  CQMMTSettings settings;
  CQMEDEditorModel model(settings);
  model.Assign(Favourites({7}), MakeFreqMap({{100, u"7"}}));
  model.SetScanEPG(300000, true);
  EXPECT_EQ(model.Map().size(), 1u);
}

TEST_F(EditorModelTest, Synchronize) {
  struct Case {
    const char* name;
    std::initializer_list<MapLine> before;
    std::initializer_list<int32_t> favourites;
    std::initializer_list<MapLine> after;
  } cases[] = {
      {"free frequencies go to the favourites in id order",
       {{300, u""}, {100, u""}, {200, u""}},
       {7, 3, 9},
       {{100, u"3"}, {200, u"7"}, {300, u"9"}}},
      {"more favourites than frequencies: the highest id stays unmapped",
       {{100, u""}, {200, u""}},
       {7, 3, 9},
       {{100, u"3"}, {200, u"7"}}},
      {"a channel that left the favourites is freed, its scan flag stays, and the freed "
       "frequency goes to the first favourite without one",
       {{100, u"5", true}, {200, u"3"}},
       {3, 8},
       {{100, u"8", true}, {200, u"3"}}},
      {"freed but not the lowest free frequency",
       {{100, u""}, {200, u"5", true}, {300, u""}},
       {4},
       {{100, u"4"}, {200, u"", true}, {300, u""}}},
      {"no favourites at all: every mapped frequency is freed, nothing is mapped",
       {{100, u"5", true}, {200, u"0"}, {300, u"word"}, {400, u""}},
       {},
       {{100, u"", true}, {200, u"0"}, {300, u"word"}, {400, u""}}},
      {"favourites keep their frequencies, even higher ones",
       {{100, u""}, {200, u"9"}},
       {9, 12},
       {{100, u"12"}, {200, u"9"}}},
      {"a channel on two frequencies (hand-edited) is not repaired",
       {{100, u"3"}, {200, u"3"}, {300, u""}},
       {3, 4},
       {{100, u"3"}, {200, u"3"}, {300, u"4"}}},
      {"texts 0 and words are free and replaced",
       {{100, u"0"}, {200, u"word"}},
       {1, 2},
       {{100, u"1"}, {200, u"2"}}},
      {"frequencies sort as unsigned values (3 GHz after 100 MHz)",
       {{3000000, u""}, {100000, u""}},
       {1},
       {{3000000, u""}, {100000, u"1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQMMTSettings settings;
    CQMEDEditorModel model(settings);
    const ChannelDatabase database = Favourites(c.favourites);
    model.Assign(database, MakeFreqMap(c.before));
    const AffectedChannels affected = model.Synchronize();
    EXPECT_EQ(Lines(model.Map()), Lines(c.after));
    EXPECT_EQ(affected, AffectedChannels(c.favourites));
  }
}

TEST_F(EditorModelTest, MapChannelsToFreeFrequencies) {
  struct Case {
    const char* name;
    std::initializer_list<MapLine> before;
    std::vector<int32_t> channels;
    std::initializer_list<MapLine> after;
  } cases[] = {
      {"list order, not id order", {{100, u""}, {200, u""}}, {9, 3}, {{100, u"9"}, {200, u"3"}}},
      {"a mapped channel stays where it is",
       {{100, u""}, {200, u"9"}},
       {9},
       {{100, u""}, {200, u"9"}}},
      {"the lowest frequency free at that moment",
       {{100, u"1"}, {200, u""}, {300, u"0"}},
       {5, 6, 7},
       {{100, u"1"}, {200, u"5"}, {300, u"6"}}},
      {"the scan flag of the frequency keeps its value",
       {{100, u"", true}},
       {5},
       {{100, u"5", true}}},
      {"the same channel twice in the list is mapped once",
       {{100, u""}, {200, u""}},
       {5, 5},
       {{100, u"5"}, {200, u""}}},
      {"nothing selected", {{100, u""}}, {}, {{100, u""}}},
      {"not a favourite: mapped anyway", {{100, u""}}, {77}, {{100, u"77"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQMMTSettings settings;
    CQMEDEditorModel model(settings);
    model.Assign(Favourites({1, 3, 5, 6, 7, 9}), MakeFreqMap(c.before));
    const AffectedChannels affected = model.MapChannelsToFreeFrequencies(c.channels);
    EXPECT_EQ(Lines(model.Map()), Lines(c.after));
    EXPECT_EQ(affected, AffectedChannels(c.channels.begin(), c.channels.end()));
  }
}

TEST_F(EditorModelTest, LookupsAndSortedFrequencies) {
  CQMMTSettings settings;
  CQMEDEditorModel model(settings);
  model.Assign(MakeDatabase({MakeChannel(7, u"Seven"), MakeChannel(9, u"Nine")}),
               MakeFreqMap({{3000000, u"9"}, {474000, u"7"}, {100, u""}}));
  EXPECT_EQ(model.SortedFrequencies(), (std::vector<uint32_t>{100000u, 474000000u, 3000000000u}));
  int32_t channel = 0;
  EXPECT_TRUE(model.GetChannelIdForFrequency(474000000u, channel));
  EXPECT_EQ(channel, 7);
  EXPECT_FALSE(model.GetChannelIdForFrequency(100000u, channel));
  uint32_t frequency = 0;
  EXPECT_TRUE(model.GetFrequencyForChannelId(9, frequency));
  EXPECT_EQ(frequency, 3000000000u);
  ChannelRecord record;
  EXPECT_TRUE(model.GetChannel(9, record));
  EXPECT_EQ(record.Name, u"Nine");
  EXPECT_FALSE(model.GetChannel(8, record));
}

// Start-up and saving against a scratch installation.
class EditorModelFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(install_.ok()); }
  EditorInstallation install_;
};

constexpr char kDatabase[] = R"({
  "channels": [
    {"CHID": 9, "Name": "Nine", "NetID": 1, "TSID": 1, "SID": 9, "FavID": 1, "ChNum": 19},
    {"CHID": 3, "Name": "Three", "NetID": 1, "TSID": 1, "SID": 3, "FavID": 2, "ChNum": 0},
    {"CHID": 4, "Name": "Not a favourite", "NetID": 1, "TSID": 1, "SID": 4, "FavID": 0}
  ],
  "favorites": [{"FavID": 1, "Name": "TV"}, {"FavID": 2, "Name": "Radio"}]
})";

TEST_F(EditorModelFilesTest, LoadReadsTheDatabaseAndEveryFrequency) {
  ASSERT_TRUE(install_.WriteDatabase(kDatabase));
  install_.WriteMapFile(
      "[Frequencies]\r\n474000 = 9\r\n482000 = \r\n490000 = 0\r\n\r\n[EPGScanList]\r\n"
      "474000 = \r\n482000 = \r\n");
  CQMMTSettings settings;
  CQMEDEditorModel model(settings);
  ASSERT_TRUE(model.Load());
  EXPECT_TRUE(model.ChannelDatabaseRead());
  EXPECT_EQ(qm::platform::ToNativePath(model.FrequencyMapPath()), install_.MapFile());
  ASSERT_EQ(model.Database().Channels.size(), 2u);
  EXPECT_EQ(model.Database().Channels.at(3).FavoriteName, u"Radio");
  EXPECT_EQ(Lines(model.Map()), Lines({{474000, u"9", true}, {482000, u"", true}, {490000, u"0"}}));
}

TEST_F(EditorModelFilesTest, LoadFailsWithoutAReadableFrequencyMap) {
  for (const qm::test_support::UnreadableMapCase& c : qm::test_support::kUnreadableMapCases) {
    SCOPED_TRACE(c.name);
    install_.Arrange(c);
    CQMMTSettings settings;
    CQMEDEditorModel model(settings);
    EXPECT_FALSE(model.Load());
    EXPECT_TRUE(model.Map().empty());
  }
}

TEST_F(EditorModelFilesTest, MissingDatabaseStillLoadsWithNoFavourites) {
  install_.WriteMapFile("[Frequencies]\r\n474000 = 9\r\n");
  CQMMTSettings settings;
  CQMEDEditorModel model(settings);
  ASSERT_TRUE(model.Load());
  EXPECT_FALSE(model.ChannelDatabaseRead());
  EXPECT_EQ(qm::platform::Utf16ToUtf8(model.ChannelDatabaseDir()), install_.DatabaseDir());
  EXPECT_TRUE(model.Database().Channels.empty());
  // Every mapped frequency is freed by Synchronize; the scan flag stays.
  model.Synchronize();
  EXPECT_EQ(Lines(model.Map()), Lines({{474000, u""}}));
}

TEST_F(EditorModelFilesTest, SaveWritesTheFileFormatToThePathNamedNow) {
  ASSERT_TRUE(install_.WriteDatabase(kDatabase));
  install_.WriteMapFile(
      "[Frequencies]\r\n110 = 7\r\n108 = \r\n107 = 5\r\n\r\n[EPGScanList]\r\n"
      "107 = \r\n");
  CQMMTSettings settings;
  CQMEDEditorModel model(settings);
  ASSERT_TRUE(model.Load());
  // Channels 7 and 5 are no favourites: Synchronize frees 110 and 107 (its scan flag stays set)
  // and maps 3 and 9 to the two lowest free frequencies, 107 and 108.
  model.Synchronize();
  EXPECT_EQ(Lines(model.Map()), Lines({{107, u"3", true}, {108, u"9"}, {110, u""}}));
  model.RemoveMapping(107000);
  EXPECT_EQ(Lines(model.Map()), Lines({{107, u""}, {108, u"9"}, {110, u""}}));
  AffectedChannels affected;
  ASSERT_EQ(model.MapChannel(110000, 3, affected), Result::Mapped);
  model.SetScanEPG(110000, true);
  model.SetScanEPG(108000, true);

  // The path is read anew at each save.
  install_.WriteRegistry("saved.ini");
  ASSERT_EQ(model.Save(), 1);
  const std::string saved = install_.ReadMapFile("saved.ini");
  const std::string head = "[Frequencies]\r\n107 = \r\n108 = 9\r\n110 = 3\r\n\r\n[EPGScanList]\r\n";
  ASSERT_EQ(saved.substr(0, head.size()), head) << saved;
  const std::string scan = saved.substr(head.size());
  EXPECT_TRUE(scan == "108 = \r\n110 = \r\n" || scan == "110 = \r\n108 = \r\n") << scan;
  // The original file is untouched.
  EXPECT_NE(install_.ReadMapFile().find("110 = 7"), std::string::npos);
}

TEST_F(EditorModelFilesTest, FreeFrequencyWithAScanFlagIsNotListedOnSaving) {
  install_.WriteMapFile("[Frequencies]\r\n107 = 5\r\n\r\n[EPGScanList]\r\n107 = \r\n");
  CQMMTSettings settings;
  CQMEDEditorModel model(settings);
  ASSERT_TRUE(model.Load());
  model.Synchronize();  // no database: 107 is freed, its scan flag stays
  EXPECT_TRUE(model.GetScanEPG(107000));
  ASSERT_EQ(model.Save(), 1);
  EXPECT_EQ(install_.ReadMapFile(), "[Frequencies]\r\n107 = \r\n\r\n[EPGScanList]\r\n");
}

TEST_F(EditorModelFilesTest, SavingUnchangedReproducesAWrittenFile) {
  const std::string written =
      "[Frequencies]\r\n0 = \r\n474000 = 9\r\n482000 = 3\r\n4294967 = \r\n\r\n[EPGScanList]\r\n"
      "474000 = \r\n";
  install_.WriteMapFile(written);
  CQMMTSettings settings;
  CQMEDEditorModel model(settings);
  ASSERT_TRUE(model.Load());
  ASSERT_EQ(model.Save(), 1);
  EXPECT_EQ(install_.ReadMapFile(), written);
}

TEST_F(EditorModelFilesTest, FailedSaveLeavesTheModelAlone) {
  install_.WriteMapFile("[Frequencies]\r\n107 = \r\n");
  CQMMTSettings settings;
  CQMEDEditorModel model(settings);
  ASSERT_TRUE(model.Load());
  AffectedChannels affected;
  ASSERT_EQ(model.MapChannel(107000, 9, affected), Result::Mapped);
  // The file's name now names a folder: it cannot be opened for writing.
  std::filesystem::create_directories(install_.MapFile("folder.ini"));
  install_.WriteRegistry("folder.ini");
  EXPECT_EQ(model.Save(), 0);
  EXPECT_EQ(Lines(model.Map()), Lines({{107, u"9"}}));
  // Back to a writable path: the same model saves.
  install_.WriteRegistry("frequencies.ini");
  EXPECT_EQ(model.Save(), 1);
  EXPECT_EQ(install_.ReadMapFile(), "[Frequencies]\r\n107 = 9\r\n\r\n[EPGScanList]\r\n");
}

#ifndef _WIN32
// Linux only: the full file system is a file size limit (setrlimit).
// A save that fails midway (the file system fills up) is a failed save, and the old file is
// still there byte for byte, scan list included.
TEST_F(EditorModelFilesTest, SaveCutShortByAFullFileSystemKeepsTheOldFile) {
  const std::string old = "[Frequencies]\r\n107 = 9\r\n108 = \r\n\r\n[EPGScanList]\r\n107 = \r\n";
  install_.WriteMapFile(old);
  CQMMTSettings settings;
  CQMEDEditorModel model(settings);
  ASSERT_TRUE(model.Load());
  AffectedChannels affected;
  ASSERT_EQ(model.MapChannel(108000, 12, affected), Result::Mapped);
  {
    // Room for the first line of a file only.
    qm::test_support::FileSizeLimit limit(16);
    EXPECT_EQ(model.Save(), 0);
  }
  EXPECT_EQ(install_.ReadMapFile(), old);
  EXPECT_EQ(model.Save(), 1);
  EXPECT_NE(install_.ReadMapFile(), old);
}
#endif

}  // namespace
