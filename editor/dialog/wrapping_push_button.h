// A push button whose text wraps onto as many lines as its width needs, centred, as a Windows
// button with the multi-line style draws it. text() stays the whole text.
// GUI thread only.
#pragma once

#include <QPushButton>

namespace qm::editor {

class WrappingPushButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace qm::editor
