// CQMEDEditorDialog: the "Quill Channel Mappings Editor" window over an editor model.
// Left: the frequencies of the frequency map file with the channel mapped to each; right:
// MyTheatre's favourite channels with the frequency each is on. Rows carry their frequency or
// channel id as item data (Qt::UserRole). The commands are CQMEDEditorCommands (shared with the
// Windows dialog) over these two lists; the changed flag decides whether Cancel, Esc and the
// close box ask before leaving without saving.
// Enter clicks the default button "Save Mappings and Exit" (also from a list); a push button
// with the focus takes Enter itself, as Windows buttons do.
// GUI thread only. The model is not owned and must outlive the dialog.
#pragma once

#include <QDialog>
#include <QTreeWidget>
#include <map>

#include "editor/dialog/dialog_units.h"
#include "editor/dialog/editor_commands.h"
#include "editor/model/editor_model.h"

class QPushButton;

class CQMEDEditorDialog : public QDialog, private IEditorLists {
 public:
  explicit CQMEDEditorDialog(CQMEDEditorModel& model);

  bool Changed() const { return commands_.Changed(); }
  int SortColumn() const { return commands_.SortColumn(); }
  QTreeWidget* FrequencyList() const { return frequencyList_; }
  QTreeWidget* FavouriteList() const { return favouriteList_; }
  // The push button with a template control id (1, 2, 1002 ... 1008); null for others.
  QPushButton* Button(int32_t id) const;
  const qm::editor::DialogBaseUnits& BaseUnits() const { return baseUnits_; }

  // Cancel, Esc and the close box: asks first when there are unsaved changes.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void CreateControls();
  QTreeWidget* List(EditorList list) const;

  // IEditorLists over the two tree widgets.
  int RowCount(EditorList list) const override;
  int64_t RowData(EditorList list, int row) const override;
  std::vector<int> SelectedRows(EditorList list) const override;
  void SetCell(EditorList list, int row, int column, const std::u16string& text) override;
  void Clear(EditorList list) override;
  int AppendRow(EditorList list, const std::u16string& text, int64_t data) override;
  void SortFavouriteRows(int column) override;

  CQMEDEditorCommands commands_;
  qm::editor::DialogBaseUnits baseUnits_;
  QTreeWidget* frequencyList_ = nullptr;
  QTreeWidget* favouriteList_ = nullptr;
  std::map<int32_t, QPushButton*> buttons_;
  bool centred_ = false;
};
