// CQMEDEditorDialog on Windows: the "Quill Channel Mappings Editor" dialog made by the dialog
// manager from the DIALOGEX resource QM_IDD_EDITOR (editor.rc), with two comctl32 report list
// views. Left: the frequencies of the frequency map file with the channel mapped to each;
// right: MyTheatre's favourite channels with the frequency each is on. Rows carry their
// frequency or channel id as item data (LVITEM lParam). The commands are CQMEDEditorCommands
// (shared with the Qt dialog) over these two lists; the changed flag decides whether Cancel,
// Esc and the close box ask before leaving without saving.
// The favourite list sorts (ascending) on a click on one of its column headers; the frequency
// list never sorts.
// GUI thread only; the common controls must be initialised. The model is not owned and must
// outlive the dialog; the object must outlive its window.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "editor/dialog/editor_commands.h"
#include "editor/model/editor_model.h"

class CQMEDEditorDialog : private IEditorLists {
 public:
  explicit CQMEDEditorDialog(CQMEDEditorModel& model);
  CQMEDEditorDialog(const CQMEDEditorDialog&) = delete;
  CQMEDEditorDialog& operator=(const CQMEDEditorDialog&) = delete;
  ~CQMEDEditorDialog() override;

  // Runs the dialog modally without an owner window until it ends; IDOK after a successful
  // save, IDCANCEL when left without saving, -1 when the template could not be loaded.
  INT_PTR RunModal(HINSTANCE instance);
  // Creates the dialog modeless (visible, no owner) for a caller that pumps its messages;
  // null when the template could not be loaded. When it ends it is hidden, Ended() turns
  // true and Result() tells how; the window itself goes with this object.
  HWND Create(HINSTANCE instance);

  HWND Window() const { return window_; }
  bool Changed() const { return commands_.Changed(); }
  int SortColumn() const { return commands_.SortColumn(); }
  bool Ended() const { return ended_; }
  INT_PTR Result() const { return result_; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnCommand(int id);
  void End(INT_PTR result);
  HWND List(EditorList list) const;

  // IEditorLists over the two list views.
  int RowCount(EditorList list) const override;
  int64_t RowData(EditorList list, int row) const override;
  std::vector<int> SelectedRows(EditorList list) const override;
  void SetCell(EditorList list, int row, int column, const std::u16string& text) override;
  void Clear(EditorList list) override;
  int AppendRow(EditorList list, const std::u16string& text, int64_t data) override;
  void SortFavouriteRows(int column) override;

  CQMEDEditorCommands commands_;
  HWND window_ = nullptr;
  HWND frequencyList_ = nullptr;
  HWND favouriteList_ = nullptr;
  bool ended_ = false;
  INT_PTR result_ = 0;
};
