#include "editor/dialog/editor_dialog.h"

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QHeaderView>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "editor/dialog/dialog_font.h"
#include "editor/dialog/dialog_template.h"
#include "editor/dialog/editor_dialog_cases.h"
#include "editor/dialog/editor_program.h"
#include "editor/dialog/message_box_answerer.h"
#include "editor/dialog/message_boxes.h"
#include "editor/model/editor_test_support.h"

namespace {

using namespace qm::editor;
using qm::test_support::EditorInstallation;
using qm::test_support::Lines;
using qm::test_support::MessageBoxAnswerer;
using qm::test_support::ShownMessageBox;
namespace cases = qm::editor::cases;
using cases::Rows;

Rows TableOf(const QTreeWidget* list) {
  Rows rows;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    std::vector<std::string> cells;
    for (int column = 0; column < list->columnCount(); ++column) {
      cells.push_back(list->topLevelItem(i)->text(column).toStdString());
    }
    rows.push_back(cells);
  }
  return rows;
}

std::vector<std::string> Column(const QTreeWidget* list, int column) {
  std::vector<std::string> cells;
  for (const auto& row : TableOf(list)) cells.push_back(row.at(column));
  return cells;
}

class EditorDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_.ok());
    settings_ = std::make_unique<CQMMTSettings>();
    model_ = std::make_unique<CQMEDEditorModel>(*settings_);
    model_->Assign(cases::Database(), cases::Map());
    Open();
  }
  void TearDown() override {
    for (const ShownMessageBox& box : unexpected_.Shown()) {
      ADD_FAILURE() << "unexpected: " << box.text;
    }
  }

  void Open() {
    dialog_ = std::make_unique<CQMEDEditorDialog>(*model_);
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
  }

  QTreeWidgetItem* FrequencyRow(uint32_t frequency) const {
    QTreeWidget* list = dialog_->FrequencyList();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      if (list->topLevelItem(i)->data(0, Qt::UserRole).toUInt() == frequency) {
        return list->topLevelItem(i);
      }
    }
    ADD_FAILURE() << "no row for " << frequency;
    return nullptr;
  }
  QTreeWidgetItem* ChannelRow(int32_t channelId) const {
    QTreeWidget* list = dialog_->FavouriteList();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      if (list->topLevelItem(i)->data(0, Qt::UserRole).toInt() == channelId) {
        return list->topLevelItem(i);
      }
    }
    ADD_FAILURE() << "no row for channel " << channelId;
    return nullptr;
  }

  // Clicks a row (on its last cell, so whole-row selection matters); further rows with Ctrl.
  static void ClickRows(QTreeWidget* list, const std::vector<QTreeWidgetItem*>& rows) {
    bool first = true;
    for (QTreeWidgetItem* row : rows) {
      QRect cell = list->visualItemRect(row);
      cell.setLeft(list->header()->sectionViewportPosition(list->columnCount() - 1) + 2);
      QTest::mouseClick(list->viewport(), Qt::LeftButton,
                        first ? Qt::NoModifier : Qt::ControlModifier, cell.center());
      first = false;
    }
  }
  void SelectFrequencies(std::initializer_list<uint32_t> frequencies) {
    std::vector<QTreeWidgetItem*> rows;
    for (const uint32_t f : frequencies) rows.push_back(FrequencyRow(f));
    ClickRows(dialog_->FrequencyList(), rows);
  }
  void SelectChannels(std::initializer_list<int32_t> channelIds) {
    std::vector<QTreeWidgetItem*> rows;
    for (const int32_t id : channelIds) rows.push_back(ChannelRow(id));
    ClickRows(dialog_->FavouriteList(), rows);
  }
  void Click(int32_t id) { QTest::mouseClick(dialog_->Button(id), Qt::LeftButton); }
  void ClickHeader(QTreeWidget* list, int column) {
    QHeaderView* header = list->header();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                    header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }
  std::string Text(uint32_t frequency) const {
    return qm::platform::Utf16ToUtf8(model_->Map().at(frequency).ChannelIdText);
  }

  EditorInstallation install_;
  MessageBoxAnswerer unexpected_;  // closes boxes that no test step answers
  std::unique_ptr<CQMMTSettings> settings_;
  std::unique_ptr<CQMEDEditorModel> model_;
  std::unique_ptr<CQMEDEditorDialog> dialog_;
};

TEST_F(EditorDialogTest, LaidOutFromTheTemplateInDialogUnits) {
  const DialogBaseUnits base = dialog_->BaseUnits();
  EXPECT_EQ(base.x, MeasureBaseUnits(dialog_->font()).x);
  EXPECT_EQ(dialog_->font().pixelSize(), 11);
  EXPECT_EQ(dialog_->windowTitle().toStdString(), "Quill Channel Mappings Editor");
  EXPECT_EQ(dialog_->size(), QSize(MulDiv(513, base.x, 4), MulDiv(358, base.y, 8)));
  EXPECT_EQ(dialog_->minimumSize(), dialog_->maximumSize());
  // Centred on the screen.
  ASSERT_NE(dialog_->screen(), nullptr);
  const QPoint offset =
      dialog_->frameGeometry().center() - dialog_->screen()->availableGeometry().center();
  EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
  EXPECT_FALSE(dialog_->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(dialog_->windowFlags().testFlag(Qt::WindowContextHelpButtonHint));

  const QList<QGroupBox*> boxes = dialog_->findChildren<QGroupBox*>();
  ASSERT_EQ(boxes.size(), 2);
  for (const DialogControl& control : kDialogControls) {
    SCOPED_TRACE(control.text[0] != '\0' ? control.text : std::to_string(control.id));
    QWidget* widget = nullptr;
    if (control.id == kIdFrequencyList) {
      widget = dialog_->FrequencyList();
    } else if (control.id == kIdFavouriteList) {
      widget = dialog_->FavouriteList();
    } else if (control.kind == ControlKind::GroupBox) {
      for (QGroupBox* box : boxes) {
        if (box->title() == control.text) widget = box;
      }
    } else {
      widget = dialog_->Button(control.id);
      ASSERT_NE(widget, nullptr);
      EXPECT_EQ(dialog_->Button(control.id)->text().toStdString(), control.text);
      EXPECT_EQ(dialog_->Button(control.id)->isDefault(), control.id == kIdSave);
    }
    ASSERT_NE(widget, nullptr);
    const PixelRect r = DialogRectToPixels(control.x, control.y, control.cx, control.cy, base);
    EXPECT_EQ(widget->geometry(), QRect(r.x, r.y, r.width, r.height));
  }

  // Tab order: the template's order, group boxes left out, round to the start.
  const std::vector<QWidget*> expected = {
      dialog_->Button(kIdSave),          dialog_->Button(kIdCancel),
      dialog_->FrequencyList(),          dialog_->FavouriteList(),
      dialog_->Button(kIdMapChannel),    dialog_->Button(kIdRemoveMappings),
      dialog_->Button(kIdSynchronize),   dialog_->Button(kIdMapSelectedChannels),
      dialog_->Button(kIdAddToScanList), dialog_->Button(kIdRemoveFromScanList),
      dialog_->Button(kIdSave)};
  QWidget* at = expected.front();
  for (std::size_t i = 1; i < expected.size(); ++i) {
    do {
      at = at->nextInFocusChain();
    } while (at->focusPolicy() == Qt::NoFocus || !dialog_->isAncestorOf(at) ||
             at->parentWidget() != dialog_.get());
    EXPECT_EQ(at, expected[i]) << "tab stop " << i;
  }
  for (QGroupBox* box : boxes) EXPECT_EQ(box->focusPolicy(), Qt::NoFocus);
}

TEST_F(EditorDialogTest, ReportListsAndTheirColumns) {
  QTreeWidget* frequencies = dialog_->FrequencyList();
  QTreeWidget* favourites = dialog_->FavouriteList();
  for (QTreeWidget* list : {frequencies, favourites}) {
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_NE(list->frameShape(), QFrame::NoFrame);
    // The selection keeps its colours while the list has no focus.
    EXPECT_EQ(list->palette().brush(QPalette::Inactive, QPalette::Highlight),
              list->palette().brush(QPalette::Active, QPalette::Highlight));
  }
  ASSERT_EQ(frequencies->columnCount(), 3);
  const int third = (frequencies->width() - 2 * frequencies->frameWidth()) / 3;
  for (int column = 0; column < 3; ++column) {
    EXPECT_EQ(frequencies->headerItem()->text(column).toStdString(), kFrequencyColumns[column]);
    EXPECT_EQ(frequencies->columnWidth(column), third);
  }
  ASSERT_EQ(favourites->columnCount(), 4);
  for (int column = 0; column < 4; ++column) {
    EXPECT_EQ(favourites->headerItem()->text(column).toStdString(), kFavouriteColumns[column]);
    EXPECT_EQ(favourites->columnWidth(column), 100);
  }
}

TEST_F(EditorDialogTest, ListsAreFilledFromTheModel) {
  EXPECT_EQ(TableOf(dialog_->FrequencyList()), cases::kFrequencyRows);
  EXPECT_EQ(TableOf(dialog_->FavouriteList()), cases::kFavouriteRows);
  EXPECT_EQ(dialog_->SortColumn(), 0);
  EXPECT_EQ(FrequencyRow(3000000000u)->data(0, Qt::UserRole).toUInt(), 3000000000u);
  EXPECT_EQ(dialog_->FavouriteList()->topLevelItem(0)->data(0, Qt::UserRole).toInt(), 5);
  EXPECT_FALSE(dialog_->Changed());
}

TEST_F(EditorDialogTest, FavouritesSortOnHeaderClicksWithEmptyNumbersLast) {
  for (const cases::SortCase& c : cases::kSortCases) {
    SCOPED_TRACE(kFavouriteColumns[c.column]);
    ClickHeader(dialog_->FavouriteList(), c.column);
    EXPECT_EQ(dialog_->SortColumn(), c.column);
    EXPECT_EQ(Column(dialog_->FavouriteList(), kFavouriteColumnName), c.names);
  }
  // The frequency list never sorts.
  const Rows before = TableOf(dialog_->FrequencyList());
  for (int column : {1, 2, 0}) ClickHeader(dialog_->FrequencyList(), column);
  EXPECT_EQ(TableOf(dialog_->FrequencyList()), before);
  EXPECT_FALSE(dialog_->Changed());
}

TEST_F(EditorDialogTest, ScanListButtonsChangeMappedFrequenciesOnly) {
  SelectFrequencies({474000000u, 482000000u, 490000000u, 498000000u});
  EXPECT_EQ(dialog_->FrequencyList()->selectedItems().size(), 4);
  // Selecting in the other list keeps this selection.
  SelectChannels({5});
  EXPECT_EQ(dialog_->FrequencyList()->selectedItems().size(), 4);

  Click(kIdRemoveFromScanList);
  EXPECT_EQ(Column(dialog_->FrequencyList(), kFrequencyColumnScan),
            (std::vector<std::string>{"No", "", "No", "No", "No"}));
  EXPECT_FALSE(model_->GetScanEPG(474000000u));
  EXPECT_TRUE(dialog_->Changed());

  Click(kIdAddToScanList);
  EXPECT_EQ(Column(dialog_->FrequencyList(), kFrequencyColumnScan),
            (std::vector<std::string>{"Yes", "", "Yes", "Yes", "No"}));
  EXPECT_TRUE(model_->GetScanEPG(474000000u));
  EXPECT_FALSE(model_->GetScanEPG(482000000u));
  EXPECT_TRUE(model_->GetScanEPG(498000000u));
  EXPECT_FALSE(model_->GetScanEPG(3000000000u));
}

TEST_F(EditorDialogTest, MapChannelToSelectedFrequency) {
  for (const cases::MapChannelCase& c : cases::kMapChannelCases) {
    SCOPED_TRACE(c.name);
    model_->Assign(cases::Database(), cases::Map());
    Open();
    dialog_->FrequencyList()->clearSelection();
    dialog_->FavouriteList()->clearSelection();
    SelectFrequencies(c.frequencies);
    SelectChannels(c.channels);
    const Rows frequenciesBefore = TableOf(dialog_->FrequencyList());
    const Rows favouritesBefore = TableOf(dialog_->FavouriteList());

    MessageBoxAnswerer answerer({QMessageBox::Ok});
    Click(kIdMapChannel);
    if (c.message != nullptr) {
      ASSERT_EQ(answerer.Shown().size(), 1u);
      const ShownMessageBox& box = answerer.Shown().front();
      EXPECT_EQ(box.text, c.message);
      EXPECT_EQ(box.caption, "Error");
      EXPECT_EQ(box.icon, QMessageBox::Critical);
      EXPECT_EQ(box.buttons, QMessageBox::Ok);
      EXPECT_FALSE(box.hasOwner);
      EXPECT_EQ(TableOf(dialog_->FrequencyList()), frequenciesBefore);
      EXPECT_EQ(TableOf(dialog_->FavouriteList()), favouritesBefore);
      EXPECT_EQ(Lines(model_->Map()), Lines(cases::Map()));
      EXPECT_FALSE(dialog_->Changed());
    } else {
      EXPECT_TRUE(answerer.Shown().empty());
      EXPECT_EQ(FrequencyRow(482000000u)->text(1).toStdString(), "Alpha");
      EXPECT_EQ(FrequencyRow(482000000u)->text(2).toStdString(), "No");
      EXPECT_EQ(ChannelRow(5)->text(3).toStdString(), "482000000");
      EXPECT_EQ(Text(482000000u), "5");
      EXPECT_TRUE(dialog_->Changed());
    }
  }
}

TEST_F(EditorDialogTest, RemoveSelectedMappingsFindsRowsByTheirItemData) {
  // The displayed text does not matter: the row's item data names the frequency.
  FrequencyRow(474000000u)->setText(0, "490000000");
  SelectFrequencies({474000000u, 498000000u});
  Click(kIdRemoveMappings);
  EXPECT_EQ(TableOf(dialog_->FrequencyList()), cases::kRemovedMappingsRows);
  EXPECT_EQ(Text(474000000u), "");
  EXPECT_FALSE(model_->GetScanEPG(474000000u));
  EXPECT_EQ(Text(490000000u), "8");
  EXPECT_EQ(Text(498000000u), "");
  EXPECT_EQ(ChannelRow(4)->text(3).toStdString(), "");
  EXPECT_EQ(ChannelRow(8)->text(3).toStdString(), "490000000");
  EXPECT_TRUE(dialog_->Changed());
}

TEST_F(EditorDialogTest, SynchronizeRefillsTheFrequencyListWithoutSelection) {
  SelectFrequencies({474000000u, 482000000u});
  Click(kIdSynchronize);
  EXPECT_EQ(TableOf(dialog_->FrequencyList()), cases::kSynchronizedRows);
  EXPECT_TRUE(dialog_->FrequencyList()->selectedItems().isEmpty());
  EXPECT_EQ(Column(dialog_->FavouriteList(), kFavouriteColumnFrequency),
            cases::kSynchronizedFavouriteFrequencies);
  EXPECT_TRUE(dialog_->Changed());
}

TEST_F(EditorDialogTest, MapSelectedChannelsInDisplayedOrder) {
  SelectFrequencies({474000000u, 490000000u});
  Click(kIdRemoveMappings);
  ClickHeader(dialog_->FavouriteList(), kFavouriteColumnNumber);
  SelectChannels({5, 8, 4});
  SelectFrequencies({3000000000u});
  Click(kIdMapSelectedChannels);
  EXPECT_EQ(TableOf(dialog_->FrequencyList()), cases::kMappedSelectedRows);
  EXPECT_TRUE(dialog_->FrequencyList()->selectedItems().isEmpty());
  EXPECT_EQ(TableOf(dialog_->FavouriteList()), cases::kMappedSelectedFavouriteRows);
}

TEST_F(EditorDialogTest, EditingCommandsWithNothingSelectedStillCountAsChanges) {
  for (int32_t id : {kIdAddToScanList, kIdRemoveFromScanList, kIdRemoveMappings,
                     kIdMapSelectedChannels, kIdSynchronize}) {
    SCOPED_TRACE(id);
    Open();
    dialog_->FrequencyList()->clearSelection();
    dialog_->FavouriteList()->clearSelection();
    ASSERT_FALSE(dialog_->Changed());
    Click(id);
    EXPECT_TRUE(dialog_->Changed());
  }
}

TEST_F(EditorDialogTest, LeavingWithoutSavingAsksOnlyAfterChanges) {
  const std::string original = "[Frequencies]\r\n474000 = 4\r\n";
  install_.WriteMapFile(original);
  for (const cases::LeaveCase& c : cases::kLeaveCases) {
    SCOPED_TRACE(c.name);
    Open();
    if (c.change) {
      dialog_->FrequencyList()->clearSelection();
      Click(kIdAddToScanList);  // with nothing selected
    } else {
      // A refused mapping is no change.
      MessageBoxAnswerer refusal({QMessageBox::Ok});
      dialog_->FrequencyList()->clearSelection();
      Click(kIdMapChannel);
      ASSERT_EQ(refusal.Shown().size(), 1u);
    }
    MessageBoxAnswerer answerer({c.answer == cases::Answer::Yes  ? QMessageBox::Yes
                                 : c.answer == cases::Answer::No ? QMessageBox::No
                                                                 : QMessageBox::NoButton});
    switch (c.leave) {
      case cases::Leave::CancelButton:
        Click(kIdCancel);
        break;
      case cases::Leave::EscapeKey:
        QTest::keyClick(dialog_->FrequencyList(), Qt::Key_Escape);
        break;
      case cases::Leave::CloseBox:
        dialog_->close();
        break;
    }
    if (c.change) {
      ASSERT_EQ(answerer.Shown().size(), 1u);
      const ShownMessageBox& box = answerer.Shown().front();
      EXPECT_EQ(box.text, kMessageExitWithoutSaving);
      EXPECT_EQ(box.caption, "Warning");
      EXPECT_EQ(box.icon, QMessageBox::NoIcon);
      EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
      EXPECT_EQ(box.defaultButton, QMessageBox::Yes);
      EXPECT_FALSE(box.hasOwner);
    } else {
      EXPECT_TRUE(answerer.Shown().empty());
    }
    EXPECT_EQ(dialog_->isVisible(), !c.closed);
    if (c.closed) {
      EXPECT_EQ(dialog_->result(), QDialog::Rejected);
    }
    EXPECT_EQ(install_.ReadMapFile(), original);  // nothing is saved
  }
}

TEST_F(EditorDialogTest, EnterSavesAndClosesAlsoFromTheLists) {
  for (const cases::EnterCase& c : cases::kEnterCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(install_.MapFile());
    Open();
    dialog_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.get()));
    QWidget* focus = c.focus == kIdFrequencyList ? dialog_->FrequencyList()
                     : c.focus == kIdFavouriteList
                         ? dialog_->FavouriteList()
                         : static_cast<QWidget*>(dialog_->Button(c.focus));
    focus->setFocus();
    ASSERT_TRUE(focus->hasFocus());
    QTest::keyClick(focus, Qt::Key_Return);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dialog_->result(), c.saves ? QDialog::Accepted : QDialog::Rejected);
    if (c.saves) {
      EXPECT_EQ(install_.ReadMapFile(), cases::kSavedUnchanged);
    } else {
      EXPECT_FALSE(std::filesystem::exists(install_.MapFile()));
    }
  }
}

TEST_F(EditorDialogTest, FailedSaveReportsAndStaysOpenWithTheEdits) {
  SelectFrequencies({474000000u});
  Click(kIdRemoveMappings);
  std::filesystem::create_directories(install_.MapFile("folder.ini"));
  install_.WriteRegistry("folder.ini");
  {
    MessageBoxAnswerer answerer({QMessageBox::Ok});
    Click(kIdSave);
    ASSERT_EQ(answerer.Shown().size(), 1u);
    const ShownMessageBox& box = answerer.Shown().front();
    EXPECT_EQ(box.text, kMessageCannotWrite);
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_FALSE(box.hasOwner);
  }
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_TRUE(dialog_->Changed());
  EXPECT_EQ(FrequencyRow(474000000u)->text(1).toStdString(), "");

  install_.WriteRegistry("frequencies.ini");
  Click(kIdSave);
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_EQ(dialog_->result(), QDialog::Accepted);
  EXPECT_EQ(install_.ReadMapFile(), cases::kSavedAfterRemoving474);
}

// The program: start-up failure and a normal run, both ending with 1.
class EditorProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(install_.ok()); }
  void TearDown() override {
    for (const ShownMessageBox& box : unexpected_.Shown())
      ADD_FAILURE() << "unexpected: " << box.text;
  }
  EditorInstallation install_;
  MessageBoxAnswerer unexpected_;  // closes boxes that no test step answers
};

// Closes the editor's dialog with Cancel as soon as it is shown, noting its lists.
class DialogCloser : public QObject {
 public:
  DialogCloser() { qApp->installEventFilter(this); }
  ~DialogCloser() override { qApp->removeEventFilter(this); }
  int frequencies = -1;
  int favourites = -1;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* dialog = dynamic_cast<CQMEDEditorDialog*>(watched);
    if (dialog != nullptr && event->type() == QEvent::Show) {
      frequencies = dialog->FrequencyList()->topLevelItemCount();
      favourites = dialog->FavouriteList()->topLevelItemCount();
      QPushButton* cancel = dialog->Button(kIdCancel);
      QTimer::singleShot(0, cancel, [cancel] { cancel->click(); });
    }
    return false;
  }
};

TEST_F(EditorProgramTest, StartUpFailureShowsTheMessageAndEndsWithOne) {
  for (const qm::test_support::UnreadableMapCase& c : qm::test_support::kUnreadableMapCases) {
    SCOPED_TRACE(c.name);
    install_.Arrange(c);
    CQMMTSettings settings;
    MessageBoxAnswerer answerer({QMessageBox::Ok});
    DialogCloser closer;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunChannelEditor(settings), 1);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(answerer.Shown().size(), 1u);
    const ShownMessageBox& box = answerer.Shown().front();
    EXPECT_EQ(box.text, "Cannot find channel frequency mapping file");
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_FALSE(box.hasOwner);
    EXPECT_EQ(closer.frequencies, -1) << "the dialog must not open";
    EXPECT_NE(errors.find("FrequencyMapFile"), std::string::npos) << errors;
    EXPECT_NE(errors.find(install_.RegistryPath()), std::string::npos) << errors;
  }
}

TEST_F(EditorProgramTest, NormalRunOpensTheDialogAndEndsWithOne) {
  install_.WriteMapFile("[Frequencies]\r\n474000 = 4\r\n482000 = \r\n");
  ASSERT_TRUE(install_.WriteDatabase(R"({"channels": [
      {"CHID": 4, "Name": "Four", "FavID": 1, "ChNum": 4},
      {"CHID": 5, "Name": "Five", "FavID": 1, "ChNum": 5}],
    "favorites": [{"FavID": 1, "Name": "TV"}]})"));
  CQMMTSettings settings;
  MessageBoxAnswerer answerer;
  DialogCloser closer;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunChannelEditor(settings), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(answerer.Shown().empty());
  EXPECT_EQ(closer.frequencies, 2);
  EXPECT_EQ(closer.favourites, 2);
}

TEST_F(EditorProgramTest, MissingChannelDatabaseIsReportedAndTheDialogStillOpens) {
  install_.WriteMapFile("[Frequencies]\r\n474000 = 4\r\n");
  CQMMTSettings settings;
  MessageBoxAnswerer answerer;
  DialogCloser closer;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunChannelEditor(settings), 1);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("ExecutableDir"), std::string::npos) << errors;
  EXPECT_NE(errors.find(install_.DatabaseDir()), std::string::npos) << errors;
  EXPECT_EQ(closer.frequencies, 1);
  EXPECT_EQ(closer.favourites, 0);
}

}  // namespace
