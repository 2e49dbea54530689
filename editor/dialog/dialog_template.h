// The layout of the "Quill Channel Mappings Editor" dialog in dialog units, as its Windows
// resource lays it out: font "MS Shell Dlg" 8 pt, client area 513 x 358, centred, with caption,
// system menu and modal frame. Controls in template order, which is also the tab order (the
// group boxes take no focus). Pixel positions come from dialog_units.h.
#pragma once

#include <cstdint>

namespace qm::editor {

enum class ControlKind { DefaultPushButton, PushButton, ListView, GroupBox };

struct DialogControl {
  int32_t id;  // the Windows control id; -1 for the static group boxes
  ControlKind kind;
  const char* text;
  int32_t x, y, cx, cy;  // dialog units
  bool multiLine;        // button text wraps onto several lines
};

// Control ids.
inline constexpr int32_t kIdSave = 1;    // IDOK
inline constexpr int32_t kIdCancel = 2;  // IDCANCEL
inline constexpr int32_t kIdFrequencyList = 1000;
inline constexpr int32_t kIdFavouriteList = 1001;
inline constexpr int32_t kIdAddToScanList = 1002;
inline constexpr int32_t kIdRemoveFromScanList = 1003;
inline constexpr int32_t kIdMapChannel = 1005;
inline constexpr int32_t kIdRemoveMappings = 1006;
inline constexpr int32_t kIdSynchronize = 1007;
inline constexpr int32_t kIdMapSelectedChannels = 1008;
inline constexpr int32_t kIdStatic = -1;

inline constexpr char kDialogCaption[] = "Quill Channel Mappings Editor";
inline constexpr char kDialogFontFace[] = "MS Shell Dlg";
inline constexpr int32_t kDialogFontPoints = 8;
inline constexpr int32_t kDialogWidth = 513;
inline constexpr int32_t kDialogHeight = 358;

inline constexpr DialogControl kDialogControls[] = {
    {kIdSave, ControlKind::DefaultPushButton, "Save Mappings and Exit", 202, 331, 86, 20, true},
    {kIdCancel, ControlKind::PushButton, "Cancel", 302, 331, 86, 20, false},
    {kIdFrequencyList, ControlKind::ListView, "", 17, 20, 181, 232, false},
    {kIdStatic, ControlKind::GroupBox, "Frequency mappings", 7, 7, 197, 255, false},
    {kIdStatic, ControlKind::GroupBox, "Favorite channels", 209, 7, 297, 255, false},
    {kIdFavouriteList, ControlKind::ListView, "", 214, 22, 285, 230, false},
    {kIdMapChannel, ControlKind::PushButton, "Map channel to selected frequency", 253, 295, 87, 25,
     true},
    {kIdRemoveMappings, ControlKind::PushButton, "Remove Selected Mappings", 145, 295, 87, 25,
     true},
    {kIdSynchronize, ControlKind::PushButton, "Synchronize!", 251, 270, 87, 19, true},
    {kIdMapSelectedChannels, ControlKind::PushButton, "Map Selected Channels", 361, 295, 87, 25,
     true},
    {kIdAddToScanList, ControlKind::PushButton, "Add to EPG scan list", 23, 273, 87, 25, true},
    {kIdRemoveFromScanList, ControlKind::PushButton, "Remove from EPG scan list", 23, 305, 87, 25,
     true},
};

// Column headers. The frequency list's columns take a third of its client width each; the
// favourite list's are 100 pixels wide, left-aligned.
inline constexpr const char* kFrequencyColumns[] = {"Frequency", "Channel name", "Scan EPG"};
inline constexpr const char* kFavouriteColumns[] = {"Channel name", "Favorite", "Channel number",
                                                    "Frequency"};
inline constexpr int32_t kFavouriteColumnWidth = 100;

// Favourite list columns by index (the sort column is one of them).
inline constexpr int kFavouriteColumnName = 0;
inline constexpr int kFavouriteColumnFavorite = 1;
inline constexpr int kFavouriteColumnNumber = 2;
inline constexpr int kFavouriteColumnFrequency = 3;
// Frequency list columns.
inline constexpr int kFrequencyColumnFrequency = 0;
inline constexpr int kFrequencyColumnName = 1;
inline constexpr int kFrequencyColumnScan = 2;

}  // namespace qm::editor
