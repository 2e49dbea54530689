#include "editor/dialog/message_boxes.h"

#include <QMessageBox>

namespace qm::editor {

void ShowErrorMessage(const char* text) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kDefaultMessageCaption),
                  QString::fromUtf8(text), QMessageBox::Ok, nullptr);
  box.exec();
}

bool AskYesNo(const char* text, const char* caption) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(caption), QString::fromUtf8(text),
                  QMessageBox::Yes | QMessageBox::No, nullptr);
  box.setDefaultButton(QMessageBox::Yes);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace qm::editor
