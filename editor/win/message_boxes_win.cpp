// The editor's message boxes on Windows: MessageBoxW without an owner window, task-modal: while
// a box is open the thread's other windows (the dialog) are disabled, so no command can run
// again underneath it (a second Save, a Cancel that ends the dialog behind the box).
#include <windows.h>

#include <string>

#include "editor/dialog/message_boxes.h"
#include "platform/text/text.h"

namespace qm::editor {
namespace {

int Show(const char* text, const char* caption, UINT type) {
  const std::u16string wideText = qm::platform::Utf8ToUtf16(text);
  const std::u16string wideCaption =
      caption != nullptr ? qm::platform::Utf8ToUtf16(caption) : std::u16string();
  // A null caption is the one Windows gives itself: "Error".
  return ::MessageBoxW(
      nullptr, reinterpret_cast<const wchar_t*>(wideText.c_str()),
      caption != nullptr ? reinterpret_cast<const wchar_t*>(wideCaption.c_str()) : nullptr, type);
}

}  // namespace

void ShowErrorMessage(const char* text) {
  Show(text, nullptr, MB_ICONERROR | MB_OK | MB_TASKMODAL);
}

bool AskYesNo(const char* text, const char* caption) {
  return Show(text, caption, MB_YESNO | MB_DEFBUTTON1 | MB_TASKMODAL) == IDYES;
}

}  // namespace qm::editor
