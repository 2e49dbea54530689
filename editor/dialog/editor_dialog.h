// CQMEDEditorDialog: the "Quill Channel Mappings Editor" window over an editor model.
// Left: the frequencies of the frequency map file with the channel mapped to each; right:
// MyTheatre's favourite channels with the frequency each is on. The buttons call the model's
// operations; rows carry their frequency or channel id as item data (Qt::UserRole) and the
// commands find the model's entries only through it.
// The dialog keeps the changed flag: set by every editing command (also when it changed
// nothing), except a refused "Map channel to selected frequency"; it decides whether Cancel,
// Esc and the close box ask before leaving without saving.
// Enter clicks the default button "Save Mappings and Exit" (also from a list); a push button
// with the focus takes Enter itself, as Windows buttons do.
// GUI thread only. The model is not owned and must outlive the dialog.
#pragma once

#include <QDialog>
#include <QTreeWidget>
#include <map>

#include "editor/dialog/dialog_units.h"
#include "editor/model/editor_model.h"

class QPushButton;

class CQMEDEditorDialog : public QDialog {
 public:
  explicit CQMEDEditorDialog(CQMEDEditorModel& model);

  bool Changed() const { return changed_; }
  int SortColumn() const { return sortColumn_; }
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
  void FillFrequencyList();
  void FillFavouriteList();
  void SortFavourites(int column);
  void RefreshFavouriteFrequencies(const AffectedChannels* affected);  // null: every row
  void WriteFrequencyRow(QTreeWidgetItem* row, uint32_t frequency);
  std::vector<QTreeWidgetItem*> SelectedRows(QTreeWidget* list) const;

  void OnSave();
  void OnScanList(bool scan);
  void OnMapChannel();
  void OnRemoveMappings();
  void OnSynchronize();
  void OnMapSelectedChannels();

  CQMEDEditorModel& model_;
  qm::editor::DialogBaseUnits baseUnits_;
  QTreeWidget* frequencyList_ = nullptr;
  QTreeWidget* favouriteList_ = nullptr;
  std::map<int32_t, QPushButton*> buttons_;
  int sortColumn_ = 0;
  bool changed_ = false;
  bool centred_ = false;
};

// Texts as the lists show them.
QString FrequencyText(uint32_t frequency);
