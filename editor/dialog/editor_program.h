// QuillChannelEditor's program flow: load the model, show "Cannot find channel frequency mapping
// file" when the frequency map file cannot be read, otherwise run the dialog modally until it
// closes. Always returns 1, the program's exit code whatever happened.
// A frequency map file or channel database that cannot be read is a set-up mistake: one line
// on standard error and in the log names the file and the registry values to fix.
// GUI thread only; on Linux it needs a QApplication, on Windows the common controls initialised.
// The settings object is not owned.
#pragma once

#include "common/mt_settings.h"
#include "editor/model/editor_model.h"

int RunChannelEditor(CQMMTSettings& settings);

// Runs the dialog over the model modally, without an owner window, until it closes. Each
// realisation (Qt, Win32) defines it beside its dialog.
void RunEditorDialog(CQMEDEditorModel& model);
