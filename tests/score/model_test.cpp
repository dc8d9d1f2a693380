/*
 * Checks three parts of the score model: how set_lyric edits a note's verses, how ParseError
 * clamps its column and builds its message, and how the octave group openers pair with their
 * closers.
 */
#include <gtest/gtest.h>

#include "numbra/score/model.h"

using namespace numbra;

// On a note with no lyrics, an empty lyric adds no verse; once verses exist, set_lyric rewrites
// only verse 0 and keeps the rest.
TEST(model, lyric_property_edits_first_verse_only) {
  Note n{.num = "1"};
  n.set_lyric("");
  EXPECT_TRUE(n.lyrics.empty());
  n.set_lyric("一");
  EXPECT_EQ(n.lyrics, std::vector<std::string>{"一"});
  n.lyrics = {"a", "b"};
  n.set_lyric("");
  EXPECT_EQ(n.lyrics, (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(n.lyric(), "");
}

// The column is truncated toward zero, and anything below 1 becomes 1. The line prefix appears
// only when format gets a line number, and what() matches format() without one.
TEST(model, parse_error_clamps_column_and_formats) {
  EXPECT_EQ(ParseError("x", 0).col(), 1);
  EXPECT_EQ(ParseError("x", -5).col(), 1);
  EXPECT_EQ(ParseError("x", 3.7).col(), 3);
  ParseError e("无法识别的字符", 4, "1 2 x", "删掉它");
  EXPECT_EQ(e.format(), "第 4 个字符：无法识别的字符｜附近：1 2 x｜建议：删掉它");
  EXPECT_EQ(e.format(12), "第 12 行，第 4 个字符：无法识别的字符｜附近：1 2 x｜建议：删掉它");
  EXPECT_STREQ(ParseError("坏", 2).what(), "第 2 个字符：坏");
}

TEST(model, octave_groups_pair_openers_with_closers) {
  for (const OctaveGroup& g : OCTAVE_GROUPS) EXPECT_EQ(octave_group_close(g.open), g.close);
  // A character that opens no group closes with 0.
  EXPECT_EQ(octave_group_close(U'{'), 0U);
  EXPECT_EQ(OCTAVE_GROUPS[0].octave, -1);
}
