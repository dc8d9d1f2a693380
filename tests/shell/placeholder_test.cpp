/*
 * Checks the placeholder page that stands in for a score: wrapping text to a pixel width, the
 * image size each page preset gives, the background and error colours of each scheme, and where
 * the footer sits. The helper scans rendered canvases for one exact colour, so these tests rest on
 * exact RGB values rather than on positions.
 */
#include <gtest/gtest.h>

#include "numbra/shell/placeholder.h"
#include "numbra/support/text.h"
#include "numbra/engrave/theme.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

// Scans rows y0 up to but not including y1, every column, for an exact RGB match and stops at the
// first one; a negative y1 means through the last row.
bool has_pixel(const imaging::Canvas& c, imaging::Rgb colour, int y0 = 0, int y1 = -1) {
  if (y1 < 0) y1 = c.height();
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < c.width(); ++x) {
      if (c.pixel(x, y) == colour) return true;
    }
  }
  return false;
}

}  // namespace

TEST(wrap_text_lines, keeps_breaks_fits_width_and_never_loses_a_character) {
  auto font = get_font(22);
  // An empty text still yields one empty line, and a blank line between two breaks survives as an
  // empty string.
  EXPECT_EQ(wrap_text_lines("", *font, 100), std::vector<std::string>{""});
  EXPECT_EQ(wrap_text_lines("a\n\nb", *font, 100), (std::vector<std::string>{"a", "", "b"}));

  const std::string text = "第 3 行，第 5 个字符：无法识别的字符 x｜建议：删除它或者换成数字";
  // One pixel wider than that opening fragment, so the text must split into several lines, each of
  // which is checked to fit, to be non-empty and, joined, to equal the input with its spaces.
  const double width = font->advance("第 3 行，第") + 1;
  auto lines = wrap_text_lines(text, *font, width);
  ASSERT_GT(lines.size(), 2u);
  std::string joined;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.empty());
    EXPECT_LE(font->advance(line), width) << line;
    joined += line;
  }
  EXPECT_EQ(joined, text);
  // The first line takes as much as fits: one more character would not.
  std::string longer = lines[0] + text::substr(lines[1], 0, 1);
  EXPECT_GT(font->advance(longer), width);

  // Narrower than any character: one character per line.
  EXPECT_EQ(wrap_text_lines("一二", *font, 1), (std::vector<std::string>{"一", "二"}));
}

TEST(placeholder_page, size_follows_the_page_preset) {
  struct Case {
    const char* page;
    double w, h;
  } cases[] = {{"auto", 1080, 1440}, {"A4", 2480, 3508}, {"16:9", 1920, 1080},
               {"9:16", 1080, 1920}, {"nonsense", 1080, 1920}};
  // An unknown preset gets the 9:16 size of 1080 by 1920, while auto gives 1080 by 1440.
  for (const auto& c : cases) {
    auto box = placeholder_page_box(c.page);
    EXPECT_EQ(box.width(), c.w) << c.page;
    EXPECT_EQ(box.height(), c.h) << c.page;
    auto image = make_placeholder_image("提示文字", {.page = c.page});
    EXPECT_EQ(image.width(), c.w);
    EXPECT_EQ(image.height(), c.h);
  }
}

TEST(placeholder_page, error_colour_depends_on_the_scheme) {
  const imaging::Rgb red_on_white{0xb0, 0x00, 0x20};
  const imaging::Rgb red_on_black{0xff, 0x8a, 0x80};
  auto white_error = make_placeholder_image("第 1 行：坏了", {.detail = "建议：改", .is_error = true});
  EXPECT_EQ(white_error.pixel(0, 0), (imaging::Rgb{255, 255, 255}));
  EXPECT_TRUE(has_pixel(white_error, red_on_white));
  auto black_error =
      make_placeholder_image("第 1 行：坏了", {.is_error = true, .theme_name = "black"});
  EXPECT_EQ(black_error.pixel(0, 0), (imaging::Rgb{0, 0, 0}));
  EXPECT_TRUE(has_pixel(black_error, red_on_black));
  // An unknown theme falls back to a white background, and a hint that is not an error draws no
  // error red.
  auto hint = make_placeholder_image(EMPTY_BODY_HINT, {.theme_name = "no-such"});
  EXPECT_FALSE(has_pixel(hint, red_on_white));
  EXPECT_EQ(hint.pixel(0, 0), (imaging::Rgb{255, 255, 255}));
}

TEST(placeholder_page, footer_ends_at_the_bottom_margin) {
  auto image = make_placeholder_image("提示", {.page = "3:4"});
  // The margin is an eighteenth of the width, 1080 / 18 = 60, so ink must appear somewhere in rows
  // 1340 to 1379 and nowhere from row 1388 down.
  const int margin = 1080 / 18;  // 60
  const imaging::Rgb ink{0, 0, 0};
  // Footer ink lies in the band just above the bottom margin, nothing below it.
  EXPECT_TRUE(has_pixel(image, ink, 1440 - margin - 40, 1440 - margin));
  EXPECT_FALSE(has_pixel(image, ink, 1440 - margin + 8, 1440));
}
