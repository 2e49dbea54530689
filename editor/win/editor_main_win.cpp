// QuillChannelEditor.exe: maps MyTheatre's favourite channels to the frequencies of the
// frequency map file and chooses the frequencies scanned for the programme guide. Reads its
// settings from HKEY_LOCAL_MACHINE\SOFTWARE\Quillmarsh. Exits with 1 whatever happened.
#include <windows.h>
// windows.h first: commctrl.h uses its types.
#include <commctrl.h>

#include "common/mt_settings.h"
#include "editor/dialog/editor_program.h"

namespace {

// The process-wide settings, read when the program starts.
CQMMTSettings gSettings;

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  return RunChannelEditor(gSettings);
}
