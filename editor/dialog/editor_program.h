// QuillChannelEditor's program flow: load the model, show "Cannot find channel frequency mapping
// file" when the frequency map file cannot be read, otherwise run the dialog modally until it
// closes. Always returns 1, the program's exit code whatever happened.
// A frequency map file or channel database that cannot be read is a set-up mistake: one line
// on standard error and in the log names the file and the registry values to fix.
// GUI thread only; needs a QApplication. The settings object is not owned.
#pragma once

#include "common/mt_settings.h"

int RunChannelEditor(CQMMTSettings& settings);
