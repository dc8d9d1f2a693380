#include <gtest/gtest.h>

#include "numbra/shell/zoom.h"

using namespace numbra::shell;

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
    EXPECT_EQ(zoom_in(c.from), c.in) << c.from;
    EXPECT_EQ(zoom_out(c.from), c.out) << c.from;
    EXPECT_EQ(wheel_zoom(c.from, true), c.wheel_up) << c.from;
    EXPECT_EQ(wheel_zoom(c.from, false), c.wheel_down) << c.from;
  }
  EXPECT_TRUE(is_zoom_preset("适应窗口"));
  EXPECT_FALSE(is_zoom_preset("300%"));
}

TEST(zoom, page_label_only_with_several_pages) {
  EXPECT_EQ(page_label_text(1, 3), "第 1 / 3 页");
  EXPECT_EQ(page_label_text(1, 1), "");
  EXPECT_EQ(page_label_text(1, 0), "");
}
