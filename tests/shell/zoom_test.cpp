/*
 * Tests how zoom labels are parsed into a Zoom, stepped by buttons and the wheel, and turned back
 * into labels, along with the page counter text and the fit-scale rule. Percent labels lie on the
 * ladder 50, 75, 100, 125, 150, 200 and clamp at both ends. Fit modes and unknown labels step as
 * if they were 100%.
 */
#include <gtest/gtest.h>

#include "numbra/shell/zoom.h"

using namespace numbra::shell;

// From either fit mode, zoom in goes to 100% but wheel up goes to 125%. From every other label,
// the wheel matches the buttons.
TEST(zoom, steps_from_every_label) {
  struct Case {
    const char* from;
    const char* in;
    const char* out;
    const char* wheel_up;
    const char* wheel_down;
  } cases[] = {
      {"适应宽度", "100%", "75%", "125%", "75%"},
      {"适应窗口", "100%", "75%", "125%", "75%"},
      {"50%", "75%", "50%", "75%", "50%"},
      {"100%", "125%", "75%", "125%", "75%"},
      {"150%", "200%", "125%", "200%", "125%"},
      {"200%", "200%", "150%", "200%", "150%"},
      // Any other text counts as "100%".
      {"300%", "125%", "75%", "125%", "75%"},
      {"", "125%", "75%", "125%", "75%"},
  };
  for (const auto& c : cases) {
    const Zoom from = zoom_of(c.from);
    EXPECT_EQ(zoom_label(zoom_in(from)), c.in) << c.from;
    EXPECT_EQ(zoom_label(zoom_out(from)), c.out) << c.from;
    EXPECT_EQ(zoom_label(wheel_zoom(from, true)), c.wheel_up) << c.from;
    EXPECT_EQ(zoom_label(wheel_zoom(from, false)), c.wheel_down) << c.from;
  }
  EXPECT_TRUE(is_zoom_preset("适应窗口"));
  EXPECT_FALSE(is_zoom_preset("300%"));
}

// The label appears only when there are two or more pages; one page or zero pages give an empty
// string.
TEST(zoom, page_label_only_with_several_pages) {
  EXPECT_EQ(page_label_text(1, 3), "第 1 / 3 页");
  EXPECT_EQ(page_label_text(1, 1), "");
  EXPECT_EQ(page_label_text(1, 0), "");
}

// One fit rule for both views, each with its own room around the page.
TEST(zoom, modes_and_the_fit_rule) {
  EXPECT_EQ(zoom_of("适应宽度").mode, ZoomMode::fit_width);
  EXPECT_EQ(zoom_of("适应窗口").mode, ZoomMode::fit_window);
  EXPECT_EQ(zoom_of("75%"), Zoom::by(0.75));
  EXPECT_EQ(zoom_label(Zoom::fit(ZoomMode::fit_window)), "适应窗口");
  // Each scale is for a 1000×2000 page in a 524×400 view. With an unscaled margin, 12 is taken
  // from each side: (524−24)/1000 = 0.5. With a scaled margin, 24 is added to each side of the
  // page: 524/1048 = 0.5. Fit window takes the smaller of the width and height ratios,
  // (400−24)/2000 = 0.188. Percent and unknown labels ignore the room.
  struct Case {
    const char* label;
    FitRoom room;
    double scale;
  } cases[] = {
      {"适应宽度", {12, false}, (524.0 - 24) / 1000},          // Tk: the margin in the canvas's pixels
      {"适应宽度", {24, true}, 524.0 / 1048},                  // Qt: the margin scales with the page
      {"适应窗口", {12, false}, (400.0 - 24) / 2000},          // the height decides
      {"适应窗口", {0, false}, 0.2},
      {"150%", {12, false}, 1.5},
      {"奇怪", {12, false}, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(zoom_scale(zoom_of(c.label), 1000, 2000, 524, 400, c.room), c.scale) << c.label;
  // A 100×100 page in a 1000×1000 view would fit at about 9.76, but the fit scale is capped at
  // 1.0.
  EXPECT_DOUBLE_EQ(zoom_scale(zoom_of("适应窗口"), 100, 100, 1000, 1000, {12, false}), 1.0) << "never above 1";
}
