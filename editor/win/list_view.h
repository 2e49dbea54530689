// Thin helpers over a comctl32 report list view's messages (LVM_*), in the dialog's terms:
// rows by index, cells as UTF-16 text, one LPARAM of item data per row.
// GUI thread of the list only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qm::editor::list_view {

// Appends a column of the given pixel width, left-aligned.
void AddColumn(HWND list, int column, const char* title, int width);
// Appends a row with its first cell and item data; returns its index.
int AppendRow(HWND list, const std::u16string& text, LPARAM data);
void SetCell(HWND list, int row, int column, const std::u16string& text);
std::u16string Cell(HWND list, int row, int column);
LPARAM RowData(HWND list, int row);
int RowCount(HWND list);
// The selected rows, top to bottom.
std::vector<int> SelectedRows(HWND list);

}  // namespace qm::editor::list_view
