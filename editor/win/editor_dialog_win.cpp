/*
 * Runs the channel mappings dialog over two native list views. The dialog manager passes the
 * object's address to DialogProc with WM_INITDIALOG; it is kept in the window, and later messages
 * are routed through it to HandleMessage. Button presses and header clicks go to commands_, which
 * calls back through the IEditorLists overrides to read and change rows. Those overrides need the
 * list handles that OnInitDialog looks up, so the first Fill comes at its end. Modal and modeless
 * use share this path, and both finish through End.
 */
#include "editor/win/editor_dialog_win.h"

#include <commctrl.h>

#include <map>
#include <string>

#include "editor/dialog/dialog_template.h"
#include "editor/dialog/editor_program.h"
#include "editor/dialog/favourite_order.h"
#include "editor/win/editor_resources.h"
#include "editor/win/list_view.h"

using namespace qm::editor;
namespace lv = qm::editor::list_view;

namespace {

// The texts of the sort column by the rows' item data, taken before the sort: while a list
// sorts, its rows' indices are no way to reach their texts.
struct SortContext {
  int column;
  std::map<LPARAM, std::u16string> texts;
};

// Makes a three-way result from a less-than test by asking it both ways round; 0 means neither
// text goes before the other. The two LPARAMs are item data, the keys of the context's texts.
int CALLBACK CompareFavouriteRows(LPARAM first, LPARAM second, LPARAM context) {
  const auto* sort = reinterpret_cast<const SortContext*>(context);
  const std::u16string& a = sort->texts.at(first);
  const std::u16string& b = sort->texts.at(second);
  if (FavouriteRowLess(sort->column, a, b)) return -1;
  return FavouriteRowLess(sort->column, b, a) ? 1 : 0;
}

}  // namespace

CQMEDEditorDialog::CQMEDEditorDialog(CQMEDEditorModel& model) : commands_(model, *this) {}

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
    // Set before OnInitDialog, which looks up its controls through window_.
    self->window_ = window;
    self->OnInitDialog();
    return TRUE;  // the dialog manager gives the first tab stop the focus
  }
  auto* self = reinterpret_cast<CQMEDEditorDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
  // Messages such as WM_SETFONT arrive before WM_INITDIALOG, when no object is stored yet.
  if (self == nullptr) return FALSE;
  // The window's last message: clearing window_ keeps the destructor from destroying a window that
  // is already gone.
  if (message == WM_NCDESTROY) {
    self->window_ = nullptr;
    return FALSE;
  }
  return self->HandleMessage(message, wParam, lParam);
}

INT_PTR CQMEDEditorDialog::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      // BN_CLICKED is 0, so Enter and Esc, which the dialog manager turns into WM_COMMAND with
      // IDOK or IDCANCEL, pass this test too.
      if (HIWORD(wParam) == BN_CLICKED) {
        OnCommand(LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:  // the close box and Alt+F4: as Cancel
      OnCommand(kIdCancel);
      return TRUE;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->hwndFrom == favouriteList_ && header->code == LVN_COLUMNCLICK) {
        commands_.SortFavourites(reinterpret_cast<const NMLISTVIEW*>(lParam)->iSubItem);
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
  // Whole pixels: a client width of 400 gives three columns of 133 and leaves one pixel over.
  const int third = (client.right - client.left) / 3;
  for (int column = 0; column < 3; ++column) {
    lv::AddColumn(frequencyList_, column, kFrequencyColumns[column], third);
  }
  for (int column = 0; column < 4; ++column) {
    lv::AddColumn(favouriteList_, column, kFavouriteColumns[column], kFavouriteColumnWidth);
  }
  commands_.Fill();
}

void CQMEDEditorDialog::OnCommand(int id) {
  switch (id) {
    case kIdSave:
      if (commands_.Save()) End(IDOK);
      break;
    case kIdCancel:
      if (commands_.MayLeaveWithoutSaving()) End(IDCANCEL);
      break;
    case kIdAddToScanList:
      commands_.ScanList(true);
      break;
    case kIdRemoveFromScanList:
      commands_.ScanList(false);
      break;
    case kIdMapChannel:
      commands_.MapChannel();
      break;
    case kIdRemoveMappings:
      commands_.RemoveMappings();
      break;
    case kIdSynchronize:
      commands_.Synchronize();
      break;
    case kIdMapSelectedChannels:
      commands_.MapSelectedChannels();
      break;
    default:
      break;
  }
}

// For a modeless dialog EndDialog merely hides the window, so ended_ and result_ are how its
// creator learns of the end.
void CQMEDEditorDialog::End(INT_PTR result) {
  ended_ = true;
  result_ = result;
  ::EndDialog(window_, result);
}

HWND CQMEDEditorDialog::List(EditorList list) const {
  return list == EditorList::Frequencies ? frequencyList_ : favouriteList_;
}

int CQMEDEditorDialog::RowCount(EditorList list) const { return lv::RowCount(List(list)); }

int64_t CQMEDEditorDialog::RowData(EditorList list, int row) const {
  return lv::RowData(List(list), row);
}

std::vector<int> CQMEDEditorDialog::SelectedRows(EditorList list) const {
  return lv::SelectedRows(List(list));
}

void CQMEDEditorDialog::SetCell(EditorList list, int row, int column, const std::u16string& text) {
  lv::SetCell(List(list), row, column, text);
}

void CQMEDEditorDialog::Clear(EditorList list) {
  ::SendMessageW(List(list), LVM_DELETEALLITEMS, 0, 0);
}

// Where LPARAM has 32 bits, 3000000000 is stored as -1294967296; casting back to uint32_t restores
// the frequency.
int CQMEDEditorDialog::AppendRow(EditorList list, const std::u16string& text, int64_t data) {
  return lv::AppendRow(List(list), text, static_cast<LPARAM>(data));
}

// The context can live on the stack because SendMessageW returns after the sort has finished. Its
// texts must cover the whole list, since the comparison looks them up with at().
void CQMEDEditorDialog::SortFavouriteRows(int column) {
  SortContext context{column, {}};
  const int rows = lv::RowCount(favouriteList_);
  for (int row = 0; row < rows; ++row) {
    context.texts[lv::RowData(favouriteList_, row)] = lv::Cell(favouriteList_, row, column);
  }
  ::SendMessageW(favouriteList_, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&context),
                 reinterpret_cast<LPARAM>(&CompareFavouriteRows));
}

void RunEditorDialog(CQMEDEditorModel& model) {
  CQMEDEditorDialog dialog(model);
  dialog.RunModal(::GetModuleHandleW(nullptr));
}
