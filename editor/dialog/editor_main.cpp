// QuillChannelEditor: maps MyTheatre's favourite channels to the frequencies of the frequency
// map file and chooses the frequencies scanned for the programme guide. Reads the registry file
// named by QUILLMARSH_REGISTRY. Exits with 1 whatever happened.
#include <QApplication>

#include "common/mt_settings.h"
#include "editor/dialog/editor_program.h"

namespace {

// The process-wide settings, read when the program starts.
CQMMTSettings gSettings;

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  return RunChannelEditor(gSettings);
}
