#include "editor/dialog/dialog_units.h"

#include <gtest/gtest.h>

#include <QFontDatabase>

#include "editor/dialog/dialog_font.h"

namespace {

using namespace qm::editor;

TEST(DialogUnitsTest, MulDivRoundsHalfAwayFromZero) {
  struct Case {
    int32_t a, b, c, expected;
  } cases[] = {
      {513, 6, 4, 770}, {358, 13, 8, 582}, {7, 6, 4, 11},          {1, 6, 4, 2},
      {-1, 6, 4, -2},   {8, 96, 72, 11},   {8, 120, 72, 13},       {5, 1, 2, 3},
      {-5, 1, 2, -3},   {3, 1, 0, -1},     {2000000000, 3, 2, -1},  // the result does not fit: -1,
                                                                    // as Windows gives
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "*" + std::to_string(c.b) + "/" + std::to_string(c.c));
    EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected);
  }
}

TEST(DialogUnitsTest, BaseUnitsAsTheDialogManagerComputesThem) {
  struct Case {
    int32_t sampleWidth, height;
    DialogBaseUnits expected;
  } cases[] = {
      // 52 letters of 6.5 pixels on average: (338 / 26 + 1) / 2 = 7.
      {338, 13, {7, 13}},
      // (300 / 26 + 1) / 2 = 6: the integer division drops the fraction first.
      {300, 13, {6, 13}},
      {311, 14, {6, 14}},
      {0, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    const DialogBaseUnits base = BaseUnitsFromMetrics(c.sampleWidth, c.height);
    EXPECT_EQ(base.x, c.expected.x) << c.sampleWidth;
    EXPECT_EQ(base.y, c.expected.y) << c.height;
  }
}

TEST(DialogUnitsTest, EachCoordinateIsConvertedOnItsOwn) {
  const DialogBaseUnits base{6, 13};
  // The "Save Mappings and Exit" button: 202, 331, 86, 20.
  EXPECT_EQ(DialogRectToPixels(202, 331, 86, 20, base), (PixelRect{303, 538, 129, 33}));
  // The frequency list: 17, 20, 181, 232.
  EXPECT_EQ(DialogRectToPixels(17, 20, 181, 232, base), (PixelRect{26, 33, 272, 377}));
  EXPECT_EQ(PointsToPixels(8, 96), 11);
  EXPECT_EQ(PointsToPixels(8, 144), 16);
}

TEST(DialogFontTest, NearestFamilyFollowsThePreferenceOrder) {
  struct Case {
    QStringList installed;
    QString expected;
  } cases[] = {
      {{"DejaVu Sans", "Liberation Sans", "Tahoma"}, "Tahoma"},
      {{"DejaVu Sans", "liberation sans"}, "Liberation Sans"},
      {{"DejaVu Sans", "DejaVu Serif"}, "DejaVu Sans"},
      {{"MS Shell Dlg"}, "MS Shell Dlg"},
      {{"Noto Serif"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NearestDialogFontFamily(c.installed), c.expected)
        << c.installed.join(",").toStdString();
  }
}

TEST(DialogFontTest, DialogFontIsARealInstalledFontOfEightPoints) {
  const QString family = NearestDialogFontFamily(QFontDatabase::families());
  ASSERT_FALSE(family.isEmpty())
      << "no font near MS Shell Dlg is installed: run scripts/install-deps (fonts-liberation2)";
  const QFont font = DialogFont(96);
  EXPECT_EQ(font.family(), family);
  EXPECT_EQ(font.pixelSize(), 11);
  const DialogBaseUnits base = MeasureBaseUnits(font);
  // An 8-point sans serif of the Windows kind: 5 to 7 pixels wide, 12 to 14 high on average.
  EXPECT_GE(base.x, 5);
  EXPECT_LE(base.x, 7);
  EXPECT_GE(base.y, 12);
  EXPECT_LE(base.y, 14);
}

}  // namespace
