// The layout of the "Quill Channel Mappings Editor" dialog in dialog units, as its Windows
// resource lays it out: font "MS Shell Dlg" 8 pt, client area 513 x 358, centred, with caption,
// system menu and modal frame. Controls in template order, which is also the tab order (the
// group boxes take no focus). Pixel positions come from dialog_units.h.
// The rows come from dialog_template_table.h, which the Windows resource script expands too.
#pragma once

#include <cstdint>

#include "editor/dialog/dialog_template_table.h"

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
inline constexpr int32_t kIdSave = QM_ID_SAVE;
inline constexpr int32_t kIdCancel = QM_ID_CANCEL;
inline constexpr int32_t kIdFrequencyList = QM_ID_FREQUENCY_LIST;
inline constexpr int32_t kIdFavouriteList = QM_ID_FAVOURITE_LIST;
inline constexpr int32_t kIdAddToScanList = QM_ID_ADD_TO_SCAN_LIST;
inline constexpr int32_t kIdRemoveFromScanList = QM_ID_REMOVE_FROM_SCAN_LIST;
inline constexpr int32_t kIdMapChannel = QM_ID_MAP_CHANNEL;
inline constexpr int32_t kIdRemoveMappings = QM_ID_REMOVE_MAPPINGS;
inline constexpr int32_t kIdSynchronize = QM_ID_SYNCHRONIZE;
inline constexpr int32_t kIdMapSelectedChannels = QM_ID_MAP_SELECTED_CHANNELS;
inline constexpr int32_t kIdStatic = QM_ID_STATIC;

inline constexpr char kDialogCaption[] = QM_DIALOG_CAPTION;
inline constexpr char kDialogFontFace[] = QM_DIALOG_FONT_FACE;
inline constexpr int32_t kDialogFontPoints = QM_DIALOG_FONT_POINTS;
inline constexpr int32_t kDialogWidth = QM_DIALOG_WIDTH;
inline constexpr int32_t kDialogHeight = QM_DIALOG_HEIGHT;

inline constexpr DialogControl kDialogControls[] = {
#define QM_DIALOG_CONTROL_ROW(id, kind, text, x, y, cx, cy, multiLine) \
  {id, ControlKind::kind, text, x, y, cx, cy, (multiLine) != 0},
    QM_DIALOG_CONTROLS(QM_DIALOG_CONTROL_ROW)
#undef QM_DIALOG_CONTROL_ROW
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
