#include "editor/dialog/dialog_units.h"

#include <limits>

namespace qm::editor {

int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  const int64_t product = static_cast<int64_t>(a) * b;
  const bool negative = (product < 0) != (c < 0);
  const int64_t magnitude = (product < 0 ? -product : product);
  const int64_t divisor = c < 0 ? -static_cast<int64_t>(c) : c;
  const int64_t quotient = (magnitude + divisor / 2) / divisor;
  if (quotient > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(negative ? -quotient : quotient);
}

DialogBaseUnits BaseUnitsFromMetrics(int32_t sampleWidth, int32_t characterHeight) {
  return {(sampleWidth / 26 + 1) / 2, characterHeight};
}

int32_t HorizontalUnitsToPixels(int32_t units, const DialogBaseUnits& base) {
  return MulDiv(units, base.x, 4);
}

int32_t VerticalUnitsToPixels(int32_t units, const DialogBaseUnits& base) {
  return MulDiv(units, base.y, 8);
}

PixelRect DialogRectToPixels(int32_t x, int32_t y, int32_t cx, int32_t cy,
                             const DialogBaseUnits& base) {
  return {HorizontalUnitsToPixels(x, base), VerticalUnitsToPixels(y, base),
          HorizontalUnitsToPixels(cx, base), VerticalUnitsToPixels(cy, base)};
}

int32_t PointsToPixels(int32_t points, int32_t dotsPerInch) {
  return MulDiv(points, dotsPerInch, 72);
}

}  // namespace qm::editor
