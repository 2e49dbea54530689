#include "editor/win/editor_dialog_win.h"

#include <commctrl.h>

#include <map>
#include <string>

#include "editor/dialog/dialog_template.h"
#include "editor/dialog/editor_program.h"
#include "editor/dialog/favourite_order.h"
#include "editor/dialog/message_boxes.h"
#include "editor/win/editor_resources.h"
#include "editor/win/list_view.h"

using namespace qm::editor;
namespace lv = qm::editor::list_view;

namespace {

constexpr char16_t kNotFound[] = u"-----not found---";
constexpr char16_t kYes[] = u"Yes";
constexpr char16_t kNo[] = u"No";

std::u16string Decimal(int64_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Frequencies are shown as the unsigned values they are ("3000000000", not negative).
std::u16string FrequencyText(uint32_t frequency) { return Decimal(frequency); }

// The item data of a frequency row holds the frequency; of a favourite row the channel id.
uint32_t RowFrequency(HWND list, int row) { return static_cast<uint32_t>(lv::RowData(list, row)); }
int32_t RowChannelId(HWND list, int row) { return static_cast<int32_t>(lv::RowData(list, row)); }

const char16_t* YesNo(bool flag) { return flag ? kYes : kNo; }

// The texts of the sort column by the rows' item data, taken before the sort: while a list
// sorts, its rows' indices are no way to reach their texts.
struct SortContext {
  int column;
  std::map<LPARAM, std::u16string> texts;
};

int CALLBACK CompareFavouriteRows(LPARAM first, LPARAM second, LPARAM context) {
  const auto* sort = reinterpret_cast<const SortContext*>(context);
  const std::u16string& a = sort->texts.at(first);
  const std::u16string& b = sort->texts.at(second);
  if (FavouriteRowLess(sort->column, a, b)) return -1;
  return FavouriteRowLess(sort->column, b, a) ? 1 : 0;
}

}  // namespace

CQMEDEditorDialog::CQMEDEditorDialog(CQMEDEditorModel& model) : model_(model) {}

CQMEDEditorDialog::~CQMEDEditorDialog() {
  // A modeless dialog is destroyed with its object; a modal one is gone already.
  if (window_ != nullptr) ::DestroyWindow(window_);
}

INT_PTR CQMEDEditorDialog::RunModal(HINSTANCE instance) {
  return ::DialogBoxParamW(instance, MAKEINTRESOURCEW(QM_IDD_EDITOR), nullptr, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

HWND CQMEDEditorDialog::Create(HINSTANCE instance) {
  HWND window = ::CreateDialogParamW(instance, MAKEINTRESOURCEW(QM_IDD_EDITOR), nullptr,
                                     &DialogProc, reinterpret_cast<LPARAM>(this));
  if (window != nullptr) ::ShowWindow(window, SW_SHOW);
  return window;
}

INT_PTR CALLBACK CQMEDEditorDialog::DialogProc(HWND window, UINT message, WPARAM wParam,
                                               LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CQMEDEditorDialog*>(lParam);
    ::SetWindowLongPtrW(window, DWLP_USER, lParam);
    self->window_ = window;
    self->OnInitDialog();
    return TRUE;  // the dialog manager gives the first tab stop the focus
  }
  auto* self = reinterpret_cast<CQMEDEditorDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
  if (self == nullptr) return FALSE;
  if (message == WM_NCDESTROY) {
    self->window_ = nullptr;
    return FALSE;
  }
  return self->HandleMessage(message, wParam, lParam);
}

INT_PTR CQMEDEditorDialog::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) {
        OnCommand(LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:  // the close box and Alt+F4: as Cancel
      OnCancel();
      return TRUE;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->hwndFrom == favouriteList_ && header->code == LVN_COLUMNCLICK) {
        SortFavourites(reinterpret_cast<const NMLISTVIEW*>(lParam)->iSubItem);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void CQMEDEditorDialog::OnInitDialog() {
  frequencyList_ = ::GetDlgItem(window_, kIdFrequencyList);
  favouriteList_ = ::GetDlgItem(window_, kIdFavouriteList);
  for (HWND list : {frequencyList_, favouriteList_}) {
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  }
  RECT client{};
  ::GetClientRect(frequencyList_, &client);
  const int third = (client.right - client.left) / 3;
  for (int column = 0; column < 3; ++column) {
    lv::AddColumn(frequencyList_, column, kFrequencyColumns[column], third);
  }
  for (int column = 0; column < 4; ++column) {
    lv::AddColumn(favouriteList_, column, kFavouriteColumns[column], kFavouriteColumnWidth);
  }
  changed_ = false;
  FillFrequencyList();
  FillFavouriteList();
}

void CQMEDEditorDialog::OnCommand(int id) {
  switch (id) {
    case kIdSave:
      OnSave();
      break;
    case kIdCancel:
      OnCancel();
      break;
    case kIdAddToScanList:
      OnScanList(true);
      break;
    case kIdRemoveFromScanList:
      OnScanList(false);
      break;
    case kIdMapChannel:
      OnMapChannel();
      break;
    case kIdRemoveMappings:
      OnRemoveMappings();
      break;
    case kIdSynchronize:
      OnSynchronize();
      break;
    case kIdMapSelectedChannels:
      OnMapSelectedChannels();
      break;
    default:
      break;
  }
}

void CQMEDEditorDialog::End(INT_PTR result) {
  ended_ = true;
  result_ = result;
  ::EndDialog(window_, result);
}

void CQMEDEditorDialog::WriteFrequencyRow(int row, uint32_t frequency) {
  int32_t channelId = -1;
  ChannelRecord channel;
  if (!model_.GetChannelIdForFrequency(frequency, channelId)) {
    lv::SetCell(frequencyList_, row, kFrequencyColumnName, u"");
    lv::SetCell(frequencyList_, row, kFrequencyColumnScan, u"");
  } else if (model_.GetChannel(channelId, channel)) {
    lv::SetCell(frequencyList_, row, kFrequencyColumnName, channel.Name);
    lv::SetCell(frequencyList_, row, kFrequencyColumnScan, YesNo(model_.GetScanEPG(frequency)));
  } else {
    lv::SetCell(frequencyList_, row, kFrequencyColumnName, kNotFound);
    lv::SetCell(frequencyList_, row, kFrequencyColumnScan, u"");
  }
}

void CQMEDEditorDialog::FillFrequencyList() {
  ::SendMessageW(frequencyList_, LVM_DELETEALLITEMS, 0, 0);
  for (const uint32_t frequency : model_.SortedFrequencies()) {
    const int row =
        lv::AppendRow(frequencyList_, FrequencyText(frequency), static_cast<LPARAM>(frequency));
    WriteFrequencyRow(row, frequency);
  }
}

void CQMEDEditorDialog::FillFavouriteList() {
  ::SendMessageW(favouriteList_, LVM_DELETEALLITEMS, 0, 0);
  for (const auto& [channelId, channel] : model_.Database().Channels) {
    const int row = lv::AppendRow(favouriteList_, channel.Name, static_cast<LPARAM>(channelId));
    lv::SetCell(favouriteList_, row, kFavouriteColumnFavorite, channel.FavoriteName);
    lv::SetCell(favouriteList_, row, kFavouriteColumnNumber,
                channel.ChNum != 0 ? Decimal(channel.ChNum) : std::u16string());
  }
  RefreshFavouriteFrequencies(nullptr);
  SortFavourites(kFavouriteColumnName);
}

void CQMEDEditorDialog::SortFavourites(int column) {
  sortColumn_ = column;
  SortContext context{column, {}};
  const int rows = lv::RowCount(favouriteList_);
  for (int row = 0; row < rows; ++row) {
    context.texts[lv::RowData(favouriteList_, row)] = lv::Cell(favouriteList_, row, column);
  }
  ::SendMessageW(favouriteList_, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&context),
                 reinterpret_cast<LPARAM>(&CompareFavouriteRows));
}

void CQMEDEditorDialog::RefreshFavouriteFrequencies(const AffectedChannels* affected) {
  const int rows = lv::RowCount(favouriteList_);
  for (int row = 0; row < rows; ++row) {
    const int32_t channelId = RowChannelId(favouriteList_, row);
    if (affected != nullptr && !affected->contains(channelId)) continue;
    uint32_t frequency = 0;
    lv::SetCell(favouriteList_, row, kFavouriteColumnFrequency,
                model_.GetFrequencyForChannelId(channelId, frequency) ? FrequencyText(frequency)
                                                                      : std::u16string());
  }
}

void CQMEDEditorDialog::OnSave() {
  if (model_.Save() == 1) {
    End(IDOK);
  } else {
    ShowErrorMessage(kMessageCannotWrite);
  }
}

void CQMEDEditorDialog::OnCancel() {
  if (changed_ && !AskYesNo(kMessageExitWithoutSaving, kWarningCaption)) return;
  End(IDCANCEL);
}

void CQMEDEditorDialog::OnScanList(bool scan) {
  for (const int row : lv::SelectedRows(frequencyList_)) {
    const uint32_t frequency = RowFrequency(frequencyList_, row);
    int32_t channelId = -1;
    if (!model_.GetChannelIdForFrequency(frequency, channelId)) continue;
    model_.SetScanEPG(frequency, scan);
    lv::SetCell(frequencyList_, row, kFrequencyColumnScan, YesNo(model_.GetScanEPG(frequency)));
  }
  changed_ = true;
}

void CQMEDEditorDialog::OnMapChannel() {
  const std::vector<int> frequencyRows = lv::SelectedRows(frequencyList_);
  const std::vector<int> channelRows = lv::SelectedRows(favouriteList_);
  if (frequencyRows.size() != 1 || channelRows.size() != 1) {
    ShowErrorMessage(kMessageSelectOneEach);
    return;
  }
  const uint32_t frequency = RowFrequency(frequencyList_, frequencyRows.front());
  const int32_t channelId = RowChannelId(favouriteList_, channelRows.front());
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

void CQMEDEditorDialog::OnRemoveMappings() {
  AffectedChannels affected;
  for (const int row : lv::SelectedRows(frequencyList_)) {
    affected.merge(model_.RemoveMapping(RowFrequency(frequencyList_, row)));
    lv::SetCell(frequencyList_, row, kFrequencyColumnName, u"");
    lv::SetCell(frequencyList_, row, kFrequencyColumnScan, u"");
  }
  RefreshFavouriteFrequencies(&affected);
  changed_ = true;
}

void CQMEDEditorDialog::OnSynchronize() {
  model_.Synchronize();
  FillFrequencyList();
  RefreshFavouriteFrequencies(nullptr);
  changed_ = true;
}

void CQMEDEditorDialog::OnMapSelectedChannels() {
  std::vector<int32_t> channelIds;
  for (const int row : lv::SelectedRows(favouriteList_)) {
    channelIds.push_back(RowChannelId(favouriteList_, row));
  }
  const AffectedChannels affected = model_.MapChannelsToFreeFrequencies(channelIds);
  FillFrequencyList();
  RefreshFavouriteFrequencies(&affected);
  changed_ = true;
}

void RunEditorDialog(CQMEDEditorModel& model) {
  CQMEDEditorDialog dialog(model);
  dialog.RunModal(::GetModuleHandleW(nullptr));
}
