#include "editor/dialog/editor_dialog.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QScreen>
#include <string_view>

#include "editor/dialog/dialog_font.h"
#include "editor/dialog/dialog_template.h"
#include "editor/dialog/editor_program.h"
#include "editor/dialog/favourite_order.h"
#include "editor/dialog/message_boxes.h"
#include "editor/dialog/wrapping_push_button.h"

using namespace qm::editor;

namespace {

std::u16string_view View(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// A favourite row: orders by the list's sort column with the favourite list's rules.
class FavouriteRow : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  bool operator<(const QTreeWidgetItem& other) const override {
    const int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    return FavouriteRowLess(column, View(text(column)), View(other.text(column)));
  }
};

QTreeWidget* CreateReportList(QWidget* parent, const char* const* columns, int count) {
  auto* list = new QTreeWidget(parent);
  list->setColumnCount(count);
  QStringList headers;
  for (int i = 0; i < count; ++i) headers << QString::fromUtf8(columns[i]);
  list->setHeaderLabels(headers);
  list->setRootIsDecorated(false);
  list->setItemsExpandable(false);
  list->setIndentation(0);
  list->setUniformRowHeights(true);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setAllColumnsShowFocus(true);
  list->setSortingEnabled(false);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->header()->setStretchLastSection(false);
  list->header()->setSectionsMovable(false);
  list->header()->setSortIndicatorShown(false);
  list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The selection stays visible while another control has the focus.
  QPalette palette = list->palette();
  palette.setBrush(QPalette::Inactive, QPalette::Highlight,
                   palette.brush(QPalette::Active, QPalette::Highlight));
  palette.setBrush(QPalette::Inactive, QPalette::HighlightedText,
                   palette.brush(QPalette::Active, QPalette::HighlightedText));
  list->setPalette(palette);
  return list;
}

}  // namespace

CQMEDEditorDialog::CQMEDEditorDialog(CQMEDEditorModel& model)
    : QDialog(nullptr), commands_(model, *this) {
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QString::fromUtf8(kDialogCaption));
  setSizeGripEnabled(false);

  const QScreen* screen = QGuiApplication::primaryScreen();
  const int dotsPerInch = screen != nullptr ? qRound(screen->logicalDotsPerInchY()) : 96;
  const QFont font = DialogFont(dotsPerInch);
  setFont(font);
  baseUnits_ = MeasureBaseUnits(font);
  setFixedSize(HorizontalUnitsToPixels(kDialogWidth, baseUnits_),
               VerticalUnitsToPixels(kDialogHeight, baseUnits_));
  if (screen != nullptr) {
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  }

  CreateControls();
  commands_.Fill();
}

QPushButton* CQMEDEditorDialog::Button(int32_t id) const {
  const auto it = buttons_.find(id);
  return it == buttons_.end() ? nullptr : it->second;
}

void CQMEDEditorDialog::CreateControls() {
  std::vector<QWidget*> tabOrder;
  std::vector<QWidget*> groupBoxes;
  for (const DialogControl& control : kDialogControls) {
    const PixelRect r =
        DialogRectToPixels(control.x, control.y, control.cx, control.cy, baseUnits_);
    const QString text = QString::fromUtf8(control.text);
    QWidget* widget = nullptr;
    switch (control.kind) {
      case ControlKind::DefaultPushButton:
      case ControlKind::PushButton: {
        QPushButton* button =
            control.multiLine ? new WrappingPushButton(text, this) : new QPushButton(text, this);
        button->setAutoDefault(true);
        button->setDefault(control.kind == ControlKind::DefaultPushButton);
        buttons_[control.id] = button;
        widget = button;
        break;
      }
      case ControlKind::ListView:
        if (control.id == kIdFrequencyList) {
          frequencyList_ = CreateReportList(this, kFrequencyColumns, 3);
          widget = frequencyList_;
        } else {
          favouriteList_ = CreateReportList(this, kFavouriteColumns, 4);
          widget = favouriteList_;
        }
        break;
      case ControlKind::GroupBox:
        widget = new QGroupBox(text, this);
        widget->setFocusPolicy(Qt::NoFocus);
        groupBoxes.push_back(widget);
        break;
    }
    widget->setGeometry(r.x, r.y, r.width, r.height);
    if (widget->focusPolicy() != Qt::NoFocus) tabOrder.push_back(widget);
  }
  // Group boxes only frame the lists: beneath everything, so they never take a click.
  for (QWidget* box : groupBoxes) box->lower();
  for (std::size_t i = 1; i < tabOrder.size(); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);

  const int third = (frequencyList_->width() - 2 * frequencyList_->frameWidth()) / 3;
  for (int column = 0; column < 3; ++column) frequencyList_->setColumnWidth(column, third);
  frequencyList_->header()->setSectionsClickable(false);
  for (int column = 0; column < 4; ++column) {
    favouriteList_->setColumnWidth(column, kFavouriteColumnWidth);
  }
  favouriteList_->header()->setSectionsClickable(true);
  connect(favouriteList_->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { commands_.SortFavourites(column); });

  connect(Button(kIdSave), &QPushButton::clicked, this, [this] {
    if (commands_.Save()) accept();
  });
  connect(Button(kIdCancel), &QPushButton::clicked, this, [this] { reject(); });
  connect(Button(kIdAddToScanList), &QPushButton::clicked, this,
          [this] { commands_.ScanList(true); });
  connect(Button(kIdRemoveFromScanList), &QPushButton::clicked, this,
          [this] { commands_.ScanList(false); });
  connect(Button(kIdMapChannel), &QPushButton::clicked, this, [this] { commands_.MapChannel(); });
  connect(Button(kIdRemoveMappings), &QPushButton::clicked, this,
          [this] { commands_.RemoveMappings(); });
  connect(Button(kIdSynchronize), &QPushButton::clicked, this, [this] { commands_.Synchronize(); });
  connect(Button(kIdMapSelectedChannels), &QPushButton::clicked, this,
          [this] { commands_.MapSelectedChannels(); });
}

void CQMEDEditorDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Centre the whole window, frame included, once its frame is known.
  if (!centred_ && screen() != nullptr) {
    centred_ = true;
    QRect frame = frameGeometry();
    frame.moveCenter(screen()->availableGeometry().center());
    move(frame.topLeft());
  }
}

void CQMEDEditorDialog::reject() {
  if (commands_.MayLeaveWithoutSaving()) QDialog::reject();
}

QTreeWidget* CQMEDEditorDialog::List(EditorList list) const {
  return list == EditorList::Frequencies ? frequencyList_ : favouriteList_;
}

int CQMEDEditorDialog::RowCount(EditorList list) const { return List(list)->topLevelItemCount(); }

int64_t CQMEDEditorDialog::RowData(EditorList list, int row) const {
  const QVariant data = List(list)->topLevelItem(row)->data(0, Qt::UserRole);
  return list == EditorList::Frequencies ? static_cast<int64_t>(data.toUInt())
                                         : static_cast<int64_t>(data.toInt());
}

std::vector<int> CQMEDEditorDialog::SelectedRows(EditorList list) const {
  std::vector<int> rows;
  const QTreeWidget* tree = List(list);
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    if (tree->topLevelItem(i)->isSelected()) rows.push_back(i);
  }
  return rows;
}

void CQMEDEditorDialog::SetCell(EditorList list, int row, int column, const std::u16string& text) {
  List(list)->topLevelItem(row)->setText(column, QString::fromStdU16String(text));
}

void CQMEDEditorDialog::Clear(EditorList list) { List(list)->clear(); }

int CQMEDEditorDialog::AppendRow(EditorList list, const std::u16string& text, int64_t data) {
  QTreeWidgetItem* row =
      list == EditorList::Frequencies ? new QTreeWidgetItem() : new FavouriteRow();
  row->setText(0, QString::fromStdU16String(text));
  if (list == EditorList::Frequencies) {
    row->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<uint32_t>(data)));
  } else {
    row->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<int32_t>(data)));
  }
  List(list)->addTopLevelItem(row);
  return List(list)->topLevelItemCount() - 1;
}

void CQMEDEditorDialog::SortFavouriteRows(int column) {
  favouriteList_->sortItems(column, Qt::AscendingOrder);
}

void RunEditorDialog(CQMEDEditorModel& model) {
  CQMEDEditorDialog dialog(model);
  dialog.exec();
}
