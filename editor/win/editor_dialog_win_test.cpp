// The Windows dialog driven through its controls, as a user's clicks reach it: rows selected
// with LVM_SETITEMSTATE, buttons pressed with BM_CLICK, column headers clicked with mouse
// messages, keys through IsDialogMessageW, the lists read back with LVM_GETITEMTEXTW. Message
// boxes are real MessageBoxW boxes answered through a CBT hook.
#include <windows.h>
// windows.h first: commctrl.h uses its types.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "editor/dialog/dialog_template.h"
#include "editor/dialog/editor_dialog_cases.h"
#include "editor/dialog/editor_program.h"
#include "editor/dialog/message_boxes.h"
#include "editor/win/editor_dialog_win.h"
#include "editor/win/message_box_answerer_win.h"
#include "platform/text/text.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::editor;
using qm::test_support::DialogWatcher;
using qm::test_support::MessageBoxAnswerer;
using qm::test_support::ShownMessageBox;
namespace cases = qm::editor::cases;
using cases::Rows;

// Reads wchar_t units as char16_t, which holds on Windows, where both are 16 bits wide and carry
// UTF-16.
std::string Utf8(const std::wstring& text) {
  return qm::platform::Utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// LVM_GETITEMTEXTW takes the row from wParam and the column from iSubItem. The buffer holds 511
// characters and the terminator, so a longer text comes back cut.
std::string CellText(HWND list, int row, int column) {
  wchar_t text[512] = {};
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = 512;
  ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  return Utf8(text);
}

int RowCount(HWND list) { return static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// A list view has no message that counts its columns, so the count is taken from its header
// control.
int ColumnCount(HWND list) {
  HWND header = reinterpret_cast<HWND>(::SendMessageW(list, LVM_GETHEADER, 0, 0));
  return static_cast<int>(::SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
}

// Reads the rows from top to bottom as displayed, so comparing two tables checks the order of the
// rows as well as their texts.
Rows TableOf(HWND list) {
  Rows rows;
  for (int row = 0; row < RowCount(list); ++row) {
    std::vector<std::string> cells;
    for (int column = 0; column < ColumnCount(list); ++column) {
      cells.push_back(CellText(list, row, column));
    }
    rows.push_back(cells);
  }
  return rows;
}

std::vector<std::string> Column(HWND list, int column) {
  std::vector<std::string> cells;
  for (const auto& row : TableOf(list)) cells.push_back(row.at(column));
  return cells;
}

// Unlike LVM_GETITEMTEXTW, this message takes the row from iItem and wants wParam to be 0. For a
// row that does not exist the zeroed item is returned as it is, giving 0.
LPARAM RowData(HWND list, int row) {
  LVITEMW item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  ::SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  return item.lParam;
}

int SelectedCount(HWND list) {
  return static_cast<int>(::SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0));
}

// Row -1 applies the change to the whole list, which is how the fixture clears a selection. The
// state mask limits the change to the selected bit and leaves the focus mark alone.
void SetSelected(HWND list, int row, bool selected) {
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED;
  item.state = selected ? LVIS_SELECTED : 0;
  ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

// The registry and folders of an installation under Wine's HKEY_LOCAL_MACHINE: "Install path"
// names a scratch folder, "ExecutableDir" its "mt" folder (no channels.mdb), and the map file
// lives in <root>\Sources\MyTheatre. The key is removed afterwards.
class Installation {
 public:
  Installation() {
    root_ =
        fs::temp_directory_path() / ("qm_editor_win_" + std::to_string(::GetCurrentProcessId()));
    // Process ids are reused, so a folder left by an earlier run may have the same name; it would
    // bring an old map file into the test.
    fs::remove_all(root_);
    fs::create_directories(root_ / "mt");
    fs::create_directories(root_ / "Sources" / "MyTheatre");
    WriteRegistry("frequencies.ini");
  }
  ~Installation() {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmarsh");
    std::error_code ignored;
    // The overload with an error code does not throw when a file is still in use; an exception
    // leaving a destructor would end the test program.
    fs::remove_all(root_, ignored);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  fs::path MapFile(const std::string& name = "frequencies.ini") const {
    return root_ / "Sources" / "MyTheatre" / name;
  }
  fs::path DatabaseDir() const { return root_ / "mt"; }

  // mapFileName empty leaves "FrequencyMapFile" out.
  void WriteRegistry(const std::string& mapFileName) const {
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmarsh");
    // With the old key deleted first, a "FrequencyMapFile" value from an earlier call cannot
    // survive into a call with an empty name.
    SetValue(L"SOFTWARE\\Quillmarsh", L"Install path", root_.wstring());
    SetValue(L"SOFTWARE\\Quillmarsh\\Sources\\MyTheatre", L"ExecutableDir",
             DatabaseDir().wstring());
    if (!mapFileName.empty()) {
      // Widens the name char by char, which is right for ASCII names like the ones used here but
      // not for UTF-8 text beyond ASCII.
      SetValue(L"SOFTWARE\\Quillmarsh\\Sources\\MyTheatre", L"FrequencyMapFile",
               std::wstring(mapFileName.begin(), mapFileName.end()));
    }
  }
  void WriteMapFile(const std::string& bytes, const std::string& name = "frequencies.ini") const {
    // Binary mode keeps the line ends as given; text mode on Windows would turn "\r\n" into
    // "\r\r\n". The temporary stream closes at the end of the statement, so the bytes are in the
    // file before the next step reads it.
    std::ofstream(MapFile(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  // A missing file reads as an empty string, just like an empty one; a test that must tell them
  // apart asks fs::exists.
  std::string ReadMapFile(const std::string& name = "frequencies.ini") const {
    std::ifstream in(MapFile(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  // A failed ASSERT_EQ leaves this function alone, not the test that called it. The size of a
  // REG_SZ value is in bytes and includes the terminator: "mt" takes (2 + 1) * 2 = 6.
  static void SetValue(const wchar_t* keyPath, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
  fs::path root_;
};

class EditorDialogWinTest : public ::testing::Test {
 protected:
  // Registers the list view window class. Without it the dialog manager could not create the two
  // lists, and making the dialog would fail.
  static void SetUpTestSuite() {
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES};
    ::InitCommonControlsEx(&controls);
  }
  // The model is filled directly by Assign, so the dialog shows the shared test data without a map
  // file or channels.mdb on disk. The dialog is opened last because it reads the model while it is
  // created.
  void SetUp() override {
    settings_ = std::make_unique<CQMMTSettings>();
    model_ = std::make_unique<CQMEDEditorModel>(*settings_);
    model_->Assign(cases::Database(), cases::Map());
    Open();
  }
  // The dialog goes first, so that a box shown while it is being destroyed is still counted among
  // the unexpected ones.
  void TearDown() override {
    dialog_.reset();
    for (const ShownMessageBox& box : unexpected_.Shown()) {
      ADD_FAILURE() << "unexpected: " << box.text;
    }
  }

  // Replaces the dialog but not the model: the changed flag starts anew while earlier edits stay
  // in the model, so a test that needs the original data calls Assign first. The explicit reset
  // destroys the old window before the new one is made; the assignment alone would do it
  // afterwards.
  void Open() {
    dialog_.reset();
    dialog_ = std::make_unique<CQMEDEditorDialog>(*model_);
    ASSERT_NE(dialog_->Create(::GetModuleHandleW(nullptr)), nullptr);
  }
  HWND Dialog() const { return dialog_->Window(); }
  HWND Control(int id) const { return ::GetDlgItem(Dialog(), id); }
  HWND Frequencies() const { return Control(kIdFrequencyList); }
  HWND Favourites() const { return Control(kIdFavouriteList); }

  // Finds a row by its item data, which stays with the row when the list is sorted. When nothing
  // matches, the failure is recorded and -1 returned, a value that SetSelected would apply to the
  // whole list.
  int RowOf(HWND list, LPARAM data) const {
    for (int row = 0; row < RowCount(list); ++row) {
      if (RowData(list, row) == data) return row;
    }
    ADD_FAILURE() << "no row with item data " << data;
    return -1;
  }
  int FrequencyRow(uint32_t frequency) const {
    return RowOf(Frequencies(), static_cast<LPARAM>(frequency));
  }
  int ChannelRow(int32_t channelId) const { return RowOf(Favourites(), channelId); }

  // Select exactly these rows (by item data).
  void SelectFrequencies(std::initializer_list<uint32_t> frequencies) const {
    // Clears the whole selection first, as setting the state of one row leaves the other rows
    // selected.
    SetSelected(Frequencies(), -1, false);
    for (uint32_t f : frequencies) SetSelected(Frequencies(), FrequencyRow(f), true);
  }
  void SelectChannels(std::initializer_list<int32_t> channelIds) const {
    SetSelected(Favourites(), -1, false);
    for (int32_t id : channelIds) SetSelected(Favourites(), ChannelRow(id), true);
  }
  // SendMessageW returns once the command has run, including a message box it showed and had
  // answered, so the result can be checked on the next line.
  void Click(int id) const { ::SendMessageW(Control(id), BM_CLICK, 0, 0); }
  // A left click in the middle of a column header.
  void ClickHeader(HWND list, int column) const {
    // The header is a child window of the list, and both the item rectangle and the mouse position
    // are in its own client coordinates. With columns 100 pixels wide, column 1 spans 100 to 200
    // and is clicked at 150. The list reports the click to the dialog as LVN_COLUMNCLICK.
    HWND header = reinterpret_cast<HWND>(::SendMessageW(list, LVM_GETHEADER, 0, 0));
    RECT r{};
    ASSERT_TRUE(::SendMessageW(header, HDM_GETITEMRECT, static_cast<WPARAM>(column),
                               reinterpret_cast<LPARAM>(&r)));
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    ::SendMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::SendMessageW(header, WM_LBUTTONUP, 0, at);
  }
  // A key pressed while the control has the focus (given as the Tab key gives it), through the
  // dialog manager as the message loop hands it over.
  void PressKey(HWND focus, WPARAM key) const {
    ::SendMessageW(Dialog(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(focus), TRUE);
    // IsDialogMessageW acts on the control that has the focus: Enter presses that button, or the
    // default button when a list has it. Without the focus in place the key would test something
    // else.
    EXPECT_EQ(::GetFocus(), focus);
    MSG message{focus, WM_KEYDOWN, key, 1, 0, {0, 0}};
    if (!::IsDialogMessageW(Dialog(), &message)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  // Reads the mapping from the model rather than the list, so a test can tell whether both were
  // changed. An unknown frequency makes at() throw, which fails the test.
  std::string Text(uint32_t frequency) const {
    return qm::platform::Utf16ToUtf8(model_->Map().at(frequency).ChannelIdText);
  }

  Installation install_;
  MessageBoxAnswerer unexpected_;  // closes boxes that no test step answers
  // Members are destroyed from the last to the first: the dialog before the model it refers to,
  // the model before the settings it was made from, and the installation after them.
  std::unique_ptr<CQMMTSettings> settings_;
  std::unique_ptr<CQMEDEditorModel> model_;
  std::unique_ptr<CQMEDEditorDialog> dialog_;
};

// The dialog as the dialog manager made it from the resource, control by control against the
// template table: class, text, styles, and the rectangle in pixels that MapDialogRect (the
// dialog manager's own conversion with the dialog's font) gives for the table's dialog units.
TEST_F(EditorDialogWinTest, LaidOutFromTheTemplateInDialogUnits) {
  EXPECT_EQ(Utf8([&] {
              wchar_t caption[128] = {};
              ::GetWindowTextW(Dialog(), caption, 128);
              return std::wstring(caption);
            }()),
            kDialogCaption);
  const LONG style = ::GetWindowLongW(Dialog(), GWL_STYLE);
  // The casts give the bits the signed type of style. WS_POPUP has the top bit set, so it is
  // negative as a LONG, and both sides of the comparison then agree.
  for (const LONG bit : {LONG(WS_POPUP), LONG(WS_CAPTION), LONG(WS_SYSMENU), LONG(DS_MODALFRAME)}) {
    EXPECT_EQ(style & bit, bit) << std::hex << bit;
  }
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX), 0);
  EXPECT_EQ(::GetWindow(Dialog(), GW_OWNER), nullptr);

  // The dialog's font: "MS Shell Dlg" at 8 points, as the system maps it.
  HFONT font = reinterpret_cast<HFONT>(::SendMessageW(Dialog(), WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  LOGFONTW logFont{};
  ASSERT_NE(::GetObjectW(font, sizeof logFont, &logFont), 0);
  HDC screen = ::GetDC(nullptr);
  const int dotsPerInch = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  // A negative lfHeight gives the character height in pixels. For 8 points at 96 dots per inch, 8
  // * 96 / 72 is 10.67, which MulDiv rounds to 11.
  EXPECT_EQ(-logFont.lfHeight, ::MulDiv(kDialogFontPoints, dotsPerInch, 72));

  RECT size{0, 0, kDialogWidth, kDialogHeight};
  ASSERT_TRUE(::MapDialogRect(Dialog(), &size));
  RECT client{};
  ::GetClientRect(Dialog(), &client);
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);
  // Centred on the screen's work area.
  RECT frame{};
  RECT work{};
  ::GetWindowRect(Dialog(), &frame);
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // The sum of two opposite edges is twice the centre, so a tolerance of 2 lets the centre be one
  // pixel off. A frame from 100 to 501 in a work area from 0 to 600 gives 601 against 600, which
  // passes.
  EXPECT_LE(std::abs((frame.left + frame.right) - (work.left + work.right)), 2);
  EXPECT_LE(std::abs((frame.top + frame.bottom) - (work.top + work.bottom)), 2);

  // The children in template (z and tab) order.
  std::vector<HWND> children;
  for (HWND child = ::GetWindow(Dialog(), GW_CHILD); child != nullptr;
       child = ::GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  ASSERT_EQ(children.size(), std::size(kDialogControls));
  // Holds the control that the tab order should have reached. It moves on after a control that
  // takes part in tabbing, so a group box in the table does not disturb it, and it must be back at
  // Save at the end.
  HWND tabStop = Control(kIdSave);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const DialogControl& control = kDialogControls[i];
    SCOPED_TRACE(control.text[0] != '\0' ? control.text : std::to_string(control.id));
    HWND child = children[i];
    // The cast turns an id that comes back as 65535 into -1, its signed 16-bit form.
    EXPECT_EQ(static_cast<int16_t>(::GetDlgCtrlID(child)), control.id);
    wchar_t className[64] = {};
    ::GetClassNameW(child, className, 64);
    const LONG childStyle = ::GetWindowLongW(child, GWL_STYLE);
    switch (control.kind) {
      case ControlKind::ListView:
        EXPECT_EQ(Utf8(className), "SysListView32");
        break;
      case ControlKind::GroupBox:
        EXPECT_EQ(Utf8(className), "Button");
        // Button types are numbers in the low bits, not single flags, and BS_PUSHBUTTON is 0. The
        // type has to be masked out and compared whole.
        EXPECT_EQ(childStyle & BS_TYPEMASK, BS_GROUPBOX);
        EXPECT_EQ(childStyle & WS_TABSTOP, 0);
        break;
      case ControlKind::DefaultPushButton:
      case ControlKind::PushButton:
        EXPECT_EQ(Utf8(className), "Button");
        EXPECT_EQ(childStyle & BS_TYPEMASK, control.kind == ControlKind::DefaultPushButton
                                                ? BS_DEFPUSHBUTTON
                                                : BS_PUSHBUTTON);
        EXPECT_EQ((childStyle & BS_MULTILINE) != 0, control.multiLine);
        break;
    }
    if (control.kind != ControlKind::ListView) {
      wchar_t text[128] = {};
      ::GetWindowTextW(child, text, 128);
      EXPECT_EQ(Utf8(text), control.text);
    }
    // The dialog manager converts x, y, width and height each on its own.
    RECT expected{control.x, control.y, control.cx, control.cy};
    // The rectangle was filled with x, y, cx, cy, so after the conversion its right and bottom
    // members are the width and height. Converting the far edge instead can differ by a pixel:
    // with 6 pixels to 4 units, 7 units are 10.5 pixels and must be rounded, while 7 + 7 make
    // exactly 21.
    ASSERT_TRUE(::MapDialogRect(Dialog(), &expected));
    RECT actual{};
    ::GetWindowRect(child, &actual);
    ::MapWindowPoints(nullptr, Dialog(), reinterpret_cast<POINT*>(&actual), 2);
    EXPECT_EQ(actual.left, expected.left);
    EXPECT_EQ(actual.top, expected.top);
    EXPECT_EQ(actual.right - actual.left, expected.right);
    EXPECT_EQ(actual.bottom - actual.top, expected.bottom);
    // Tab order: the template's, group boxes left out.
    if (control.kind != ControlKind::GroupBox) {
      // Checked before moving on, so the first comparison is that Save is the first control in the
      // template that is not a group box.
      EXPECT_EQ(tabStop, child);
      tabStop = ::GetNextDlgTabItem(Dialog(), tabStop, FALSE);
    }
  }
  EXPECT_EQ(tabStop, Control(kIdSave)) << "the tab order goes round";
}

TEST_F(EditorDialogWinTest, ReportListsAndTheirColumns) {
  for (HWND list : {Frequencies(), Favourites()}) {
    const LONG style = ::GetWindowLongW(list, GWL_STYLE);
    EXPECT_EQ(style & LVS_TYPEMASK, LVS_REPORT);
    EXPECT_EQ(style & LVS_SINGLESEL, 0) << "several rows selectable";
    EXPECT_NE(style & LVS_SHOWSELALWAYS, 0);
    // The dialog manager draws a bordered control with a sunken client edge instead.
    EXPECT_TRUE((style & WS_BORDER) != 0 ||
                (::GetWindowLongW(list, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0);
    EXPECT_NE(::SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_FULLROWSELECT, 0);
  }
  // Title arrays and widths side by side; the number of widths is also the number of columns
  // expected in that list.
  struct Case {
    HWND list;
    const char* const* titles;
    std::vector<int> widths;
  };
  RECT client{};
  ::GetClientRect(Frequencies(), &client);
  // GetClientRect sets left to 0, so this equals the width OnInitDialog computes. The favourite
  // columns are checked against 100 pixels written out, so changing kFavouriteColumnWidth means
  // changing this table too.
  const int third = client.right / 3;
  const Case lists[] = {{Frequencies(), kFrequencyColumns, {third, third, third}},
                        {Favourites(), kFavouriteColumns, {100, 100, 100, 100}}};
  for (const Case& c : lists) {
    ASSERT_EQ(ColumnCount(c.list), static_cast<int>(c.widths.size()));
    for (int column = 0; column < ColumnCount(c.list); ++column) {
      wchar_t title[64] = {};
      LVCOLUMNW lvc{};
      lvc.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
      lvc.pszText = title;
      lvc.cchTextMax = 64;
      ASSERT_TRUE(::SendMessageW(c.list, LVM_GETCOLUMNW, static_cast<WPARAM>(column),
                                 reinterpret_cast<LPARAM>(&lvc)));
      EXPECT_EQ(Utf8(title), c.titles[column]);
      EXPECT_EQ(lvc.cx, c.widths[static_cast<std::size_t>(column)]) << c.titles[column];
      EXPECT_EQ(lvc.fmt & LVCFMT_JUSTIFYMASK, LVCFMT_LEFT);
    }
  }
}

TEST_F(EditorDialogWinTest, ListsAreFilledFromTheModel) {
  EXPECT_EQ(TableOf(Frequencies()), cases::kFrequencyRows);
  EXPECT_EQ(TableOf(Favourites()), cases::kFavouriteRows);
  EXPECT_EQ(dialog_->SortColumn(), 0);
  // 3000000000 is above the signed 32-bit limit of 2147483647. Reading it back shows that the item
  // data keeps such a frequency whole.
  EXPECT_EQ(static_cast<uint32_t>(RowData(Frequencies(), 4)), 3000000000u);
  EXPECT_EQ(RowData(Favourites(), 0), 5);
  EXPECT_FALSE(dialog_->Changed());
}

TEST_F(EditorDialogWinTest, FavouritesSortOnHeaderClicksWithEmptyNumbersLast) {
  // The cases share one dialog, so each click sorts the order that the previous one left behind.
  for (const cases::SortCase& c : cases::kSortCases) {
    SCOPED_TRACE(kFavouriteColumns[c.column]);
    ClickHeader(Favourites(), c.column);
    EXPECT_EQ(dialog_->SortColumn(), c.column);
    EXPECT_EQ(Column(Favourites(), kFavouriteColumnName), c.names);
  }
  // Rows keep their item data through the sort.
  EXPECT_EQ(CellText(Favourites(), ChannelRow(6), kFavouriteColumnName), "bravo");
  // The frequency list never sorts.
  const Rows before = TableOf(Frequencies());
  // The clicks do reach this header; the rows stay put because HandleMessage accepts column clicks
  // from the favourite list alone.
  for (int column : {1, 2, 0}) ClickHeader(Frequencies(), column);
  EXPECT_EQ(TableOf(Frequencies()), before);
  EXPECT_FALSE(dialog_->Changed());
}

TEST_F(EditorDialogWinTest, ScanListButtonsChangeMappedFrequenciesOnly) {
  // Four of the five frequencies. 482000000 has no mapping, so its scan cell must stay empty under
  // both buttons, and 3000000000 is left out to show that an unselected row keeps its "No".
  SelectFrequencies({474000000u, 482000000u, 490000000u, 498000000u});
  // The scan commands work on the selected frequencies; a channel selected at the same time must
  // make no difference.
  SelectChannels({5});
  EXPECT_EQ(SelectedCount(Frequencies()), 4);

  Click(kIdRemoveFromScanList);
  EXPECT_EQ(Column(Frequencies(), kFrequencyColumnScan),
            (std::vector<std::string>{"No", "", "No", "No", "No"}));
  EXPECT_FALSE(model_->GetScanEPG(474000000u));
  EXPECT_TRUE(dialog_->Changed());
  EXPECT_EQ(SelectedCount(Frequencies()), 4);

  Click(kIdAddToScanList);
  EXPECT_EQ(Column(Frequencies(), kFrequencyColumnScan),
            (std::vector<std::string>{"Yes", "", "Yes", "Yes", "No"}));
  EXPECT_TRUE(model_->GetScanEPG(474000000u));
  EXPECT_FALSE(model_->GetScanEPG(482000000u));
  EXPECT_TRUE(model_->GetScanEPG(498000000u));
  EXPECT_FALSE(model_->GetScanEPG(3000000000u));
}

TEST_F(EditorDialogWinTest, MapChannelToSelectedFrequency) {
  for (const cases::MapChannelCase& c : cases::kMapChannelCases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have mapped a channel, so the model is put back before the dialog is
    // opened again.
    model_->Assign(cases::Database(), cases::Map());
    Open();
    SelectFrequencies(c.frequencies);
    SelectChannels(c.channels);
    const Rows frequenciesBefore = TableOf(Frequencies());
    const Rows favouritesBefore = TableOf(Favourites());

    // Created after the tables are read and just before the click, so the boxes it records come
    // from this command.
    MessageBoxAnswerer answerer({IDOK});
    Click(kIdMapChannel);
    if (c.message != nullptr) {
      ASSERT_EQ(answerer.Shown().size(), 1u);
      const ShownMessageBox& box = answerer.Shown().front();
      EXPECT_EQ(box.text, c.message);
      EXPECT_EQ(box.caption, "Error");
      EXPECT_TRUE(box.icon);
      EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
      EXPECT_FALSE(box.hasOwner);
      EXPECT_FALSE(box.othersEnabled) << "the dialog takes no command under a box";
      // A refused mapping must leave both the display and the model as they were, so the tables
      // are compared with their copies and the mappings are read from the model as well.
      EXPECT_EQ(TableOf(Frequencies()), frequenciesBefore);
      EXPECT_EQ(TableOf(Favourites()), favouritesBefore);
      EXPECT_EQ(Text(474000000u), "4");
      EXPECT_EQ(Text(482000000u), "");
      EXPECT_FALSE(dialog_->Changed());
    } else {
      EXPECT_TRUE(answerer.Shown().empty());
      EXPECT_EQ(CellText(Frequencies(), FrequencyRow(482000000u), 1), "Alpha");
      // Mapping a channel to 482000000, whose scan cell was empty, makes it "No": the frequency is
      // now mapped but not on the scan list.
      EXPECT_EQ(CellText(Frequencies(), FrequencyRow(482000000u), 2), "No");
      EXPECT_EQ(CellText(Favourites(), ChannelRow(5), 3), "482000000");
      EXPECT_EQ(Text(482000000u), "5");
      EXPECT_TRUE(dialog_->Changed());
    }
  }
}

TEST_F(EditorDialogWinTest, RemoveSelectedMappingsFindsRowsByTheirItemData) {
  // The displayed text does not matter: the row's item data names the frequency.
  std::wstring decoy = L"490000000";
  LVITEMW item{};
  item.iSubItem = 0;
  item.pszText = decoy.data();
  ::SendMessageW(Frequencies(), LVM_SETITEMTEXTW, static_cast<WPARAM>(FrequencyRow(474000000u)),
                 reinterpret_cast<LPARAM>(&item));
  SelectFrequencies({474000000u, 498000000u});
  Click(kIdRemoveMappings);
  EXPECT_EQ(TableOf(Frequencies()), cases::kRemovedMappingsRows);
  EXPECT_EQ(Text(474000000u), "");
  EXPECT_FALSE(model_->GetScanEPG(474000000u));
  // The decoy put the text 490000000 on the row of 474000000. A search by text would have removed
  // this mapping and left the other; its text "8" and the frequency of channel 8 show that it was
  // not touched.
  EXPECT_EQ(Text(490000000u), "8");
  EXPECT_EQ(Text(498000000u), "");
  EXPECT_EQ(CellText(Favourites(), ChannelRow(4), 3), "");
  EXPECT_EQ(CellText(Favourites(), ChannelRow(8), 3), "490000000");
  EXPECT_TRUE(dialog_->Changed());
}

TEST_F(EditorDialogWinTest, SynchronizeRefillsTheFrequencyListWithoutSelection) {
  SelectFrequencies({474000000u, 482000000u});
  Click(kIdSynchronize);
  EXPECT_EQ(TableOf(Frequencies()), cases::kSynchronizedRows);
  // The command fills the list again, so the two rows selected at the start must not come back as
  // a selection.
  EXPECT_EQ(SelectedCount(Frequencies()), 0);
  EXPECT_EQ(Column(Favourites(), kFavouriteColumnFrequency),
            cases::kSynchronizedFavouriteFrequencies);
  EXPECT_TRUE(dialog_->Changed());
}

TEST_F(EditorDialogWinTest, MapSelectedChannelsInDisplayedOrder) {
  // Removing two mappings first gives the command frequencies without a channel to work with.
  SelectFrequencies({474000000u, 490000000u});
  Click(kIdRemoveMappings);
  // The sort comes before the selection and settles the order in which the selected channels are
  // displayed. The order of the ids passed to SelectChannels has no effect, as a selection does
  // not record it.
  ClickHeader(Favourites(), kFavouriteColumnNumber);
  SelectChannels({5, 8, 4});
  SelectFrequencies({3000000000u});
  Click(kIdMapSelectedChannels);
  EXPECT_EQ(TableOf(Frequencies()), cases::kMappedSelectedRows);
  EXPECT_EQ(SelectedCount(Frequencies()), 0);
  EXPECT_EQ(TableOf(Favourites()), cases::kMappedSelectedFavouriteRows);
}

TEST_F(EditorDialogWinTest, EditingCommandsWithNothingSelectedStillCountAsChanges) {
  for (int32_t id : {kIdAddToScanList, kIdRemoveFromScanList, kIdRemoveMappings,
                     kIdMapSelectedChannels, kIdSynchronize}) {
    SCOPED_TRACE(id);
    // A fresh dialog for each command, since the changed flag set by the previous one would hide a
    // command that does not set it. The model carries over, but just the flag is checked here.
    Open();
    ASSERT_EQ(SelectedCount(Frequencies()) + SelectedCount(Favourites()), 0);
    ASSERT_FALSE(dialog_->Changed());
    Click(id);
    EXPECT_TRUE(dialog_->Changed());
  }
}

TEST_F(EditorDialogWinTest, LeavingWithoutSavingAsksOnlyAfterChanges) {
  const std::string original = "[Frequencies]\r\n474000 = 4\r\n";
  // The model was filled by Assign, not from this file. The file is here so that a save by mistake
  // would show as changed bytes.
  install_.WriteMapFile(original);
  for (const cases::LeaveCase& c : cases::kLeaveCases) {
    SCOPED_TRACE(c.name);
    Open();
    if (c.change) {
      Click(kIdAddToScanList);  // with nothing selected
    } else {
      // A refused mapping is no change.
      MessageBoxAnswerer refusal({IDOK});
      Click(kIdMapChannel);
      ASSERT_EQ(refusal.Shown().size(), 1u);
    }
    // 0 stands for a case that gives neither Yes nor No as its answer. After a refused mapping no
    // box may appear at all, which is checked below.
    MessageBoxAnswerer answerer({c.answer == cases::Answer::Yes  ? IDYES
                                 : c.answer == cases::Answer::No ? IDNO
                                                                 : 0});
    switch (c.leave) {
      case cases::Leave::CancelButton:
        Click(kIdCancel);
        break;
      case cases::Leave::EscapeKey:
        // Esc takes the dialog manager's route: IsDialogMessageW turns it into the command
        // IDCANCEL. The close box below arrives as WM_CLOSE instead, and HandleMessage treats both
        // as Cancel.
        PressKey(Frequencies(), VK_ESCAPE);
        break;
      case cases::Leave::CloseBox:
        ::SendMessageW(Dialog(), WM_SYSCOMMAND, SC_CLOSE, 0);
        break;
    }
    if (c.change) {
      ASSERT_EQ(answerer.Shown().size(), 1u);
      const ShownMessageBox& box = answerer.Shown().front();
      EXPECT_EQ(box.text, kMessageExitWithoutSaving);
      EXPECT_EQ(box.caption, "Warning");
      EXPECT_FALSE(box.icon);
      EXPECT_EQ(box.buttons, (std::vector<int>{IDYES, IDNO}));
      EXPECT_EQ(box.defaultButton, IDYES);
      EXPECT_FALSE(box.hasOwner);
      EXPECT_FALSE(box.othersEnabled) << "the dialog takes no command under a box";
    } else {
      EXPECT_TRUE(answerer.Shown().empty());
    }
    EXPECT_EQ(dialog_->Ended(), c.closed);
    // The window still exists after the end, because a modeless dialog is hidden by EndDialog and
    // destroyed with its object. That is why visibility is tested and not whether the window is
    // there.
    EXPECT_EQ(::IsWindowVisible(Dialog()) != FALSE, !c.closed);
    if (c.closed) {
      EXPECT_EQ(dialog_->Result(), IDCANCEL);
    }
    EXPECT_EQ(install_.ReadMapFile(), original);  // nothing is saved
  }
}

TEST_F(EditorDialogWinTest, EnterSavesAndClosesAlsoFromTheLists) {
  for (const cases::EnterCase& c : cases::kEnterCases) {
    SCOPED_TRACE(c.name);
    // With the file gone, finding it afterwards proves that this case saved it, and its absence
    // that Enter on the focused control did not.
    fs::remove(install_.MapFile());
    Open();
    PressKey(Control(c.focus), VK_RETURN);
    EXPECT_TRUE(dialog_->Ended());
    EXPECT_FALSE(::IsWindowVisible(Dialog()));
    // Enter on a button presses that button, so a case with the focus on Cancel ends with
    // IDCANCEL; there is no change, so no question is asked.
    EXPECT_EQ(dialog_->Result(), c.saves ? IDOK : IDCANCEL);
    if (c.saves) {
      EXPECT_EQ(install_.ReadMapFile(), cases::kSavedUnchanged);
    } else {
      EXPECT_FALSE(fs::exists(install_.MapFile()));
    }
  }
}

TEST_F(EditorDialogWinTest, FailedSaveReportsAndStaysOpenWithTheEdits) {
  SelectFrequencies({474000000u});
  Click(kIdRemoveMappings);
  // A folder with the name of the map file cannot be opened for writing, so the save fails
  // whatever rights the user has.
  fs::create_directories(install_.MapFile("folder.ini"));
  // The registry changes while the dialog is open: the test relies on the save looking up the map
  // file's name at that moment, both here and when the old name is put back below.
  install_.WriteRegistry("folder.ini");
  {
    // The inner block ends this answerer before the second save, which must succeed without a box;
    // one that appeared would reach unexpected_ and fail the test in TearDown.
    MessageBoxAnswerer answerer({IDOK});
    Click(kIdSave);
    ASSERT_EQ(answerer.Shown().size(), 1u);
    const ShownMessageBox& box = answerer.Shown().front();
    EXPECT_EQ(box.text, kMessageCannotWrite);
    EXPECT_EQ(box.caption, "Error");
    EXPECT_TRUE(box.icon);
    EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
    EXPECT_FALSE(box.hasOwner);
    EXPECT_FALSE(box.othersEnabled) << "the dialog takes no command under a box";
  }
  EXPECT_FALSE(dialog_->Ended());
  EXPECT_TRUE(::IsWindowVisible(Dialog()));
  EXPECT_TRUE(dialog_->Changed());
  // The removed mapping is still missing after the failed save, so the user can try again without
  // repeating the edit. The second save then writes it.
  EXPECT_EQ(CellText(Frequencies(), FrequencyRow(474000000u), 1), "");

  install_.WriteRegistry("frequencies.ini");
  Click(kIdSave);
  EXPECT_TRUE(dialog_->Ended());
  EXPECT_EQ(dialog_->Result(), IDOK);
  EXPECT_EQ(install_.ReadMapFile(), cases::kSavedAfterRemoving474);
}

// The program: start-up failure and a normal run, both ending with 1; the dialog runs modally
// in its own message loop and is closed with Cancel as soon as it is activated.
class EditorProgramWinTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const ShownMessageBox& box : unexpected_.Shown()) {
      ADD_FAILURE() << "unexpected: " << box.text;
    }
  }
  Installation install_;
  MessageBoxAnswerer unexpected_;
  // Stays -1 until a dialog has been seen, which keeps "never opened" apart from a list that
  // opened empty and counts 0.
  int frequencies_ = -1;
  int favourites_ = -1;
  // Runs while the modal loop is in charge, so it reads the row counts before asking for the end.
  // The command is posted, not sent: the dialog finishes its activation first and then handles
  // Cancel from its own message loop. Declared last, the watcher is destroyed before the members
  // its callback writes to.
  DialogWatcher closer_{kIdFrequencyList, [this](HWND dialog) {
                          frequencies_ = RowCount(::GetDlgItem(dialog, kIdFrequencyList));
                          favourites_ = RowCount(::GetDlgItem(dialog, kIdFavouriteList));
                          ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
                        }};
};

TEST_F(EditorProgramWinTest, StartUpFailureShowsTheMessageAndEndsWithOne) {
  struct Case {
    const char* name;
    const char* registryMapName;  // "" leaves "FrequencyMapFile" out
    const char* fileBytes;        // nullptr: no file
  } installs[] = {
      {"no file", "frequencies.ini", nullptr},
      {"empty frequency section", "frequencies.ini", "[Frequencies]\r\n\r\n[EPGScanList]\r\n"},
      {"only the scan list", "frequencies.ini", "[EPGScanList]\r\n474000 = \r\n"},
      {"no FrequencyMapFile setting", "", "[Frequencies]\r\n474000 = 9\r\n"},
  };
  // The cases share one installation, so the file of the previous case is removed first;
  // fs::remove accepts that there is none. In the last case a usable file lies in the usual place,
  // yet it must not be found without the setting that names it.
  for (const Case& c : installs) {
    SCOPED_TRACE(c.name);
    fs::remove(install_.MapFile());
    if (c.fileBytes != nullptr) install_.WriteMapFile(c.fileBytes);
    install_.WriteRegistry(c.registryMapName);
    // Made after the registry and the file are in place, and anew for each case, so no setting
    // carries over from the previous one.
    CQMMTSettings settings;
    MessageBoxAnswerer answerer({IDOK});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunChannelEditor(settings), 1);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(answerer.Shown().size(), 1u);
    const ShownMessageBox& box = answerer.Shown().front();
    EXPECT_EQ(box.text, "Cannot find channel frequency mapping file");
    EXPECT_EQ(box.caption, "Error");
    EXPECT_TRUE(box.icon);
    EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
    EXPECT_FALSE(box.hasOwner);
    EXPECT_FALSE(box.othersEnabled) << "the dialog takes no command under a box";
    EXPECT_EQ(frequencies_, -1) << "the dialog must not open";
    // The box gives a general message; the setting and the registry key to look at are named on
    // standard error.
    EXPECT_NE(errors.find("FrequencyMapFile"), std::string::npos) << errors;
    EXPECT_NE(errors.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh"), std::string::npos) << errors;
  }
}

TEST_F(EditorProgramWinTest, MissingChannelDatabaseIsReportedAndTheDialogStillOpens) {
  // Two frequencies, the second without a channel: it still counts as a row, so the list must show
  // 2. The "mt" folder has no channels.mdb, which leaves the favourite list at 0.
  install_.WriteMapFile("[Frequencies]\r\n474000 = 4\r\n482000 = \r\n");
  CQMMTSettings settings;
  ::testing::internal::CaptureStderr();
  // This run opens the dialog and is closed with Cancel, and its return value is 1 just as after a
  // failed start, so the value does not tell the two apart. The row counts do.
  EXPECT_EQ(RunChannelEditor(settings), 1);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("ExecutableDir"), std::string::npos) << errors;
  EXPECT_EQ(frequencies_, 2);
  EXPECT_EQ(favourites_, 0);
  // Cancel without a change asks nothing and writes nothing, so the file keeps its exact bytes.
  EXPECT_EQ(install_.ReadMapFile(), "[Frequencies]\r\n474000 = 4\r\n482000 = \r\n");
}

}  // namespace
