// Renders the dialog on the demo's files (the demo transponders scanned into channels.mdb, one
// frequency per channel from 474 MHz in steps of 8 MHz, all scanned, as scripts/demo writes
// them) with a real font, writes the picture to build/editor.png for review, and checks that
// every text fits its control.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "editor/dialog/dialog_font.h"
#include "editor/dialog/dialog_template.h"
#include "editor/dialog/editor_dialog.h"
#include "editor/model/editor_test_support.h"

namespace {

using namespace qm::editor;

// The frequency map scripts/demo writes for the scanned channels.
std::string DemoFrequencyMap(const std::string& channelsJson) {
  std::ifstream in(channelsJson);
  const nlohmann::json channels = nlohmann::json::parse(in)["channels"];
  std::string frequencies = "[Frequencies]\r\n";
  std::string scanList = "\r\n[EPGScanList]\r\n";
  int i = 0;
  for (const auto& channel : channels) {
    const std::string key = std::to_string(474000 + 8000 * i++);
    frequencies += key + " = " + std::to_string(channel["CHID"].get<int>()) + "\r\n";
    scanList += key + " = \r\n";
  }
  return frequencies + scanList;
}

TEST(EditorScreenshotTest, DemoFilesRenderWithEveryTextInPlace) {
  const std::string demo = EDITOR_DEMO_DIR;
  ASSERT_TRUE(std::filesystem::exists(demo + "/channels.mdb")) << "build editor_demo_data";
  qm::test_support::EditorInstallation install;
  ASSERT_TRUE(install.ok());
  install.SetDatabaseDir(demo);
  install.WriteRegistry("frequencies.ini");
  install.WriteMapFile(DemoFrequencyMap(demo + "/channels.json"));

  CQMMTSettings settings;
  CQMEDEditorModel model(settings);
  ASSERT_TRUE(model.Load());
  ASSERT_EQ(model.Database().Channels.size(), 10u);
  CQMEDEditorDialog dialog(model);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

  ASSERT_FALSE(NearestDialogFontFamily(QFontDatabase::families()).isEmpty())
      << "no font near MS Shell Dlg: run scripts/install-deps";
  EXPECT_EQ(dialog.font().family(), NearestDialogFontFamily(QFontDatabase::families()));

  // A selection in each list, the focus elsewhere: both stay visible in the picture.
  dialog.FrequencyList()->topLevelItem(1)->setSelected(true);
  dialog.FrequencyList()->topLevelItem(2)->setSelected(true);
  dialog.FavouriteList()->topLevelItem(0)->setSelected(true);
  dialog.Button(kIdSave)->setFocus();

  const QPixmap picture = dialog.grab();
  EXPECT_EQ(picture.size(), dialog.size());
  ASSERT_TRUE(picture.save(QString::fromUtf8(EDITOR_SCREENSHOT), "PNG"));
  EXPECT_GT(std::filesystem::file_size(EDITOR_SCREENSHOT), 1000u);

  // Every button text fits its button, wrapped where the button wraps.
  for (const DialogControl& control : kDialogControls) {
    QPushButton* button = dialog.Button(control.id);
    if (button == nullptr) continue;
    SCOPED_TRACE(control.text);
    const QRect area = button->contentsRect().adjusted(2, 2, -2, -2);
    const int flags = Qt::AlignCenter | (control.multiLine ? Qt::TextWordWrap : 0);
    const QRect needed = button->fontMetrics().boundingRect(area, flags, button->text());
    EXPECT_TRUE(area.contains(needed)) << "needs " << needed.width() << "x" << needed.height()
                                       << ", has " << area.width() << "x" << area.height();
  }
  // Column headers and channel names fit their columns.
  for (QTreeWidget* list : {dialog.FrequencyList(), dialog.FavouriteList()}) {
    const QFontMetrics metrics(list->header()->font());
    for (int column = 0; column < list->columnCount(); ++column) {
      const QString header = list->headerItem()->text(column);
      SCOPED_TRACE(header.toStdString());
      EXPECT_LE(metrics.horizontalAdvance(header) + 8, list->columnWidth(column));
      for (int row = 0; row < list->topLevelItemCount(); ++row) {
        EXPECT_LE(metrics.horizontalAdvance(list->topLevelItem(row)->text(column)) + 8,
                  list->columnWidth(column))
            << list->topLevelItem(row)->text(column).toStdString();
      }
    }
    // Every row is on screen without scrolling.
    const QTreeWidgetItem* last = list->topLevelItem(list->topLevelItemCount() - 1);
    EXPECT_LE(list->visualItemRect(last).bottom(), list->viewport()->height());
  }
  for (QGroupBox* box : dialog.findChildren<QGroupBox*>()) {
    EXPECT_LT(box->fontMetrics().horizontalAdvance(box->title()), box->width() / 2);
  }
}

}  // namespace
