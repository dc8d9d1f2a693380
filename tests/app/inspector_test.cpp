/*
 * Tests the inspector's text labels for a single note. note_of parses a token with parse_token and
 * keeps the first note; duration_label, octave_label and note_inspector_snapshot then turn that
 * note into display strings. The snapshot always has five items in a fixed order, with a dash for
 * any missing value.
 */
#include <gtest/gtest.h>

#include "numbra/app/app.h"
#include "numbra/score/parser.h"

using namespace numbra;
using namespace numbra::app;

namespace {

// The first note the reader makes of the text.
NotePtr note_of(const std::string& text) {
  // For grace input such as "^1 2" the grace note is parsed first, so the front note is the one
  // under test.
  const std::vector<NotePtr> notes = parse_token(text);
  EXPECT_FALSE(notes.empty()) << text;
  return notes.front();
}

}  // namespace

TEST(inspector, duration_labels) {
  // Dashes add quarter beats and underscores halve the length, so "1---" is a whole note and other
  // sums get a "+n" label. A trailing dot adds a dot mark, and any grace note gets its own label
  // whatever its length.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "四分"},          {"1-", "二分"},        {"1--", "四分+2"},   {"1---", "全音符"},
      {"1----", "四分+4"},    {"1_-", "八分+1"},     {"1.", "四分·"},     {"1_", "八分"},
      {"1__", "十六分"},      {"1___", "三十二分"},  {"1_.", "八分·"},    {"0", "四分"},
      {"0-", "二分"},         {"^1 2", "倚音"},      {"^#5' 2", "倚音"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(duration_label(*note_of(text)), want) << text;
  // Inside braces the first note is a triplet member, labelled with its base length plus a triplet
  // suffix.
  EXPECT_EQ(duration_label(*note_of("{1_ 2_ 3_}")), "八分·三连");
  EXPECT_EQ(duration_label(*note_of("{1 2 3}")), "四分·三连");
}

TEST(inspector, octave_labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "休止"}, {"5,", "低"}, {"1''", "倍高"}, {"5'", "高"}, {"5", "中"}, {"(0)", "休止"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(octave_label(*note_of(text)), want) << text;
}

TEST(inspector, snapshot_of_rest_grace_and_no_note) {
  const InspectorSnapshot none = note_inspector_snapshot(nullptr);
  // With no note, each of the five items shows the dash.
  for (const auto& [key, value] : none.items()) EXPECT_EQ(value, "—") << key;
  const std::vector<std::string> keys = {"degree", "octave", "duration", "sharp", "lyric"};
  std::vector<std::string> got;
  for (const auto& item : none.items()) got.push_back(item.first);
  EXPECT_EQ(got, keys);

  const InspectorSnapshot rest = note_inspector_snapshot(note_of("0").get());
  EXPECT_EQ(rest, (InspectorSnapshot{"0", "休止", "四分", "—", "—"}));

  const InspectorSnapshot grace = note_inspector_snapshot(note_of("^#5' 1").get());
  // A grace note's degree is prefixed with "^", while its sharp is reported as a separate item.
  EXPECT_EQ(grace, (InspectorSnapshot{"^5", "高", "倚音", "#", "—"}));

  // A hand-built rest with sharp and grace set keeps degree "0" and a dash for sharp, so being a
  // rest outranks both flags.
  Note sharp_rest;
  sharp_rest.num = "0";
  sharp_rest.sharp = true;
  sharp_rest.grace = true;
  EXPECT_EQ(note_inspector_snapshot(&sharp_rest).degree, "0");
  EXPECT_EQ(note_inspector_snapshot(&sharp_rest).sharp, "—");
}

TEST(inspector, lyric_is_trimmed_and_cut_after_twelve_characters) {
  Note n;
  n.num = "3";
  // Only the first verse is shown, trimmed of blanks including U+3000. Twelve characters fit;
  // thirteen become eleven plus an ellipsis, counted in characters rather than bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"  一闪 ", "一闪"},
      {"一二三四五六七八九十壹贰", "一二三四五六七八九十壹贰"},      // 12: whole
      {"一二三四五六七八九十壹贰叁", "一二三四五六七八九十壹…"},    // 13: 11 and "…"
      {" \u3000", "—"},
  };
  for (const auto& [lyric, want] : cases) {
    n.lyrics = {lyric, "second verse"};
    EXPECT_EQ(note_inspector_snapshot(&n).lyric, want) << lyric;
  }
  // An empty first verse shows the dash even when a second verse exists.
  n.lyrics = {"", "only the second"};
  EXPECT_EQ(note_inspector_snapshot(&n).lyric, "—");
}
