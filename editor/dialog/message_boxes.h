// The editor's message boxes: their texts, and boxes without an owner window. A box with no
// caption of its own carries "Error", the caption Windows gives such a box.
// The boxes are application-modal: while one is open the dialog takes no commands.
// GUI thread only.
#pragma once

namespace qm::editor {

inline constexpr char kMessageCannotFindMapFile[] = "Cannot find channel frequency mapping file";
inline constexpr char kMessageCannotWrite[] =
    "Unable to open output channel configuration file for writing";
inline constexpr char kMessageExitWithoutSaving[] =
    "Frequency mappings were changed. Are you sure that you want to exit without saving them "
    "first?";
inline constexpr char kMessageSelectOneEach[] =
    "For this operation you have to have exactly one frequency and one channel selected";
inline constexpr char kMessageFrequencyMapped[] =
    "Selected frequency is already mapped to another channel. Remove the mapping first.";
inline constexpr char kMessageChannelMapped[] =
    "Selected channel is already mapped to another frequency. Remove the mapping first.";

inline constexpr char kDefaultMessageCaption[] = "Error";
inline constexpr char kWarningCaption[] = "Warning";

// Error icon, OK button, the default caption.
void ShowErrorMessage(const char* text);

// No icon, Yes and No buttons (Yes the default); true when Yes was chosen.
bool AskYesNo(const char* text, const char* caption);

}  // namespace qm::editor
