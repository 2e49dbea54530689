// The cases both dialog realisations are tested with (the Qt dialog's tests and the Windows
// dialog's tests under Wine): one model, and what each command must make of it, so that the two
// cannot come to differ. No GUI toolkit here.
// The model: favourites whose names order differently as text and by id, one list name each, a
// channel without a number, numbers that order differently as text; channel 99 is mapped but is
// no favourite, and one frequency lies above 2^31 Hz.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/channel_database.h"
#include "common/freq_map_file.h"
#include "editor/dialog/dialog_template.h"
#include "editor/dialog/message_boxes.h"

namespace qm::editor::cases {

using Rows = std::vector<std::vector<std::string>>;

struct CaseChannel {
  int32_t id;
  const char16_t* name;
  const char16_t* favourite;
  int32_t number;
};
inline constexpr CaseChannel kChannels[] = {{4, u"Zulu", u"TV", 30},
                                            {5, u"Alpha", u"Radio", 0},
                                            {6, u"bravo", u"Kids", 9},
                                            {8, u"Charlie", u"News", 100}};

struct CaseMapLine {
  uint32_t key;  // kHz
  const char16_t* text;
  bool scan;
};
inline constexpr CaseMapLine kMapLines[] = {{474000, u"4", true},
                                            {482000, u"", false},
                                            {490000, u"8", false},
                                            {498000, u"99", false},
                                            {3000000, u"6", false}};

inline ChannelDatabase Database() {
  ChannelDatabase database;
  for (const CaseChannel& channel : kChannels) {
    ChannelRecord& record = database.Channels[channel.id];
    record.CHID = channel.id;
    record.Name = channel.name;
    record.FavID = 1;
    record.FavoriteName = channel.favourite;
    record.ChNum = channel.number;
    database.Favorites[record.FavID] = record.FavoriteName;
  }
  return database;
}

inline FreqMap Map() {
  FreqMap map;
  for (const CaseMapLine& line : kMapLines) {
    map[line.key * 1000u] = FreqMapping{line.key * 1000u, line.text, line.scan};
  }
  return map;
}

// Both lists as the dialog opens.
inline const Rows kFrequencyRows = {{"474000000", "Zulu", "Yes"},
                                    {"482000000", "", ""},
                                    {"490000000", "Charlie", "No"},
                                    {"498000000", "-----not found---", ""},
                                    {"3000000000", "bravo", "No"}};
inline const Rows kFavouriteRows = {{"Alpha", "Radio", "", ""},
                                    {"Charlie", "News", "100", "490000000"},
                                    {"Zulu", "TV", "30", "474000000"},
                                    {"bravo", "Kids", "9", "3000000000"}};

// Header clicks on the favourite list, one after the other, and the names in the order shown.
struct SortCase {
  int column;
  std::vector<std::string> names;
};
inline const SortCase kSortCases[] = {
    {kFavouriteColumnNumber, {"bravo", "Zulu", "Charlie", "Alpha"}},
    {kFavouriteColumnFavorite, {"bravo", "Charlie", "Alpha", "Zulu"}},
    {kFavouriteColumnFrequency, {"Zulu", "Charlie", "bravo", "Alpha"}},
    {kFavouriteColumnFrequency, {"Zulu", "Charlie", "bravo", "Alpha"}},  // again: same order
    {kFavouriteColumnName, {"Alpha", "Charlie", "Zulu", "bravo"}},
};

// "Map channel to selected frequency" with these selections (on a fresh dialog).
struct MapChannelCase {
  const char* name;
  std::initializer_list<uint32_t> frequencies;
  std::initializer_list<int32_t> channels;
  const char* message;  // nullptr: mapped
};
inline const MapChannelCase kMapChannelCases[] = {
    {"two frequencies", {474000000u, 482000000u}, {5}, kMessageSelectOneEach},
    {"two frequencies, no channel", {474000000u, 482000000u}, {}, kMessageSelectOneEach},
    {"no frequency", {}, {5}, kMessageSelectOneEach},
    {"two channels", {482000000u}, {5, 8}, kMessageSelectOneEach},
    {"frequency showing not found", {498000000u}, {5}, kMessageFrequencyMapped},
    {"frequency mapped", {474000000u}, {5}, kMessageFrequencyMapped},
    {"channel mapped elsewhere", {482000000u}, {4}, kMessageChannelMapped},
    {"free frequency, free channel", {482000000u}, {5}, nullptr},
};

// "Remove Selected Mappings" on 474 and 498 MHz after the 474 MHz row's frequency text was
// overwritten with "490000000": rows are found by their item data, never by their text.
inline const Rows kRemovedMappingsRows = {{"490000000", "", ""},
                                          {"482000000", "", ""},
                                          {"490000000", "Charlie", "No"},
                                          {"498000000", "", ""},
                                          {"3000000000", "bravo", "No"}};

// "Synchronize!": channel 99 is no favourite, so 498 MHz is freed; Alpha gets the lowest free
// frequency.
inline const Rows kSynchronizedRows = {{"474000000", "Zulu", "Yes"},
                                       {"482000000", "Alpha", "No"},
                                       {"490000000", "Charlie", "No"},
                                       {"498000000", "", ""},
                                       {"3000000000", "bravo", "No"}};
inline const std::vector<std::string> kSynchronizedFavouriteFrequencies = {
    "482000000", "490000000", "474000000", "3000000000"};

// "Map Selected Channels" after removing the mappings of 474 and 490 MHz, sorting by channel
// number (bravo 9, Zulu 30, Charlie 100, Alpha none) and selecting Alpha, Charlie and Zulu: they
// are mapped top to bottom to the lowest free frequencies.
inline const Rows kMappedSelectedRows = {{"474000000", "Zulu", "No"},
                                         {"482000000", "Charlie", "No"},
                                         {"490000000", "Alpha", "No"},
                                         {"498000000", "-----not found---", ""},
                                         {"3000000000", "bravo", "No"}};
inline const Rows kMappedSelectedFavouriteRows = {{"bravo", "Kids", "9", "3000000000"},
                                                  {"Zulu", "TV", "30", "474000000"},
                                                  {"Charlie", "News", "100", "482000000"},
                                                  {"Alpha", "Radio", "", "490000000"}};

// How the dialog is left without saving, and what it asks on the way.
enum class Leave { CancelButton, EscapeKey, CloseBox };
enum class Answer { None, Yes, No };
struct LeaveCase {
  const char* name;
  Leave leave;
  bool change;
  Answer answer;
  bool closed;
};
inline constexpr LeaveCase kLeaveCases[] = {
    {"Cancel, unchanged", Leave::CancelButton, false, Answer::None, true},
    {"Esc, unchanged", Leave::EscapeKey, false, Answer::None, true},
    {"close box, unchanged", Leave::CloseBox, false, Answer::None, true},
    {"Cancel, changed, No", Leave::CancelButton, true, Answer::No, false},
    {"Esc, changed, No", Leave::EscapeKey, true, Answer::No, false},
    {"close box, changed, No", Leave::CloseBox, true, Answer::No, false},
    {"Cancel, changed, Yes", Leave::CancelButton, true, Answer::Yes, true},
    {"Esc, changed, Yes", Leave::EscapeKey, true, Answer::Yes, true},
    {"close box, changed, Yes", Leave::CloseBox, true, Answer::Yes, true},
};

// Enter with the focus on a control: the default button saves, also from the lists; a focused
// push button takes Enter itself.
struct EnterCase {
  const char* name;
  int32_t focus;  // control id
  bool saves;
};
inline constexpr EnterCase kEnterCases[] = {
    {"frequency list", kIdFrequencyList, true},
    {"favourite list", kIdFavouriteList, true},
    {"the default button", kIdSave, true},
    {"Cancel", kIdCancel, false},
};
// The file the unchanged model saves.
inline constexpr char kSavedUnchanged[] =
    "[Frequencies]\r\n474000 = 4\r\n482000 = \r\n490000 = 8\r\n498000 = 99\r\n"
    "3000000 = 6\r\n\r\n[EPGScanList]\r\n474000 = \r\n";
// The file saved after "Remove Selected Mappings" on 474 MHz.
inline constexpr char kSavedAfterRemoving474[] =
    "[Frequencies]\r\n474000 = \r\n482000 = \r\n490000 = 8\r\n498000 = 99\r\n"
    "3000000 = 6\r\n\r\n[EPGScanList]\r\n";

}  // namespace qm::editor::cases
