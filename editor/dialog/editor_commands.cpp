#include "editor/dialog/editor_commands.h"

#include "editor/dialog/dialog_template.h"
#include "editor/dialog/message_boxes.h"

using namespace qm::editor;

namespace {

constexpr char16_t kNotFound[] = u"-----not found---";

std::u16string Decimal(int64_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

const char16_t* YesNo(bool flag) { return flag ? u"Yes" : u"No"; }

}  // namespace

std::u16string FrequencyText(uint32_t frequency) { return Decimal(frequency); }

CQMEDEditorCommands::CQMEDEditorCommands(CQMEDEditorModel& model, IEditorLists& lists)
    : model_(model), lists_(lists) {}

uint32_t CQMEDEditorCommands::RowFrequency(int row) const {
  return static_cast<uint32_t>(lists_.RowData(EditorList::Frequencies, row));
}

int32_t CQMEDEditorCommands::RowChannelId(int row) const {
  return static_cast<int32_t>(lists_.RowData(EditorList::Favourites, row));
}

void CQMEDEditorCommands::Fill() {
  FillFrequencyList();
  lists_.Clear(EditorList::Favourites);
  for (const auto& [channelId, channel] : model_.Database().Channels) {
    const int row = lists_.AppendRow(EditorList::Favourites, channel.Name, channelId);
    lists_.SetCell(EditorList::Favourites, row, kFavouriteColumnFavorite, channel.FavoriteName);
    lists_.SetCell(EditorList::Favourites, row, kFavouriteColumnNumber,
                   channel.ChNum != 0 ? Decimal(channel.ChNum) : std::u16string());
  }
  RefreshFavouriteFrequencies(nullptr);
  SortFavourites(kFavouriteColumnName);
  changed_ = false;
}

void CQMEDEditorCommands::SortFavourites(int column) {
  sortColumn_ = column;
  lists_.SortFavouriteRows(column);
}

void CQMEDEditorCommands::FillFrequencyList() {
  lists_.Clear(EditorList::Frequencies);
  for (const uint32_t frequency : model_.SortedFrequencies()) {
    const int row = lists_.AppendRow(EditorList::Frequencies, FrequencyText(frequency), frequency);
    WriteFrequencyRow(row, frequency);
  }
}

void CQMEDEditorCommands::WriteFrequencyRow(int row, uint32_t frequency) {
  int32_t channelId = -1;
  ChannelRecord channel;
  std::u16string name;
  std::u16string scan;
  if (!model_.GetChannelIdForFrequency(frequency, channelId)) {
    // a free frequency: both cells empty
  } else if (model_.GetChannel(channelId, channel)) {
    name = channel.Name;
    scan = YesNo(model_.GetScanEPG(frequency));
  } else {
    name = kNotFound;
  }
  lists_.SetCell(EditorList::Frequencies, row, kFrequencyColumnName, name);
  lists_.SetCell(EditorList::Frequencies, row, kFrequencyColumnScan, scan);
}

void CQMEDEditorCommands::RefreshFavouriteFrequencies(const AffectedChannels* affected) {
  const int rows = lists_.RowCount(EditorList::Favourites);
  for (int row = 0; row < rows; ++row) {
    const int32_t channelId = RowChannelId(row);
    if (affected != nullptr && !affected->contains(channelId)) continue;
    uint32_t frequency = 0;
    lists_.SetCell(EditorList::Favourites, row, kFavouriteColumnFrequency,
                   model_.GetFrequencyForChannelId(channelId, frequency) ? FrequencyText(frequency)
                                                                         : std::u16string());
  }
}

bool CQMEDEditorCommands::Save() {
  if (model_.Save() == 1) return true;
  ShowErrorMessage(kMessageCannotWrite);
  return false;
}

bool CQMEDEditorCommands::MayLeaveWithoutSaving() {
  return !changed_ || AskYesNo(kMessageExitWithoutSaving, kWarningCaption);
}

void CQMEDEditorCommands::ScanList(bool scan) {
  for (const int row : lists_.SelectedRows(EditorList::Frequencies)) {
    const uint32_t frequency = RowFrequency(row);
    int32_t channelId = -1;
    if (!model_.GetChannelIdForFrequency(frequency, channelId)) continue;
    model_.SetScanEPG(frequency, scan);
    lists_.SetCell(EditorList::Frequencies, row, kFrequencyColumnScan,
                   YesNo(model_.GetScanEPG(frequency)));
  }
  changed_ = true;
}

void CQMEDEditorCommands::MapChannel() {
  const std::vector<int> frequencyRows = lists_.SelectedRows(EditorList::Frequencies);
  const std::vector<int> channelRows = lists_.SelectedRows(EditorList::Favourites);
  if (frequencyRows.size() != 1 || channelRows.size() != 1) {
    ShowErrorMessage(kMessageSelectOneEach);
    return;
  }
  const uint32_t frequency = RowFrequency(frequencyRows.front());
  const int32_t channelId = RowChannelId(channelRows.front());
  AffectedChannels affected;
  switch (model_.MapChannel(frequency, channelId, affected)) {
    case CQMEDEditorModel::MapResult::FrequencyAlreadyMapped:
      ShowErrorMessage(kMessageFrequencyMapped);
      return;
    case CQMEDEditorModel::MapResult::ChannelAlreadyMapped:
      ShowErrorMessage(kMessageChannelMapped);
      return;
    case CQMEDEditorModel::MapResult::NoSuchFrequency:
      return;  // rows are made from the model's frequencies: cannot happen
    case CQMEDEditorModel::MapResult::Mapped:
      break;
  }
  WriteFrequencyRow(frequencyRows.front(), frequency);
  RefreshFavouriteFrequencies(&affected);
  changed_ = true;
}

void CQMEDEditorCommands::RemoveMappings() {
  AffectedChannels affected;
  for (const int row : lists_.SelectedRows(EditorList::Frequencies)) {
    affected.merge(model_.RemoveMapping(RowFrequency(row)));
    lists_.SetCell(EditorList::Frequencies, row, kFrequencyColumnName, u"");
    lists_.SetCell(EditorList::Frequencies, row, kFrequencyColumnScan, u"");
  }
  RefreshFavouriteFrequencies(&affected);
  changed_ = true;
}

void CQMEDEditorCommands::Synchronize() {
  model_.Synchronize();
  FillFrequencyList();
  RefreshFavouriteFrequencies(nullptr);
  changed_ = true;
}

void CQMEDEditorCommands::MapSelectedChannels() {
  std::vector<int32_t> channelIds;
  for (const int row : lists_.SelectedRows(EditorList::Favourites)) {
    channelIds.push_back(RowChannelId(row));
  }
  const AffectedChannels affected = model_.MapChannelsToFreeFrequencies(channelIds);
  FillFrequencyList();
  RefreshFavouriteFrequencies(&affected);
  changed_ = true;
}
