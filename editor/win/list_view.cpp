#include "editor/win/list_view.h"

#include <commctrl.h>

#include "platform/text/text.h"

namespace qm::editor::list_view {
namespace {

wchar_t* Wide(std::u16string& text) { return reinterpret_cast<wchar_t*>(text.data()); }

}  // namespace

void AddColumn(HWND list, int column, const char* title, int width) {
  std::u16string text = qm::platform::Utf8ToUtf16(title);
  LVCOLUMNW lvc{};
  lvc.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
  lvc.fmt = LVCFMT_LEFT;
  lvc.cx = width;
  lvc.pszText = Wide(text);
  lvc.iSubItem = column;
  ::SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column),
                 reinterpret_cast<LPARAM>(&lvc));
}

int AppendRow(HWND list, const std::u16string& text, LPARAM data) {
  std::u16string copy = text;
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.iItem = RowCount(list);
  item.pszText = Wide(copy);
  item.lParam = data;
  return static_cast<int>(
      ::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

void SetCell(HWND list, int row, int column, const std::u16string& text) {
  std::u16string copy = text;
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = Wide(copy);
  ::SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

std::u16string Cell(HWND list, int row, int column) {
  // The list answers with the length it copied; a full buffer may mean a longer text.
  std::u16string text(256, u'\0');
  for (;;) {
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = Wide(text);
    item.cchTextMax = static_cast<int>(text.size());
    const auto copied = static_cast<std::size_t>(::SendMessageW(
        list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item)));
    if (copied + 1 < text.size()) {
      text.resize(copied);
      return text;
    }
    text.assign(text.size() * 2, u'\0');
  }
}

LPARAM RowData(HWND list, int row) {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  ::SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  return item.lParam;
}

int RowCount(HWND list) { return static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

std::vector<int> SelectedRows(HWND list) {
  std::vector<int> rows;
  int row = -1;
  while ((row = static_cast<int>(::SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row),
                                                LVNI_SELECTED))) >= 0) {
    rows.push_back(row);
  }
  return rows;
}

}  // namespace qm::editor::list_view
