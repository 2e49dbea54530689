#include "editor/dialog/dialog_font.h"

#include <QFontDatabase>
#include <QFontMetrics>

#include "editor/dialog/dialog_template.h"

namespace qm::editor {

QString NearestDialogFontFamily(const QStringList& installedFamilies) {
  for (const QString& family : kDialogFontFamilies) {
    if (installedFamilies.contains(family, Qt::CaseInsensitive)) return family;
  }
  return {};
}

QFont DialogFont(int dotsPerInch) {
  QString family = NearestDialogFontFamily(QFontDatabase::families());
  if (family.isEmpty()) family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  QFont font(family);
  font.setPixelSize(PointsToPixels(kDialogFontPoints, dotsPerInch));
  font.setStyleStrategy(QFont::PreferDefault);
  return font;
}

DialogBaseUnits MeasureBaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  return BaseUnitsFromMetrics(metrics.horizontalAdvance(QString::fromLatin1(kAverageWidthSample)),
                              metrics.height());
}

}  // namespace qm::editor
