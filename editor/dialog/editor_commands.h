// CQMEDEditorCommands: what the editor dialog does on its commands, over the two report lists of
// whichever realisation shows them (Qt on Linux, comctl32 list views on Windows), so that both
// dialogs behave alike by construction. The lists are reached through IEditorLists: rows by
// index, top to bottom as shown, cells as text, and one number of item data per row (the
// frequency on the frequency list, the channel id on the favourite list); the commands find the
// model's entries only through the item data, never through the text.
// Keeps the changed flag (set by every editing command, also when it changed nothing, except a
// refused "Map channel to selected frequency") and the favourite list's sort column.
// Message boxes come from message_boxes.h (each realisation has its own).
// GUI thread only. The model and the lists are not owned and must outlive the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "editor/model/editor_model.h"

enum class EditorList { Frequencies, Favourites };

class IEditorLists {
 public:
  virtual ~IEditorLists() = default;
  virtual int RowCount(EditorList list) const = 0;
  virtual int64_t RowData(EditorList list, int row) const = 0;
  // The selected rows, top to bottom.
  virtual std::vector<int> SelectedRows(EditorList list) const = 0;
  virtual void SetCell(EditorList list, int row, int column, const std::u16string& text) = 0;
  // Deletes every row; the selection goes with them.
  virtual void Clear(EditorList list) = 0;
  // Appends a row with its first cell and item data; returns its index.
  virtual int AppendRow(EditorList list, const std::u16string& text, int64_t data) = 0;
  // Orders the favourite rows ascending by the column's texts (favourite_order.h).
  virtual void SortFavouriteRows(int column) = 0;
};

class CQMEDEditorCommands {
 public:
  CQMEDEditorCommands(CQMEDEditorModel& model, IEditorLists& lists);

  bool Changed() const { return changed_; }
  int SortColumn() const { return sortColumn_; }

  // Dialog start: both lists from the model, sorted by channel name; no changes yet.
  void Fill();
  // A click on a favourite list column header.
  void SortFavourites(int column);

  // "Save Mappings and Exit": true when saved (the dialog closes); otherwise the failure is
  // shown and the dialog stays.
  bool Save();
  // Cancel, Esc and the close box: true when the dialog may close (no changes, or Yes).
  bool MayLeaveWithoutSaving();

  void ScanList(bool scan);    // "Add to EPG scan list" / "Remove from EPG scan list"
  void MapChannel();           // "Map channel to selected frequency"
  void RemoveMappings();       // "Remove Selected Mappings"
  void Synchronize();          // "Synchronize!"
  void MapSelectedChannels();  // "Map Selected Channels"

 private:
  void FillFrequencyList();
  void WriteFrequencyRow(int row, uint32_t frequency);
  void RefreshFavouriteFrequencies(const AffectedChannels* affected);  // null: every row
  uint32_t RowFrequency(int row) const;
  int32_t RowChannelId(int row) const;

  CQMEDEditorModel& model_;
  IEditorLists& lists_;
  int sortColumn_ = 0;
  bool changed_ = false;
};

// Texts as the lists show them: a frequency as the unsigned number it is ("3000000000").
std::u16string FrequencyText(uint32_t frequency);
