// The preview canvas's geometry and the wheel's units, without a display.
#include "numbra/gui/preview_canvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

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
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(preview_scale(numbra::shell::zoom_of(c.zoom), c.w, c.h, c.cw, c.ch), c.scale) << c.zoom << " " << c.cw;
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

// The worker paints and scales only the rows in view: the tile it lands holds them, equal
// to the same rows of the whole page scaled, for the page's top, middle and foot.
TEST(PreviewBands, TheRowsInViewScaledAloneEqualTheWholePageScaled) {
  using namespace numbra;
  auto recorded = std::make_shared<imaging::StripImage>(300, 2000, imaging::Rgb{255, 255, 255});
  imaging::StripImage& page = *recorded;
  for (int y = 0; y < 2000; y += 23) page.line({{0, double(y)}, {299, double(y + 7)}}, imaging::Rgb{0, 0, 0}, 2);
  const auto [sw, sh] = scaled_size(0.62, 300, 2000);
  const imaging::Canvas reference = page.paint_rows(0, 2000).window.resized(sw, sh);
  for (const auto& [y0, y1] : {std::pair{0, 400}, std::pair{555, 901}, std::pair{sh - 300, sh}}) {
    const auto [first, end] = shell::band_rows_for(y0, y1, sw, sh, 300, 2000);
    // One band, and bands side by side on threads of their own.
    std::vector<shell::ScaledBand> bands;
    bands.push_back(shell::scale_band(page.paint_rows(first, end - first), sw, sh, 2000));
    bands.push_back(shell::paint_scaled_rows(recorded, 0, y0, y1, sw, sh, 3));
    for (const shell::ScaledBand& band : bands) {
      ASSERT_LE(band.valid.first, y0);
      ASSERT_GE(band.valid.second, y1);
      for (int y = y0; y < y1; ++y)
        ASSERT_TRUE(std::equal(band.tile.pixels() + std::size_t(y - band.top) * sw,
                               band.tile.pixels() + std::size_t(y - band.top + 1) * sw,
                               reference.pixels() + std::size_t(y) * sw))
            << "shown row " << y;
    }
  }
}

// After an edit the view repaints only the strips whose page rows changed, the rows its
// filters read past the strip's edge included, and the result is the new page scaled.
TEST(PreviewBands, AnEditRepaintsOnlyTheStripsItReaches) {
  using namespace numbra;
  auto page = [](double dot_y) {
    auto p = std::make_shared<imaging::StripImage>(300, 2000, imaging::Rgb{255, 255, 255});
    for (int y = 0; y < 2000; y += 23) p->line({{0, double(y)}, {299, double(y + 7)}}, imaging::Rgb{0, 0, 0}, 2);
    if (dot_y >= 0) p->ellipse({100, dot_y, 104, dot_y + 4}, imaging::Rgb{200, 0, 0});
    return std::shared_ptr<const imaging::StripImage>(std::move(p));
  };
  const auto [sw, sh] = scaled_size(0.62, 300, 2000);
  // Shown row 192 starts a strip; a dot just below its page row is in that strip's own rows
  // and within the reach of the filters of the strip above.
  const double boundary = 3 * shell::VIEW_STRIP_ROWS / (double(sh) / 2000);
  struct Case {
    const char* what;
    double dot_y;
    int y0, y1, painted;
  } cases[] = {
      {"nothing changed", -1, 0, 500, 0},
      {"a dot in one strip", 60, 0, 500, 1},
      {"a dot by a strip's edge", boundary + 1, 0, 500, 2},
      {"a dot below the view", 1900, 0, 500, 0},
      {"the view moved by a strip", -1, shell::VIEW_STRIP_ROWS, 500 + shell::VIEW_STRIP_ROWS, 1},
  };
  for (const Case& c : cases) {
    shell::ScaledView last;
    (void)shell::paint_scaled_rows(page(-1), 0, 0, 500, sw, sh, 2, &last);
    const auto edited = page(c.dot_y);
    int painted = -1;
    const shell::ScaledBand band = shell::paint_scaled_rows(edited, 0, c.y0, c.y1, sw, sh, 2, &last, &painted);
    EXPECT_EQ(painted, c.painted) << c.what;
    const imaging::Canvas reference = edited->paint_rows(0, 2000).window.resized(sw, sh);
    for (int y = band.valid.first; y < band.valid.second; ++y)
      ASSERT_TRUE(std::equal(band.tile.pixels() + std::size_t(y - band.top) * sw,
                             band.tile.pixels() + std::size_t(y - band.top + 1) * sw,
                             reference.pixels() + std::size_t(y) * sw))
          << c.what << ": shown row " << y;
  }
  // Another size or page paints every strip.
  shell::ScaledView last;
  (void)shell::paint_scaled_rows(page(-1), 0, 0, 500, sw, sh, 2, &last);
  int painted = -1;
  (void)shell::paint_scaled_rows(page(-1), 1, 0, 500, sw, sh, 2, &last, &painted);
  EXPECT_EQ(painted, 8) << "another page";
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
