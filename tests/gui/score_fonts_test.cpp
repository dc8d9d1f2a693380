#include <gtest/gtest.h>

#include "numbra/gui/app.h"

namespace {

using namespace numbra::gui;

TEST(ScoreFonts, FirstKnownFamilyWinsElseConsolas) {
  using P = std::pair<FontSpec, FontSpec>;
  EXPECT_EQ(resolve_score_fonts({"DejaVu Sans", "courier new", "CASCADIA MONO"}),
            (P{{"Cascadia Mono", 13}, {"Cascadia Mono", 9}}));
  EXPECT_EQ(resolve_score_fonts({"Courier New"}), (P{{"Courier New", 13}, {"Courier New", 9}}));
  // A Linux desktop: a Latin face before the CJK monospace one, whose digits are narrow.
  EXPECT_EQ(resolve_score_fonts({"Noto Sans Mono CJK SC", "Noto Sans Mono", "DejaVu Sans Mono"}),
            (P{{"DejaVu Sans Mono", 13}, {"DejaVu Sans Mono", 9}}));
  EXPECT_EQ(resolve_score_fonts({}), (P{{"Consolas", 13}, {"Consolas", 9}}));
}

}  // namespace
