// The dialog resource of the built QuillChannelEditor.exe, read back from the file's resources
// and compared with the template table the Qt dialog lays itself out from: the dialog's style,
// caption, font and size, and every control's id, class, text, style and rectangle in template
// order. The resource script expands the same table, so this catches what that expansion or the
// resource compiler gets wrong, in the file that ships.
#include <windows.h>
// windows.h first: commctrl.h uses its types.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "editor/dialog/dialog_template.h"
#include "editor/win/editor_resources.h"
#include "platform/text/text.h"

namespace {

using namespace qm::editor;

// A DLGTEMPLATEEX and its DLGITEMTEMPLATEEX entries, as far as the dialog manager reads them.
struct ResourceControl {
  uint32_t style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  int32_t id = 0;
  std::string className;  // "#<ordinal>" for a predefined class
  std::string text;
};
struct ResourceDialog {
  uint32_t style = 0;
  int16_t cx = 0, cy = 0;
  std::string caption;
  uint16_t points = 0;
  std::string face;
  std::vector<ResourceControl> controls;
};

// Reads the template; false when it is not a well-formed DLGTEMPLATEEX of that size.
class TemplateReader {
 public:
  TemplateReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Read(ResourceDialog& dialog) {
    uint16_t version = 0;
    uint16_t signature = 0;
    uint32_t ignored = 0;
    uint16_t count = 0;
    int16_t x = 0, y = 0;
    std::string menu, windowClass;
    if (!Get(version) || !Get(signature) || version != 1 || signature != 0xFFFF) return false;
    if (!Get(ignored) || !Get(ignored) || !Get(dialog.style) || !Get(count)) return false;
    if (!Get(x) || !Get(y) || !Get(dialog.cx) || !Get(dialog.cy)) return false;
    if (!NameOrOrdinal(menu) || !NameOrOrdinal(windowClass) || !Text(dialog.caption)) return false;
    if ((dialog.style & DS_SETFONT) != 0) {
      uint16_t weight = 0;
      uint8_t italic = 0, charset = 0;
      if (!Get(dialog.points) || !Get(weight) || !Get(italic) || !Get(charset)) return false;
      if (!Text(dialog.face)) return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
      ResourceControl control;
      uint16_t extra = 0;
      at_ = (at_ + 3) & ~std::size_t{3};  // each item starts on a DWORD boundary
      if (!Get(ignored) || !Get(ignored) || !Get(control.style)) return false;
      if (!Get(control.x) || !Get(control.y) || !Get(control.cx) || !Get(control.cy)) {
        return false;
      }
      if (!Get(control.id) || !NameOrOrdinal(control.className) || !NameOrOrdinal(control.text)) {
        return false;
      }
      if (!Get(extra) || at_ + extra > size_) return false;
      at_ += extra;
      dialog.controls.push_back(control);
    }
    return true;
  }

 private:
  template <typename T>
  bool Get(T& value) {
    if (at_ + sizeof value > size_) return false;
    std::memcpy(&value, data_ + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool Text(std::string& text) {
    std::u16string wide;
    for (char16_t unit = 0; Get(unit) && unit != 0;) wide.push_back(unit);
    text = qm::platform::Utf16ToUtf8(wide);
    return at_ <= size_;
  }
  // 0x0000: none; 0xFFFF and an ordinal; else a string.
  bool NameOrOrdinal(std::string& value) {
    uint16_t first = 0;
    if (!Get(first)) return false;
    if (first == 0) {
      value.clear();
      return true;
    }
    if (first == 0xFFFF) {
      uint16_t ordinal = 0;
      if (!Get(ordinal)) return false;
      value = "#" + std::to_string(ordinal);
      return true;
    }
    at_ -= sizeof first;
    return Text(value);
  }

  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
  return text;
}

// RT_DIALOG, whose header spelling follows UNICODE.
const wchar_t* const kDialogResourceType = MAKEINTRESOURCEW(5);

// The program next to this test program.
std::filesystem::path EditorProgram() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / "QuillChannelEditor.exe";
}

TEST(EditorResourceWinTest, TheProgramsDialogIsTheTemplateTable) {
  const std::filesystem::path program = EditorProgram();
  HMODULE module = ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << program.string();
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(QM_IDD_EDITOR), kDialogResourceType);
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = ::LoadResource(module, found);
  ASSERT_NE(loaded, nullptr);
  ResourceDialog dialog;
  ASSERT_TRUE(TemplateReader(static_cast<const uint8_t*>(::LockResource(loaded)),
                             ::SizeofResource(module, found))
                  .Read(dialog));
  ::FreeLibrary(module);

  constexpr uint32_t kDialogStyle =
      DS_SHELLFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  EXPECT_EQ(dialog.style, kDialogStyle) << std::hex << dialog.style;
  EXPECT_EQ(dialog.caption, kDialogCaption);
  EXPECT_EQ(dialog.points, kDialogFontPoints);
  EXPECT_EQ(dialog.face, kDialogFontFace);
  EXPECT_EQ(dialog.cx, kDialogWidth);
  EXPECT_EQ(dialog.cy, kDialogHeight);

  ASSERT_EQ(dialog.controls.size(), std::size(kDialogControls));
  for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
    const DialogControl& expected = kDialogControls[i];
    const ResourceControl& control = dialog.controls[i];
    SCOPED_TRACE(expected.text[0] != '\0' ? expected.text : std::to_string(expected.id));
    EXPECT_EQ(control.id, expected.id);
    EXPECT_EQ(control.text, expected.text);
    EXPECT_EQ(control.x, expected.x);
    EXPECT_EQ(control.y, expected.y);
    EXPECT_EQ(control.cx, expected.cx);
    EXPECT_EQ(control.cy, expected.cy);
    EXPECT_EQ(control.style & (WS_CHILD | WS_VISIBLE), uint32_t{WS_CHILD | WS_VISIBLE});
    // The button class by its ordinal (0x0080) or its name; the list view by name.
    const bool button = control.className == "#128" || Upper(control.className) == "BUTTON";
    uint32_t kindStyle = 0;
    switch (expected.kind) {
      case ControlKind::ListView:
        EXPECT_EQ(Upper(control.className), "SYSLISTVIEW32");
        kindStyle = LVS_REPORT | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP;
        EXPECT_EQ(control.style & LVS_SINGLESEL, 0u);
        break;
      case ControlKind::GroupBox:
        EXPECT_TRUE(button) << control.className;
        kindStyle = BS_GROUPBOX;
        EXPECT_EQ(control.style & WS_TABSTOP, 0u);
        break;
      case ControlKind::DefaultPushButton:
      case ControlKind::PushButton:
        EXPECT_TRUE(button) << control.className;
        kindStyle =
            (expected.kind == ControlKind::DefaultPushButton ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) |
            WS_TABSTOP | (expected.multiLine ? BS_MULTILINE : 0);
        EXPECT_EQ((control.style & BS_MULTILINE) != 0, expected.multiLine);
        EXPECT_EQ(control.style & BS_TYPEMASK, kindStyle & BS_TYPEMASK);
        break;
    }
    EXPECT_EQ(control.style & kindStyle, kindStyle) << std::hex << control.style;
  }
}

}  // namespace
