// The dialog's font: the installed family nearest to "MS Shell Dlg" (Microsoft Sans Serif on
// Windows, Tahoma with "MS Shell Dlg 2"), 8 points at the screen's resolution, and its dialog
// base units measured as the Windows dialog manager measures them.
// GUI thread only (QFontMetrics).
#pragma once

#include <QFont>
#include <QStringList>

#include "editor/dialog/dialog_units.h"

namespace qm::editor {

// Families in order of preference: the Windows faces, then fonts with their metrics or their
// design (Liberation Sans and Arimo have Arial's widths; DejaVu Sans is Verdana's relative).
inline const QStringList kDialogFontFamilies = {
    "MS Shell Dlg",    "MS Shell Dlg 2", "Microsoft Sans Serif", "Tahoma", "Arial",
    "Liberation Sans", "Arimo",          "DejaVu Sans",
};

// The first of kDialogFontFamilies that is installed; empty when none is.
QString NearestDialogFontFamily(const QStringList& installedFamilies);

// The dialog font for a screen of dotsPerInch: nearest family (else the application's general
// font family), pixel size 8 pt converted with MulDiv as Windows does.
QFont DialogFont(int dotsPerInch);

DialogBaseUnits MeasureBaseUnits(const QFont& font);

}  // namespace qm::editor
