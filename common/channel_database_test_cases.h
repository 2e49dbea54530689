// The channel database both readers' tests hold: the rows of the main test database (written
// by mdbgen for the libmdb reader on Linux, by SQL through the ODBC stand-in on Windows) and
// what the reader must deliver from them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/channel_database.h"

namespace channel_database_test {

// A 70-character name; readers deliver its first 63 characters.
inline const std::string kLongName = [] {
  std::string s;
  while (s.size() < 70) s += static_cast<char>('A' + s.size() % 26);
  return s;
}();

// One "Channels" row in table order; fields left out are NULL. "LONGNAME" stands for
// kLongName.
inline constexpr char kMainDb[] = R"({
  "channels": [
    {"CHID": 7, "Name": "Seven", "Provider": "P", "Freq": 11836, "NetID": 1, "TSID": 1051,
     "SID": 28106, "FavID": 1, "ChNum": 17},
    {"CHID": 3, "Name": "Zero list", "NetID": 1, "TSID": 2, "SID": 3, "FavID": 0, "ChNum": 3},
    {"CHID": 5, "Name": "LONGNAME", "NetID": 65537, "TSID": 305419896, "SID": 4294967295,
     "FavID": 2, "ChNum": 5},
    {"CHID": 9, "Name": "first", "NetID": 1, "TSID": 1, "SID": 1, "FavID": 1, "ChNum": 1},
    {"CHID": 9, "Name": "Ärger € 日本", "NetID": 2, "TSID": 2, "SID": 2, "FavID": 1, "ChNum": 2},
    {"CHID": 11, "Name": "Orphan", "NetID": 4, "TSID": 5, "SID": 6, "FavID": 42, "ChNum": 0},
    {"CHID": 12, "FavID": 1},
    {"CHID": 13, "Name": "null list"},
    {"CHID": 14, "Name": "dropped: later FavID 0", "FavID": 1},
    {"CHID": 14, "Name": "ignored", "FavID": 0}
  ],
  "favorites": [
    {"FavID": 1, "Name": "TV"},
    {"FavID": 2, "Name": "LONGNAME"},
    {"FavID": 3}
  ]
})";

// Channels with a list, ascending CHID, as the main database gives them.
inline void ExpectMainChannels(const ChannelDatabase& db) {
  const std::u16string longName(kLongName.begin(), kLongName.begin() + 63);
  struct Expected {
    int32_t chid;
    std::u16string name;
    uint16_t net, ts, sid;
    int32_t chnum, fav;
    std::u16string favName;
  };
  const std::vector<Expected> expected = {
      {5, longName, 1, 0x5678, 0xFFFF, 5, 2, longName},  // 65537 -> 1, 0x12345678 -> 0x5678
      {7, u"Seven", 1, 1051, 28106, 17, 1, u"TV"},
      {9, u"Ärger € 日本", 2, 2, 2, 2, 1, u"TV"},  // the later row with the same id wins
      {11, u"Orphan", 4, 5, 6, 0, 42, u""},        // list without a row: empty name
      {12, u"", 0, 0, 0, 0, 1, u"TV"},             // NULLs: 0 and empty
      {14, u"dropped: later FavID 0", 0, 0, 0, 0, 1, u"TV"},
  };
  ASSERT_EQ(db.Channels.size(), expected.size());
  auto it = db.Channels.begin();  // ascending CHID
  for (const auto& e : expected) {
    SCOPED_TRACE(e.chid);
    EXPECT_EQ(it->first, e.chid);
    const ChannelRecord& r = it->second;
    EXPECT_EQ(r.CHID, e.chid);
    EXPECT_EQ(r.Name, e.name);
    EXPECT_EQ(r.NetID, e.net);
    EXPECT_EQ(r.TSID, e.ts);
    EXPECT_EQ(r.SID, e.sid);
    EXPECT_EQ(r.ChNum, e.chnum);
    EXPECT_EQ(r.FavID, e.fav);
    EXPECT_EQ(r.FavoriteName, e.favName);
    ++it;
  }
  // Every list row, plus the empty name entered for the channel whose list has no row.
  const std::map<int32_t, std::u16string> favorites = {
      {1, u"TV"}, {2, longName}, {3, u""}, {42, u""}};
  EXPECT_EQ(db.Favorites, favorites);
}

}  // namespace channel_database_test
