/* The "Quill Channel Mappings Editor" dialog template as plain preprocessor definitions, so that
   both realisations read the same table: dialog_template.h makes the C++ table of it (the Qt
   dialog lays itself out from that), and the Windows resource script expands it into its
   DIALOGEX statement (windres runs the C preprocessor, which is all this file needs). Keep it
   free of anything but #define: the resource compiler reads it too.

   QM_DIALOG_CONTROLS(CONTROL) calls CONTROL(id, kind, text, x, y, cx, cy, multiLine) once per
   control in template order, which is also the tab order (the group boxes take no focus):
     id        the Windows control id; -1 for the static group boxes
     kind      DefaultPushButton, PushButton, ListView or GroupBox
     x .. cy   the rectangle in dialog units
     multiLine 1 when a button's text wraps onto several lines, else 0 */
#ifndef QM_EDITOR_DIALOG_TEMPLATE_TABLE_H
#define QM_EDITOR_DIALOG_TEMPLATE_TABLE_H

#define QM_DIALOG_CAPTION "Quill Channel Mappings Editor"
#define QM_DIALOG_FONT_FACE "MS Shell Dlg"
#define QM_DIALOG_FONT_POINTS 8
#define QM_DIALOG_WIDTH 513
#define QM_DIALOG_HEIGHT 358

#define QM_ID_SAVE 1   /* IDOK */
#define QM_ID_CANCEL 2 /* IDCANCEL */
#define QM_ID_FREQUENCY_LIST 1000
#define QM_ID_FAVOURITE_LIST 1001
#define QM_ID_ADD_TO_SCAN_LIST 1002
#define QM_ID_REMOVE_FROM_SCAN_LIST 1003
#define QM_ID_MAP_CHANNEL 1005
#define QM_ID_REMOVE_MAPPINGS 1006
#define QM_ID_SYNCHRONIZE 1007
#define QM_ID_MAP_SELECTED_CHANNELS 1008
#define QM_ID_STATIC (-1)

/* clang-format off */
#define QM_DIALOG_CONTROLS(CONTROL) \
  CONTROL(QM_ID_SAVE, DefaultPushButton, "Save Mappings and Exit", 202, 331, 86, 20, 1) \
  CONTROL(QM_ID_CANCEL, PushButton, "Cancel", 302, 331, 86, 20, 0) \
  CONTROL(QM_ID_FREQUENCY_LIST, ListView, "", 17, 20, 181, 232, 0) \
  CONTROL(QM_ID_STATIC, GroupBox, "Frequency mappings", 7, 7, 197, 255, 0) \
  CONTROL(QM_ID_STATIC, GroupBox, "Favorite channels", 209, 7, 297, 255, 0) \
  CONTROL(QM_ID_FAVOURITE_LIST, ListView, "", 214, 22, 285, 230, 0) \
  CONTROL(QM_ID_MAP_CHANNEL, PushButton, "Map channel to selected frequency", 253, 295, 87, 25, 1) \
  CONTROL(QM_ID_REMOVE_MAPPINGS, PushButton, "Remove Selected Mappings", 145, 295, 87, 25, 1) \
  CONTROL(QM_ID_SYNCHRONIZE, PushButton, "Synchronize!", 251, 270, 87, 19, 1) \
  CONTROL(QM_ID_MAP_SELECTED_CHANNELS, PushButton, "Map Selected Channels", 361, 295, 87, 25, 1) \
  CONTROL(QM_ID_ADD_TO_SCAN_LIST, PushButton, "Add to EPG scan list", 23, 273, 87, 25, 1) \
  CONTROL(QM_ID_REMOVE_FROM_SCAN_LIST, PushButton, "Remove from EPG scan list", 23, 305, 87, 25, 1)
/* clang-format on */

#endif
