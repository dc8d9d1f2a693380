/*
 * These tests cover the preview parse. score_body_to_lines splits a body into scored lines.
 * parse_score_body turns those lines into a ParsedScore, along with errors, lyric and tempo
 * warnings, tempo marks and counts. PreviewService counts its requests as generations, and a
 * LineMemo lets one parse reuse the lines of the previous one. The tests pin the source positions
 * (line number, lead, column, length) that errors and notes carry, and how lyric and tempo lines
 * bind to the score line before them. The last test runs a series of edits through one LineMemo
 * and checks that each result equals a fresh parse and shares no note objects with the result
 * before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "numbra/app/app.h"

using namespace numbra;
using namespace numbra::app;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Collects each scored line's text in order, so a test can count or compare the kept lines by
// content.
std::vector<std::string> texts(const std::vector<ScoredLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// Follows parsed line, then measure, then note index, and dereferences the note pointer, so the
// result refers to the note held inside the parsed score.
const Note& note_at(const PreviewParseResult& r, std::size_t line, std::size_t measure, std::size_t n) {
  return *r.parsed->lines.at(line).at(measure).notes.at(n);
}

}  // namespace

TEST(preview, blank_and_comment_lines_are_skipped_but_counted) {
  EXPECT_TRUE(score_body_to_lines("").empty());
  // Lines that are blank or whitespace only are dropped, and so are lines whose first non-blank
  // character is a '#' followed by a blank or by nothing.
  EXPECT_TRUE(score_body_to_lines("\n  \n# 注释\n#\n\t#\tx\n").empty());
  // "#4 5 6 |" is kept because a '#' directly before a digit is a sharp, not a comment; "# 4 5 6"
  // is dropped.
  const auto lines = score_body_to_lines("# 注释\n\n#4 5 6 |\n# 4 5 6\n  1 2\r\n\t3\u20284\n");
  const std::vector<ScoredLine> want = {{3, "#4 5 6 |", 0}, {5, "1 2", 2}, {6, "3", 1}, {7, "4", 0}};
  EXPECT_EQ(lines, want);
  // The full-width space and the space after it give a lead of 2, so the lead counts characters,
  // not UTF-8 bytes.
  const auto full_width = score_body_to_lines("\u3000 5 6");
  ASSERT_EQ(full_width.size(), 1u);
  EXPECT_EQ(full_width[0].lead, 2);
  // A body with nothing to read gives no scored lines, no errors, an empty score and zero
  // measures.
  const PreviewParseResult empty = parse_score_body(" \n# x\n");
  EXPECT_TRUE(empty.scored.empty());
  EXPECT_TRUE(empty.errors.empty());
  EXPECT_TRUE(empty.parsed->empty());
  EXPECT_EQ(empty.measure_count, 0);
}

TEST(preview, faulty_lines_keep_what_was_read_and_the_good_lines_parse) {
  const PreviewParseResult r = parse_score_body(
      "1 2 3 4 | 5 6 7 1\n"
      "\n"
      "  1 x 2\n"
      "1 2 | 3 8 4\n"
      "x 1 2\n"
      "5 5 6 6 | 5- |\n");
  ASSERT_EQ(r.errors.size(), 3u);
  // Indented by two, bad third character: column 5 counts the indent.
  const PreviewError& e = r.errors[0];
  EXPECT_EQ(e.lineno, 3);
  EXPECT_EQ(e.lead, 2);
  // For a note error the column counts the indent: in "  1 x 2" the 'x' is the fifth character.
  EXPECT_EQ(e.col, 5);
  EXPECT_EQ(e.length, 1);
  // The full message is the line and column prefix, then the short message, then the suggestion
  // after "｜建议：".
  EXPECT_THAT(e.message, StartsWith("第 3 行，第 5 个字符：无法识别的字符 'x'"));
  EXPECT_EQ(e.short_message, "无法识别的字符 'x'");
  EXPECT_FALSE(e.suggestion.empty());
  EXPECT_THAT(e.message, HasSubstr("｜建议：" + e.suggestion));

  EXPECT_EQ(r.errors[1].lineno, 4);
  // In "1 2 | 3 8 4" the '8' is the ninth character and is not a note digit.
  EXPECT_EQ(r.errors[1].col, 9);
  EXPECT_EQ(r.errors[1].short_message, "无法识别的字符 '8'");
  EXPECT_EQ(r.errors[2].lineno, 5);
  EXPECT_EQ(r.errors[2].col, 1);

  // Line 1 whole, "1" of line 3, "1 2" and "3" of line 4, nothing of line 5, line 6 whole.
  ASSERT_EQ(r.parsed->size(), 4u);
  EXPECT_EQ((*r.parsed)[0].size(), 2u);
  EXPECT_EQ((*r.parsed)[1].size(), 1u);
  EXPECT_EQ((*r.parsed)[2].size(), 2u);
  EXPECT_EQ((*r.parsed)[3].size(), 2u);
  EXPECT_EQ(r.measure_count, 7);
  EXPECT_EQ(r.note_count, 8 + 1 + 3 + 5);
  // Source positions and ordinals name the notes in the editor.
  const Note& n = note_at(r, 1, 0, 0);
  EXPECT_EQ(n.src_line, 3);
  EXPECT_EQ(n.src_col, 3);
  EXPECT_EQ(note_at(r, 3, 1, 0).src_ord, 4);
  EXPECT_EQ(texts(r.scored).size(), 5u);
}

TEST(preview, lyric_lines_attach_as_verses_or_become_errors) {
  const PreviewParseResult r = parse_score_body(
      "一 闪\n"
      "1 1 5 5\n"
      "一 闪 一 闪\n"
      "亮 晶 晶 啊 呀\n");
  // Only the lyric line before any score line is an error; its length 3 spans the whole stripped
  // text "一 闪".
  ASSERT_EQ(r.errors.size(), 1u);
  const PreviewError& e = r.errors[0];
  EXPECT_EQ(e.lineno, 1);
  EXPECT_EQ(e.col, 1);
  EXPECT_EQ(e.length, 3);
  EXPECT_EQ(e.message, "第 1 行：歌词行前需要有谱面行");
  EXPECT_EQ(e.short_message, "歌词行前需要有谱面行");
  EXPECT_EQ(e.suggestion, "先写音符行，下一行再写歌词");
  EXPECT_EQ(note_at(r, 0, 0, 0).lyrics, (std::vector<std::string>{"一", "亮"}));
  // A score line without bar lines puts each note in a measure of its own, so the fourth note is
  // measure 3, note 0.
  EXPECT_EQ(note_at(r, 0, 3, 0).lyrics, (std::vector<std::string>{"闪", "啊"}));
  // The extra syllable is a warning, not an error, and the message names it.
  EXPECT_EQ(r.lyric_warnings,
            std::vector<std::string>{"第 4 行：歌词比音符多 1 个字（呀），这部分没有对应音符"});
}

TEST(preview, a_chord_that_another_replaces_is_a_warning) {
  // The second chord's '[' is character 11 (two indent characters plus "[G]2 5, "); the first
  // chord drawn in a measure wins.
  const PreviewParseResult r = parse_score_body("\n  [G]2 5, [C]1- |\n");
  EXPECT_EQ(r.lyric_warnings, std::vector<std::string>{
                                  "第 2 行，第 11 个字符：和弦 C 没有画出：一个小节只画一个和弦，这里画的是 G"});
  // The leading blank line still counts, so the note's source line is 2.
  EXPECT_EQ(*note_at(r, 0, 0, 0).src_line, 2);
}

TEST(preview, lyric_with_bars_matches_by_bar_only_under_a_barred_line) {
  // Under a barred line, lyric bars align with score bars: "a b c" covers two notes, so "c" is
  // left over, and "d" goes to measure 1.
  const PreviewParseResult barred = parse_score_body("1 2 | 3 4\na b c | d\n");
  EXPECT_EQ(note_at(barred, 0, 1, 0).lyrics, std::vector<std::string>{"d"});
  EXPECT_EQ(barred.lyric_warnings,
            std::vector<std::string>{"第 2 行：歌词比音符多 1 个字（c），这部分没有对应音符"});
  // Under an unbarred line, the lyric bar is ignored and a, b, c, d go to the four notes in order,
  // with no warning.
  const PreviewParseResult blank = parse_score_body("1 2 3 4\na | b c d\n");
  EXPECT_EQ(note_at(blank, 0, 1, 0).lyrics, std::vector<std::string>{"b"});
  EXPECT_EQ(note_at(blank, 0, 3, 0).lyrics, std::vector<std::string>{"d"});
  EXPECT_TRUE(blank.lyric_warnings.empty());
}

TEST(preview, lyric_after_a_line_that_failed_entirely_goes_to_the_line_before) {
  const PreviewParseResult r = parse_score_body(
      "1 2 | 3 4\n"
      "x 5 6\n"
      "a b c d\n");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].lineno, 2);
  ASSERT_EQ(r.parsed->size(), 1u);
  EXPECT_EQ(note_at(r, 0, 0, 0).lyrics, std::vector<std::string>{"a"});
  EXPECT_EQ(note_at(r, 0, 1, 1).lyrics, std::vector<std::string>{"d"});
}

TEST(preview, tempo_lines_become_marks_and_bad_ones_errors) {
  const PreviewParseResult r = parse_score_body(
      "速度: 96\n"
      "1 2 3 4 | 5 6 7 1\n"
      "  速度: 500\n"
      "渐慢: 4, 60, 1\n"
      "渐慢\n"
      "3 3 | 2 2\n"
      "BPM: 72\n");
  ASSERT_EQ(r.tempo_marks.size(), 3u);
  EXPECT_EQ(r.tempo_marks[0], (TempoMark{.measure = 0, .bpm = 96}));
  EXPECT_EQ(r.tempo_marks[1].measure, 2);
  EXPECT_TRUE(r.tempo_marks[1].gradual);
  EXPECT_EQ(r.tempo_marks[2], (TempoMark{.measure = 4, .bpm = 72}));
  // The parsed score carries the same marks as the result.
  EXPECT_EQ(r.parsed->tempo_marks, r.tempo_marks);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].message, "第 3 行：BPM 应在 30–300 之间");
  EXPECT_EQ(r.errors[0].short_message, "BPM 应在 30–300 之间");
  EXPECT_EQ(r.errors[0].lead, 2);
  EXPECT_EQ(r.errors[0].col, 1);
  // A tempo line error counts its column from the stripped text, unlike note errors. The length 7
  // spans "速度: 500".
  EXPECT_EQ(r.errors[0].length, 7);
  EXPECT_EQ(r.errors[0].suggestion, "");
  EXPECT_EQ(r.errors[1].message, "第 4 行：渐变行的写法是『渐慢: 小节数, 目标 BPM』");
  // The trailing "BPM: 72" still yields a mark, but since no score line follows it, it also gives
  // a warning.
  EXPECT_EQ(r.lyric_warnings,
            std::vector<std::string>{"第 7 行：速度/渐变行之后没有谱面行了，这一处不生效"});
}

TEST(preview, same_measure_tempo_lines_keep_the_later_with_a_warning) {
  const PreviewParseResult r = parse_score_body("速度: 90\nBPM: 96\n1 2 3 4\n");
  ASSERT_EQ(r.tempo_marks.size(), 1u);
  EXPECT_EQ(r.tempo_marks[0].bpm, 96);
  ASSERT_EQ(r.lyric_warnings.size(), 1u);
  EXPECT_THAT(r.lyric_warnings[0], StartsWith("第 2 行：同一位置又写了一次速度"));
}

TEST(preview, ties_cross_line_ends_as_in_the_whole_score_parse) {
  struct Case {
    const char* body;
    bool tied;
    double duration;
  };
  // A tie at a line end carries over lyric lines, blank lines, comments and a trailing bar to the
  // next score line. With no next score line, or a next line of bars only, the tie is dropped. An
  // em dash is not a tie. Both the flag and the duration of the last note tell the two outcomes
  // apart.
  const Case cases[] = {
      {"1 2 3 4~\n5 6 7 1\n", true, 1.0},
      {"1 2 3 4~\n一 二 三 四\n5 6 7 1\n", true, 1.0},
      {"1 2 3 4~ |\n\n# 注释\n5 6 7 1\n", true, 1.0},
      {"1 2 3 4~\n", false, 2.0},
      {"1 2 3 4~\n| |\n", false, 2.0},
      {"1 2 3 4\u2014\n5 6 7 1\n", false, 2.0},
  };
  for (const Case& c : cases) {
    const PreviewParseResult r = parse_score_body(c.body);
    ASSERT_FALSE(r.parsed->empty()) << c.body;
    const Measure& last = (*r.parsed)[0].back();
    EXPECT_EQ(last.notes.back()->tie_to_next, c.tied) << c.body;
    EXPECT_EQ(last.notes.back()->duration, c.duration) << c.body;
  }
}

TEST(preview, full_width_indent_counts_in_source_columns) {
  // The U+3000 indent counts as one character: the lead is 1, '5' is column 2, '6' is column 4 and
  // 'x' is column 6.
  const PreviewParseResult r = parse_score_body("\u30005 6 x\n");
  ASSERT_EQ(r.scored.size(), 1u);
  EXPECT_EQ(r.scored[0].lead, 1);
  EXPECT_EQ(note_at(r, 0, 0, 0).src_col, 2);
  EXPECT_EQ(note_at(r, 0, 1, 0).src_col, 4);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].col, 6);
}

TEST(preview, service_parses_and_counts_generations) {
  // parse leaves the generation alone. request_parse advances it and returns the new number with
  // its result, even for an empty body.
  PreviewService service;
  EXPECT_EQ(service.debounce_ms, 280);
  EXPECT_EQ(service.generation(), 0);
  EXPECT_EQ(service.parse("1 2 3").measure_count, 3);
  EXPECT_EQ(service.generation(), 0);
  auto [gen, result] = service.request_parse("1 2 | 3");
  EXPECT_EQ(gen, 1);
  EXPECT_EQ(result.measure_count, 2);
  EXPECT_EQ(service.request_parse("").first, 2);
  EXPECT_EQ(service.generation(), 2);
}

// A parse that keeps its lines for the next equals a parse afresh after every kind of edit,
// and its notes are its own (the lyrics of one parse never reach the notes of another).
TEST(preview, a_parse_with_the_lines_kept_equals_a_parse_afresh) {
  // Each body is an edit of the one before it; the trailing comments name the edit.
  const std::vector<std::string> bodies = {
      "速度: 96\n[G]2 5, [C]1- | 3 4~\n一 二 三 四\n5 6 7 1 |\n  x 5 6\na b c d\n渐慢: 4, 60\n3 3 | 2 2\n",
      "速度: 96\n[G]2 5, [C]1- | 3 4~\n一 二 三 四\n5 6 7 2 |\n  x 5 6\na b c d\n渐慢: 4, 60\n3 3 | 2 2\n",  // a note
      "速度: 96\n[G]2 5, [C]1- | 3 4~\n一 二 三 五\n5 6 7 2 |\n  x 5 6\na b c d\n渐慢: 4, 60\n3 3 | 2 2\n",  // a syllable
      "速度: 96\n[G]2 5, [C]1- | 3 4\n一 二 三 五\n5 6 7 2 |\n  x 5 6\na b c d\n渐慢: 4, 60\n3 3 | 2 2\n",  // the tie
      "速度: 96\n[G]2 5, [C]1- | 3 4\n一 二 三 五\n5 6 7 2 |\n  1 5 6\na b c d\n渐慢: 4, 60\n3 3 | 2 2\n",  // mended
      "\n速度: 96\n[G]2 5, [C]1- | 3 4\n一 二 三 五\n5 6 7 2 |\n  1 5 6\na b c d\n渐慢: 4, 60\n3 3 | 2 2\n",  // a line above
      "\n速度: 96\n[G]2 5, [C]1- | 3 4\n一 二 三 五\n5 6 7 2 |\n 1 5 6\na b c d\n渐慢: 4, 60\n3 3 | 2 2\n",  // the indent
      "\n速度: 96\n[G]2 5, [C]1- | 3 4\n一 二 三 五\n5 6 7 2 |\n 1 5 6\na b c d\n渐慢: 4, 60\n3 3 | 2 2\n",  // again
      "一 二\n1 2 x\n",
      "1 2 3 4~\n5 6 7 1\n",
      "1 2 3 4~\n| |\n",  // the first line unchanged, its end no longer tied
      "# 注释\n1 2 | 3 4\n一 二 三 四\n1 2 | 3 4\n一 二 三 四\n\u30005 6\n",  // lines held twice
      "1 2 | 3 4\n一 二 三 四\n1 2 | 3 4\n一 二 三 四\n# 注释\n\u30005 6\n",
  };
  // The memo carries parsed lines from one parse_score_body call to the next.
  LineMemo memo;
  std::shared_ptr<const ParsedScore> before;
  std::vector<std::size_t> reused;
  for (const std::string& body : bodies) {
    const PreviewParseResult kept = parse_score_body(body, &memo);
    // reused() is read right after the memo parse, so it reports how many lines that call took
    // from the memo.
    reused.push_back(memo.reused());
    const PreviewParseResult afresh = parse_score_body(body);
    EXPECT_EQ(kept.scored, afresh.scored) << body;
    EXPECT_EQ(kept.errors, afresh.errors) << body;
    EXPECT_EQ(kept.lyric_warnings, afresh.lyric_warnings) << body;
    EXPECT_EQ(kept.tempo_marks, afresh.tempo_marks) << body;
    EXPECT_EQ(kept.measure_count, afresh.measure_count) << body;
    EXPECT_EQ(kept.note_count, afresh.note_count) << body;
    EXPECT_EQ(kept.parsed->lines, afresh.parsed->lines) << body;
    // No note pointer of this result may appear in the previous result. Otherwise lyrics bound by
    // one parse would show up in notes seen by another.
    if (before)
      for (const ScoreLine& line : kept.parsed->lines)
        for (const Measure& m : line)
          for (const NotePtr& n : m.notes)
            for (const ScoreLine& old : before->lines)
              for (const Measure& o : old)
                for (const NotePtr& p : o.notes) ASSERT_NE(n.get(), p.get()) << body;
    before = kept.parsed;
  }
  // The same body again reads none of its four score lines; a new one all of them.
  EXPECT_EQ(reused[7], 4u);
  // Body 8 shares no score line text with body 7, so nothing is reused.
  EXPECT_EQ(reused[8], 0u);
}
