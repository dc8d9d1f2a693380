/*
 * Checks the command-line layer through direct calls, with nothing spawned: how a page argument
 * becomes a width-height size or stays text, how the annotation mode follows from an explicit mode
 * and the harmonica flags, and how parse_args fills an Options record from abbreviated and
 * repeated flags.
 */
#include <gtest/gtest.h>

#include "numbra/cli.h"
#include "numbra/support/errors.h"

using namespace numbra;
using namespace numbra::cli;

// A size needs digits, exactly one separator, then digits; spaces around it, an upper-case X, the
// multiplication sign and full-width digits still parse, while inner spaces, a missing side or a
// second separator keep the raw text, and an empty argument reads as auto.
TEST(cli_page_arg, sizes_need_digits_on_both_sides_of_one_separator) {
  struct Case {
    const char* raw;
    Page page;
  } cases[] = {
      {"1080x1920", PageSize{1080, 1920}},
      {" 1080X1920 ", PageSize{1080, 1920}},
      {"1080×1920", PageSize{1080, 1920}},
      {"１０８０x１９２０", PageSize{1080, 1920}},
      {"1080 x 1920", std::string("1080 x 1920")},
      {"x1920", std::string("x1920")},
      {"1080x", std::string("1080x")},
      {"1080x19x20", std::string("1080x19x20")},
      {"", std::string("auto")},
      {"A4", std::string("A4")},
      {"a4", std::string("a4")},
      {"16:9", std::string("16:9")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_page_arg(c.raw), c.page) << c.raw;
  // A width too large for the size type throws ValueError instead of falling back to text.
  EXPECT_THROW(parse_page_arg("99999999999x2"), ValueError);
}

TEST(cli_annotation_mode, explicit_mode_wins_over_harmonica_flags) {
  struct Case {
    std::optional<std::string> mode;
    bool harmonica;
    std::optional<std::string> kind;
    const char* expected;
  } cases[] = {
      {std::nullopt, false, std::nullopt, "off"},
      {std::nullopt, true, std::nullopt, "harmonica"},
      {std::nullopt, false, "tremolo", "harmonica"},
      {"off", true, std::nullopt, "off"},
      {"delta", false, "tremolo", "delta"},
      {"", true, std::nullopt, "harmonica"},
  };
  // An explicit mode, even off, decides; only an absent or empty mode lets the harmonica flag or a
  // harmonica kind select harmonica.
  for (const Case& c : cases) {
    Options o;
    o.annotation_mode = c.mode;
    o.harmonica = c.harmonica;
    o.harmonica_kind = c.kind;
    EXPECT_EQ(resolve_annotation_mode_from_args(o), c.expected);
  }
}

TEST(cli_options, parse_args_fills_the_record_and_expands_prefixes) {
  // The abbreviated flags --the=black and --qual expand to full option names, --theme is given
  // twice, and every flag not given keeps its default.
  const ParseOutcome p = parse_args({"song", "--the=black", "--qual", "70", "--harmonica", "--time", "3/4", "--out", "x",
                                     "--bpm", "120", "--theme", "white"});
  ASSERT_TRUE(p.options);
  const Options& o = *p.options;
  EXPECT_EQ(o.score, "song");
  EXPECT_EQ(o.theme, "white");  // the last one counts
  EXPECT_EQ(o.quality, 70);
  EXPECT_TRUE(o.harmonica);
  EXPECT_EQ(o.time_signature, "3/4");
  EXPECT_EQ(o.out, "x");
  EXPECT_EQ(o.bpm, 120);
  EXPECT_EQ(o.page, "auto");
  EXPECT_EQ(o.page_mode, "long");
  EXPECT_FALSE(o.key);
  EXPECT_FALSE(o.annotation_mode);
}
