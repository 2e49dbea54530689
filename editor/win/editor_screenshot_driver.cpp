// Test tool for the editor's screenshot (editor_screenshot.sh): runs QuillChannelEditor.exe
// (argv[1]) on this desktop, waits until it is idle in its dialog, gives "Save Mappings and
// Exit" the focus and prints the dialog's geometry in screen pixels next to the template's
// dialog units (list rows cannot be selected from another process: the list view's messages
// carry pointers):
//   dialog <left> <top> <width> <height> client <x> <y> <width> <height> units <bx> <by>
//   control <id> <x> <y> <width> <height> du <x> <y> <cx> <cy> <text>
// (control positions relative to the client area), the rows of both lists
//   rows <frequencies> <favourites>
// then "ready". It waits for a line on
// standard input (the picture is taken meanwhile), closes the dialog as the close box would
// and waits for the program to end. Exit 0, or 2 with one line on stderr saying what failed.
#include <windows.h>
// windows.h first: commctrl.h uses its types.
#include <commctrl.h>

#include <cstdio>
#include <string>

#include "editor/dialog/dialog_template.h"
#include "editor/win/editor_resources.h"

using namespace qm::editor;

namespace {

INT_PTR CALLBACK ProbeProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

int Fail(const char* what) {
  std::fprintf(stderr, "editor_screenshot_driver: %s (error %lu)\n", what, ::GetLastError());
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: editor_screenshot_driver QuillChannelEditor.exe\n");
    return 2;
  }
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(argv[1], command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return Fail("cannot start the editor");
  }
  if (::WaitForInputIdle(process.hProcess, 60000) != 0) return Fail("the editor never got idle");
  const std::wstring caption(kDialogCaption, kDialogCaption + sizeof kDialogCaption - 1);
  HWND dialog = ::FindWindowW(L"#32770", caption.c_str());
  if (dialog == nullptr) return Fail("no editor dialog (did the map file load?)");

  ::SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(::GetDlgItem(dialog, kIdSave)),
                 TRUE);
  ::RedrawWindow(dialog, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);

  RECT frame{};
  RECT client{};
  ::GetWindowRect(dialog, &frame);
  ::GetClientRect(dialog, &client);
  POINT origin{0, 0};
  ::ClientToScreen(dialog, &origin);
  // MapDialogRect works on a dialog of this process only: a hidden copy of the editor's dialog,
  // made from the program's own resource, gives the same base units.
  HMODULE editor = ::LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  HWND probe = editor != nullptr ? ::CreateDialogParamW(editor, MAKEINTRESOURCEW(QM_IDD_EDITOR),
                                                        nullptr, &ProbeProc, 0)
                                 : nullptr;
  if (probe == nullptr) return Fail("cannot make the dialog from the editor's resource");
  RECT units{0, 0, 4, 8};
  ::MapDialogRect(probe, &units);
  ::DestroyWindow(probe);
  std::printf("dialog %ld %ld %ld %ld client %ld %ld %ld %ld units %ld %ld\n", frame.left,
              frame.top, frame.right - frame.left, frame.bottom - frame.top, origin.x, origin.y,
              client.right, client.bottom, units.right, units.bottom);
  HWND child = ::GetWindow(dialog, GW_CHILD);
  for (const DialogControl& control : kDialogControls) {
    if (child == nullptr) return Fail("fewer controls than the template");
    RECT r{};
    ::GetWindowRect(child, &r);
    ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    std::printf("control %d %ld %ld %ld %ld du %d %d %d %d %s\n", control.id, r.left, r.top,
                r.right - r.left, r.bottom - r.top, control.x, control.y, control.cx, control.cy,
                control.text);
    child = ::GetWindow(child, GW_HWNDNEXT);
  }
  // Row counts need no pointers, so they can be asked across processes.
  std::printf(
      "rows %ld %ld\n",
      static_cast<long>(::SendDlgItemMessageW(dialog, kIdFrequencyList, LVM_GETITEMCOUNT, 0, 0)),
      static_cast<long>(::SendDlgItemMessageW(dialog, kIdFavouriteList, LVM_GETITEMCOUNT, 0, 0)));
  std::printf("ready\n");
  std::fflush(stdout);

  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) { /* the script went away: close anyway */
  }
  ::PostMessageW(dialog, WM_CLOSE, 0, 0);
  if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 2);
    return Fail("the editor did not end after WM_CLOSE");
  }
  DWORD exitCode = 0;
  ::GetExitCodeProcess(process.hProcess, &exitCode);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  if (exitCode != 1) return Fail("the editor did not end with 1");
  return 0;
}
