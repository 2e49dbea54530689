// Dialog units to pixels, the way the Windows dialog manager converts a template: from the
// dialog font's average character width (the width of "A".."Z" "a".."z" over 26, plus 1, halved,
// in integer arithmetic) and its character height (ascent + descent). One horizontal unit is a
// quarter of the average width, one vertical unit an eighth of the height; each of x, y, width
// and height is converted on its own with MulDiv rounding. No Qt here; dialog_font.h measures.
#pragma once

#include <cstdint>

namespace qm::editor {

// The 52 letters whose total width gives the average character width.
inline constexpr char kAverageWidthSample[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

struct DialogBaseUnits {
  int32_t x = 0;  // average character width, pixels
  int32_t y = 0;  // character height, pixels
};

struct PixelRect {
  int32_t x, y, width, height;
  bool operator==(const PixelRect&) const = default;
};

// a * b / c rounded half away from zero in 64-bit arithmetic; -1 when c is 0 or the result
// does not fit in 32 bits (Windows MulDiv).
int32_t MulDiv(int32_t a, int32_t b, int32_t c);

// Base units from the pixel width of kAverageWidthSample and the character height.
DialogBaseUnits BaseUnitsFromMetrics(int32_t sampleWidth, int32_t characterHeight);

int32_t HorizontalUnitsToPixels(int32_t units, const DialogBaseUnits& base);
int32_t VerticalUnitsToPixels(int32_t units, const DialogBaseUnits& base);
PixelRect DialogRectToPixels(int32_t x, int32_t y, int32_t cx, int32_t cy,
                             const DialogBaseUnits& base);

// The pixel height of a font of the given points at a screen resolution (dots per inch).
int32_t PointsToPixels(int32_t points, int32_t dotsPerInch);

}  // namespace qm::editor
