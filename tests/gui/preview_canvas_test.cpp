// The preview canvas's geometry and the wheel's units, without a display.
#include "numbra/gui/preview_canvas.h"

#include <gtest/gtest.h>

#include "numbra/gui/app.h"

namespace {

using namespace numbra::gui;

TEST(PreviewScale, FitModesNeverEnlargeAndPercentagesAreTheirFactor) {
  struct Case {
    const char* zoom;
    int w, h, cw, ch;
    double scale;
  } cases[] = {
      {"适应宽度", 1080, 1920, 600, 800, 576.0 / 1080},
      {"适应宽度", 1080, 1920, 2000, 800, 1.0},
      {"适应宽度", 1080, 1920, 40, 800, 76.0 / 1080},  // the canvas counts as 100 wide at least
      {"适应窗口", 1080, 1920, 600, 984, 0.5},  // the whole page and 12 px round it
      {"适应窗口", 1080, 1920, 2000, 1944, 1.0},
      {"适应窗口", 200, 100, 2000, 2000, 1.0},
      {"50%", 1080, 1920, 600, 800, 0.5},
      {"200%", 1080, 1920, 600, 800, 2.0},
      {"300%", 1080, 1920, 600, 800, 1.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(preview_scale(c.zoom, c.w, c.h, c.cw, c.ch), c.scale) << c.zoom << " " << c.cw;
  EXPECT_EQ(scaled_size(0.9995, 1080, 1920), (std::pair{1080, 1920})) << "within 0.001 of 1: shown as it is";
  EXPECT_EQ(scaled_size(576.0 / 1080, 1080, 1920), (std::pair{576, 1024}));
  EXPECT_EQ(scaled_size(0.0001, 1080, 1920), (std::pair{1, 1}));
}

TEST(PreviewPlacement, SmallPagesAreCentredLargeOnesStartTwelveIn) {
  // Narrower and shorter than the canvas: centred; the scroll region is the canvas.
  EXPECT_EQ(place_image(400, 300, 600, 800), (Placement{100, 250, 600, 800}));
  // Wider and taller: 12 px in, and the region reaches 12 px past the far edges.
  EXPECT_EQ(place_image(1080, 1920, 600, 800), (Placement{12, 12, 1104, 1944}));
  // Almost as wide: the centre would be closer than 12 px to the edge.
  EXPECT_EQ(place_image(590, 300, 600, 800), (Placement{12, 250, 614, 800}));
}

TEST(PreviewBands, OneBandFromAMultipleOfItsLengthHoldsTheRowsAsked) {
  const std::pair<int, int> cases[] = {{0, 300}, {10, 300}, {299, 600}, {1000, 1900}, {4095, 4096}, {12345, 15000},
                                       {70000, 71234}, {5, 5}};
  for (const auto& [first, end] : cases) {
    const auto [start, rows] = one_band_hint(first, end);
    ASSERT_GT(rows, 0);
    EXPECT_EQ(start % rows, 0) << first << " " << end;
    EXPECT_LE(start, first) << first << " " << end;
    EXPECT_GE(start + rows, end) << first << " " << end;
    EXPECT_LE(rows, 4 * std::max(end - first, 1)) << "not much more than asked: " << first << " " << end;
  }
}

TEST(PreviewScroll, ANoteWellInsideTheViewStaysElseItsTopComesTo35Percent) {
  // View 500 high at the top: margin max(24, 60) = 60.
  EXPECT_FALSE(scroll_fraction_for(100, 120, 0, 500, 2000));
  EXPECT_FALSE(scroll_fraction_for(60, 440, 0, 500, 2000));
  ASSERT_TRUE(scroll_fraction_for(50, 70, 0, 500, 2000));
  EXPECT_DOUBLE_EQ(*scroll_fraction_for(1000, 1020, 0, 500, 2000), (1000 - 175) / 2000.0);
  // Near the end the top stops where the view's bottom meets the region's.
  EXPECT_DOUBLE_EQ(*scroll_fraction_for(1950, 1970, 0, 500, 2000), 1500 / 2000.0);
  // A small view still keeps 24 px of margin.
  EXPECT_TRUE(scroll_fraction_for(10, 20, 0, 100, 2000));
  EXPECT_FALSE(scroll_fraction_for(100, 120, 0, 500, 0)) << "no scroll region";
}

TEST(WheelUnits, NotchesFineStepsAndButtons) {
  struct Case {
    int button, delta, units;
  } cases[] = {{4, 0, -1}, {5, 0, 1}, {0, 0, 0},    {0, 120, -1}, {0, 240, -2},
               {0, 180, -1}, {0, -120, 1}, {0, -240, 2}, {0, 30, -1}, {0, -30, 1}};
  for (const Case& c : cases) EXPECT_EQ(NumbraApp::wheel_units(c.button, c.delta), c.units) << c.button << " " << c.delta;
}

}  // namespace
