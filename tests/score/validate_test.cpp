/*
 * Tests beat checking of parsed scores. expected_beats turns a time signature into quarter beats
 * per measure. measure_beat_issues adds up note durations per measure of each score line and
 * reports the measures that differ. The format and status helpers turn those issues into messages.
 * lines_of feeds texts through the real parse_score, so the checks run on parser output.
 */
#include <gtest/gtest.h>

#include "numbra/score/parser.h"
#include "numbra/score/validate.h"

using namespace numbra;

namespace {
std::vector<ScoreLine> lines_of(std::initializer_list<const char*> texts) {
  std::vector<ScoreEntry> entries;
  int n = 1;
  for (const char* t : texts) entries.push_back({.line_no = n++, .text = t});
  return parse_score(entries).lines;
}
}  // namespace

// Beats are numerator × 4 / denominator: 6/8 → 3, 3/8 → 1.5. An empty signature counts as 4. 5/4
// passes here although the loader refuses it. A missing part, a zero denominator or an extra slash
// throws ValueError.
TEST(expected_beats, signatures_and_fractions) {
  EXPECT_EQ(expected_beats(""), 4);
  EXPECT_EQ(expected_beats("4/4"), 4);
  EXPECT_EQ(expected_beats("3/4"), 3);
  EXPECT_EQ(expected_beats("2/4"), 2);
  EXPECT_EQ(expected_beats("6/8"), 3);
  EXPECT_EQ(expected_beats("3/8"), 1.5);
  EXPECT_EQ(expected_beats("5/4"), 5);
  for (const char* bad : {"34", "x/4", "3/", "3/0", "3/4/4"}) EXPECT_THROW(expected_beats(bad), ValueError) << bad;
}

TEST(measure_beat_issues, reports_measures_that_do_not_add_up) {
  struct Case {
    const char* line;
    const char* ts;
    std::vector<BeatIssue> issues;
  } cases[] = {
      {"1 2 3 4 | 5 6 7", "4/4", {{1, 2, 3, 4}}},
      {"1. 2. |", "6/8", {}},
      {"{1 2 3} 4 5 |", "4/4", {}},
      {"{1_ 2_ 3_} 4 5 6 |", "4/4", {}},
      {"^1 ^2 | 1 2 3 4", "4/4", {}},
      {"^1 2 3 4 |", "4/4", {{1, 1, 3, 4}}},
      {"1 2 3 4 |", "", {}},
      {"1- 2 |", "3/4", {}},
      {"{1_ 2_ 3_} {4_ 5_ 6_} {7_ 1_ 2_} {3_ 4_ 5_} |", "4/4", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(measure_beat_issues(lines_of({c.line}), c.ts), c.issues) << c.line;
}

TEST(measure_beat_issues, numbers_score_lines_not_editor_lines) {
  auto lines = lines_of({"1 2 3 4 |", "la la la la", "BPM: 90", "1 2 3 |"});
  EXPECT_EQ(measure_beat_issues(lines), (std::vector<BeatIssue>{{2, 1, 3, 4}}));
}

TEST(beat_messages, formats_and_status) {
  // Sums print in shortest form: 3, 3.5, and 8/3 as 2.66667. With no issues, the status is the
  // tick text and the given hint passes through. Otherwise the status counts all issues and the
  // hint is the first issue's message.
  EXPECT_EQ(format_measure_beat_issue({1, 2, 3, 4}), "第 1 谱行小节 2：时值合计 3，拍号期望 4");
  EXPECT_EQ(format_measure_beat_issue({3, 1, 3.5, 4}), "第 3 谱行小节 1：时值合计 3.5，拍号期望 4");
  EXPECT_EQ(format_measure_beat_issue({1, 1, 8.0 / 3, 3}), "第 1 谱行小节 1：时值合计 2.66667，拍号期望 3");
  EXPECT_EQ(beat_status_messages({}, "X"), (std::pair<std::string, std::string>{"✓ 时值正确", "X"}));
  auto [status, hint] = beat_status_messages({{1, 2, 3, 4}, {1, 3, 5, 4}, {2, 1, 1, 4}});
  EXPECT_EQ(status, "⚠ 3 处小节时值不符");
  EXPECT_EQ(hint, "第 1 谱行小节 2：时值合计 3，拍号期望 4");
  EXPECT_EQ(measure_beat_warnings(lines_of({"1 2 | 1 2 3 4 |"}), "4/4"),
            (std::vector<std::string>{"第 1 谱行小节 1：时值合计 2，拍号期望 4"}));
}
