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

constexpr char kNotFound[] = "-----not found---";
constexpr char kYes[] = "Yes";
constexpr char kNo[] = "No";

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

uint32_t RowFrequency(const QTreeWidgetItem* row) {
  return row->data(kFrequencyColumnFrequency, Qt::UserRole).toUInt();
}

int32_t RowChannelId(const QTreeWidgetItem* row) {
  return row->data(kFavouriteColumnName, Qt::UserRole).toInt();
}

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

QString FrequencyText(uint32_t frequency) { return QString::number(frequency); }

CQMEDEditorDialog::CQMEDEditorDialog(CQMEDEditorModel& model) : QDialog(nullptr), model_(model) {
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
  FillFrequencyList();
  FillFavouriteList();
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
          [this](int column) { SortFavourites(column); });

  connect(Button(kIdSave), &QPushButton::clicked, this, [this] { OnSave(); });
  connect(Button(kIdCancel), &QPushButton::clicked, this, [this] { reject(); });
  connect(Button(kIdAddToScanList), &QPushButton::clicked, this, [this] { OnScanList(true); });
  connect(Button(kIdRemoveFromScanList), &QPushButton::clicked, this,
          [this] { OnScanList(false); });
  connect(Button(kIdMapChannel), &QPushButton::clicked, this, [this] { OnMapChannel(); });
  connect(Button(kIdRemoveMappings), &QPushButton::clicked, this, [this] { OnRemoveMappings(); });
  connect(Button(kIdSynchronize), &QPushButton::clicked, this, [this] { OnSynchronize(); });
  connect(Button(kIdMapSelectedChannels), &QPushButton::clicked, this,
          [this] { OnMapSelectedChannels(); });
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

void CQMEDEditorDialog::WriteFrequencyRow(QTreeWidgetItem* row, uint32_t frequency) {
  int32_t channelId = -1;
  ChannelRecord channel;
  if (!model_.GetChannelIdForFrequency(frequency, channelId)) {
    row->setText(kFrequencyColumnName, QString());
    row->setText(kFrequencyColumnScan, QString());
  } else if (model_.GetChannel(channelId, channel)) {
    row->setText(kFrequencyColumnName, QString::fromStdU16String(channel.Name));
    row->setText(kFrequencyColumnScan,
                 QString::fromUtf8(model_.GetScanEPG(frequency) ? kYes : kNo));
  } else {
    row->setText(kFrequencyColumnName, QString::fromUtf8(kNotFound));
    row->setText(kFrequencyColumnScan, QString());
  }
}

void CQMEDEditorDialog::FillFrequencyList() {
  frequencyList_->clear();
  QList<QTreeWidgetItem*> rows;
  for (const uint32_t frequency : model_.SortedFrequencies()) {
    auto* row = new QTreeWidgetItem();
    row->setText(kFrequencyColumnFrequency, FrequencyText(frequency));
    row->setData(kFrequencyColumnFrequency, Qt::UserRole, QVariant::fromValue(frequency));
    WriteFrequencyRow(row, frequency);
    rows.push_back(row);
  }
  frequencyList_->addTopLevelItems(rows);
}

void CQMEDEditorDialog::FillFavouriteList() {
  favouriteList_->clear();
  QList<QTreeWidgetItem*> rows;
  for (const auto& [channelId, channel] : model_.Database().Channels) {
    auto* row = new FavouriteRow();
    row->setText(kFavouriteColumnName, QString::fromStdU16String(channel.Name));
    row->setData(kFavouriteColumnName, Qt::UserRole, QVariant::fromValue(channelId));
    row->setText(kFavouriteColumnFavorite, QString::fromStdU16String(channel.FavoriteName));
    row->setText(kFavouriteColumnNumber,
                 channel.ChNum != 0 ? QString::number(channel.ChNum) : QString());
    uint32_t frequency = 0;
    row->setText(kFavouriteColumnFrequency, model_.GetFrequencyForChannelId(channelId, frequency)
                                                ? FrequencyText(frequency)
                                                : QString());
    rows.push_back(row);
  }
  favouriteList_->addTopLevelItems(rows);
  SortFavourites(kFavouriteColumnName);
}

void CQMEDEditorDialog::SortFavourites(int column) {
  sortColumn_ = column;
  favouriteList_->sortItems(column, Qt::AscendingOrder);
}

void CQMEDEditorDialog::RefreshFavouriteFrequencies(const AffectedChannels* affected) {
  for (int i = 0; i < favouriteList_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = favouriteList_->topLevelItem(i);
    const int32_t channelId = RowChannelId(row);
    if (affected != nullptr && !affected->contains(channelId)) continue;
    uint32_t frequency = 0;
    row->setText(kFavouriteColumnFrequency, model_.GetFrequencyForChannelId(channelId, frequency)
                                                ? FrequencyText(frequency)
                                                : QString());
  }
}

std::vector<QTreeWidgetItem*> CQMEDEditorDialog::SelectedRows(QTreeWidget* list) const {
  std::vector<QTreeWidgetItem*> rows;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    if (list->topLevelItem(i)->isSelected()) rows.push_back(list->topLevelItem(i));
  }
  return rows;
}

void CQMEDEditorDialog::OnSave() {
  if (model_.Save() == 1) {
    accept();
  } else {
    ShowErrorMessage(kMessageCannotWrite);
  }
}

void CQMEDEditorDialog::reject() {
  if (changed_ && !AskYesNo(kMessageExitWithoutSaving, qm::editor::kWarningCaption)) {
    return;
  }
  QDialog::reject();
}

void CQMEDEditorDialog::OnScanList(bool scan) {
  for (QTreeWidgetItem* row : SelectedRows(frequencyList_)) {
    const uint32_t frequency = RowFrequency(row);
    int32_t channelId = -1;
    if (!model_.GetChannelIdForFrequency(frequency, channelId)) continue;
    model_.SetScanEPG(frequency, scan);
    row->setText(kFrequencyColumnScan,
                 QString::fromUtf8(model_.GetScanEPG(frequency) ? kYes : kNo));
  }
  changed_ = true;
}

void CQMEDEditorDialog::OnMapChannel() {
  const std::vector<QTreeWidgetItem*> frequencyRows = SelectedRows(frequencyList_);
  const std::vector<QTreeWidgetItem*> channelRows = SelectedRows(favouriteList_);
  if (frequencyRows.size() != 1 || channelRows.size() != 1) {
    ShowErrorMessage(kMessageSelectOneEach);
    return;
  }
  const uint32_t frequency = RowFrequency(frequencyRows.front());
  const int32_t channelId = RowChannelId(channelRows.front());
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
  for (QTreeWidgetItem* row : SelectedRows(frequencyList_)) {
    affected.merge(model_.RemoveMapping(RowFrequency(row)));
    row->setText(kFrequencyColumnName, QString());
    row->setText(kFrequencyColumnScan, QString());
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
  for (QTreeWidgetItem* row : SelectedRows(favouriteList_)) channelIds.push_back(RowChannelId(row));
  const AffectedChannels affected = model_.MapChannelsToFreeFrequencies(channelIds);
  FillFrequencyList();
  RefreshFavouriteFrequencies(&affected);
  changed_ = true;
}

void RunEditorDialog(CQMEDEditorModel& model) {
  CQMEDEditorDialog dialog(model);
  dialog.exec();
}
