// CQMEDEditorModel: what QuillChannelEditor edits. MyTheatre's favourite channels (read once,
// never changed) and the frequency map file (read once with unmapped frequencies included),
// the editing operations with their rules, and saving.
//
// The set of frequencies is whatever the file held at start-up: no operation adds or removes
// one; they change only which channel a frequency carries (its ChannelIdText) and its scan flag.
// A frequency is mapped when the number read from its text is not 0; a mapping is written as
// the channel id in decimal and removed by emptying the text. The operations keep a channel on
// at most one frequency (they refuse or skip what would break that); a hand-edited file that
// breaks it is shown as it is and not repaired.
// Every editing operation returns the channels whose displayed frequency may have changed.
// The changed flag is not kept here: the window sets it after its editing commands.
// Threads: single-threaded, on the window's thread. The settings object is not owned and must
// outlive the model.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/channel_database.h"
#include "common/freq_map_file.h"
#include "common/mt_settings.h"

// Channel ids whose displayed frequency may have changed.
using AffectedChannels = std::set<int32_t>;

class CQMEDEditorModel {
 public:
  enum class MapResult {
    Mapped,                  // the frequency now carries the channel
    FrequencyAlreadyMapped,  // refused: the frequency carries a channel (even the same one)
    ChannelAlreadyMapped,    // refused: the channel is on another frequency
    NoSuchFrequency,         // refused: the file has no such frequency
  };

  explicit CQMEDEditorModel(CQMMTSettings& settings);

  // Start-up: reads the channel database from "ExecutableDir" and the frequency map file named
  // by the settings. True when the file could be read; only then may the model be used. A
  // database that cannot be read leaves the favourite list empty and is no failure here.
  bool Load();
  // What Load found: the file's path and whether the channel database was read.
  const std::u16string& FrequencyMapPath() const { return mapPath_; }
  const std::u16string& ChannelDatabaseDir() const { return databaseDir_; }
  bool ChannelDatabaseRead() const { return databaseRead_; }

  // Replaces both halves without touching files (a model built by the caller).
  void Assign(ChannelDatabase database, FreqMap map);

  const ChannelDatabase& Database() const { return database_; }
  const FreqMap& Map() const { return map_; }
  // Every frequency of the file, ascending as unsigned values.
  std::vector<uint32_t> SortedFrequencies() const;

  // The lookups over the model's pair (see common/channel_map_model.h).
  bool GetChannelIdForFrequency(uint32_t frequency, int32_t& channelId) const;
  bool GetFrequencyForChannelId(int32_t channelId, uint32_t& frequency) const;
  bool GetChannel(int32_t channelId, ChannelRecord& record) const;
  // The scan flag of a frequency; false when the file has no such frequency.
  bool GetScanEPG(uint32_t frequency) const;

  // Maps the channel to the frequency unless either is mapped already. The scan flag keeps its
  // value. Affected: the channel, when mapped.
  MapResult MapChannel(uint32_t frequency, int32_t channelId, AffectedChannels& affected);
  // Frees the frequency and clears its scan flag. Affected: the channel it carried, or 0.
  AffectedChannels RemoveMapping(uint32_t frequency);
  // Sets the scan flag of a mapped frequency; a free one is left alone.
  void SetScanEPG(uint32_t frequency, bool scan);
  // Frees every frequency whose channel is not a favourite (scan flags stay as they are), then
  // gives every favourite without a frequency the lowest free one, lower channel ids first.
  // Affected: every channel of the database.
  AffectedChannels Synchronize();
  // Each channel of the list, in its order, that has no frequency gets the lowest one free at
  // that moment; when none is free it stays unmapped. Affected: every channel of the list.
  AffectedChannels MapChannelsToFreeFrequencies(const std::vector<int32_t>& channelIds);

  // Writes the file to the path the settings name now (read anew). 1 when the file could be
  // opened for writing, else 0; the model is unchanged either way.
  int32_t Save() const;

 private:
  bool IsMapped(const FreqMapping& mapping) const;

  CQMMTSettings& settings_;
  ChannelDatabase database_;
  FreqMap map_;
  std::u16string mapPath_;
  std::u16string databaseDir_;
  bool databaseRead_ = false;
};

// A channel id as the mapping text holds it: decimal, "%d".
std::u16string ChannelIdToText(int32_t channelId);
