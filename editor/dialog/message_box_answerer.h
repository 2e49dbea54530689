// Test helper: answers the message boxes that the code under test opens, in the order they
// appear, and records what each one showed. A box is answered from its own event loop as soon
// as it is shown (no waiting on time). A box beyond the scripted answers is closed with its
// escape button and recorded, so the test sees it. When several answerers live at once, the
// one made last answers (Qt asks the filter installed last first); the others leave the box
// alone, so a fixture can keep one that catches unexpected boxes instead of hanging.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <deque>
#include <string>
#include <vector>

namespace qm::test_support {

struct ShownMessageBox {
  std::string text;
  std::string caption;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton;
  bool hasOwner;
};

class MessageBoxAnswerer : public QObject {
 public:
  explicit MessageBoxAnswerer(std::deque<QMessageBox::StandardButton> answers = {})
      : answers_(std::move(answers)) {
    qApp->installEventFilter(this);
  }
  ~MessageBoxAnswerer() override { qApp->removeEventFilter(this); }

  const std::vector<ShownMessageBox>& Shown() const { return shown_; }
  void Answer(QMessageBox::StandardButton button) { answers_.push_back(button); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* box = qobject_cast<QMessageBox*>(watched);
    if (box == nullptr || event->type() != QEvent::Show) return false;
    if (box->property(kAnsweredProperty).toBool()) return false;
    box->setProperty(kAnsweredProperty, true);
    QAbstractButton* defaultButton = box->defaultButton();
    shown_.push_back(
        {box->text().toStdString(), box->windowTitle().toStdString(), box->icon(),
         box->standardButtons(),
         defaultButton != nullptr ? box->standardButton(defaultButton) : QMessageBox::NoButton,
         box->parentWidget() != nullptr});
    QAbstractButton* answer = nullptr;
    if (!answers_.empty()) {
      answer = box->button(answers_.front());
      answers_.pop_front();
    }
    if (answer == nullptr) answer = box->escapeButton();
    if (answer == nullptr) answer = box->buttons().value(0);
    QTimer::singleShot(0, answer, [answer] { answer->click(); });
    return false;
  }

 private:
  static constexpr char kAnsweredProperty[] = "qmAnswered";
  std::deque<QMessageBox::StandardButton> answers_;
  std::vector<ShownMessageBox> shown_;
};

}  // namespace qm::test_support
