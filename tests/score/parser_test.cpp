/*
 * Tests the numbered-notation parser from single tokens up to whole scores. parse_token and
 * parse_line turn text into measures of Note pointers, and the note writer turns notes back into
 * canonical tokens. Header helpers normalize key, time signature and tempo lines, and parse_score
 * joins body entries with lyric lines, tempo marks and cross-line ties. Most line tests compare
 * line_sig signatures, where, as the cases show, L/M/H/HH prefix a note's octave, T marks a
 * triplet note, ~ a tie, - a prolong, | a bar and [X] the chord a measure draws. Warnings reach a
 * WarningSink callback, which the tests collect into vectors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "numbra/score/parser.h"
#include "numbra/score/parser_internal.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using test_support::error_of;
using detail::line_sig;

namespace {

// tie_at_end lets a trailing ~ stay a tie to the next line instead of becoming a prolong.
std::string sig(std::string_view line, bool tie_at_end = false) {
  return line_sig(parse_line(line, {.tie_at_end = tie_at_end}));
}

// Returns the ParseError that parse_line throws. If nothing is thrown, the test is marked failed
// and an error built from "none" is returned, so the caller still has a value.
ParseError line_error(std::string_view line, LineOptions opts = {}) {
  try {
    parse_line(line, opts);
  } catch (const ParseError& e) {
    return e;
  }
  ADD_FAILURE() << "no error for " << line;
  return ParseError("none");
}

// Flattens measures into one list of the shared note pointers, in order.
std::vector<NotePtr> notes_of(const ScoreLine& line) {
  std::vector<NotePtr> out;
  for (const Measure& m : line)
    for (const NotePtr& p : m.notes) out.push_back(p);
  return out;
}

}  // namespace

// A line with no bar makes each space-separated token its own measure, while adjacent digits share
// one. Once a bar appears, the bars decide: "[Am] 6 1 3 |" is one measure only because of its
// trailing bar. Repeated or leading bars add no empty measures. A chord written mid-measure is
// drawn on the next measure, or on the last one when nothing follows. A chord alone gives an empty
// signature.
TEST(parse_line, reads_measures_bars_and_groups) {
  struct Case {
    const char* line;
    const char* sig;
  } cases[] = {
      {"1 2 3 4", "M1|M2|M3|M4"},
      {"1234 5671", "M1M2M3M4|M5M6M7M1"},
      {"1 2 | 3 4", "M1M2|M3M4"},
      {"^1 2", "^M1M2"},
      {"^1 ^2", "^M1^M2"},
      {"|: 1 2 3 4 :|", "|:M1M2M3M4:|"},
      {"1 | || 2", "M1|M2"},
      {"(5 6)", "L5|L6"},
      {"(5 6) |", "L5L6"},
      {"(5')", "H5"},
      {"[1'']", "HH1"},
      {"(0)", "0"},
      {"[123]", "H1H2H3"},
      {"[Am] 6 1 3 |", "[Am]M6M1M3"},
      {"[Am] 6 1 3", "[Am]M6|M1|M3"},
      {"[bm] 1", "[Bm]M1"},
      {"[b] 1", "[B]M1"},
      {"1 [C] 2 | 3 4 |", "M1M2|[C]M3M4"},
      {"1 2 | 3 4 [C]", "M1M2|[C]M3M4"},
      {"{1 2 3}", "M1TM2TM3T"},
      {"{^1 2 3 4}", "^M1M2TM3TM4T"},
      {"1~2", "M1~M2"},
      {"1~ 2", "M1~|M2"},
      {"1~|2", "M1~|M2"},
      {"1~ | [C] 1", "M1~|[C]M1"},
      {"1~ || 2", "M1-|M2"},
      {"1~ [C7] 2", "M1~|[C7]M2"},
      {"1~ [1] 2", "M1-|H1|M2"},
      {"1~ | | 2", "M1-|M2"},
      {"1~0", "M1-0"},
      {"1~(5)", "M1-L5"},
      {"1 2 3 4~", "M1|M2|M3|M4-"},
      {"1_-", "M1_-"},
      {"1..", "M1."},
      {"#4_.-", "M#4_.-"},
      {"1 [C]", "[C]M1"},
      {"[C]", ""},
      {"|: 1 2 |: 3", "|:M1M2||:M3"},
      {"1 2 |: 3 4", "M1M2||:M3M4"},
  };
  // A tie survives one bar or a chord, but it becomes a prolong across a double bar, two bars, a
  // rest, a group, or the end of the line.
  for (const Case& c : cases) EXPECT_EQ(sig(c.line), c.sig) << c.line;
}

// Even with tie_at_end, a ~ closed inside a group, as in (1 2~), becomes a prolong.
TEST(parse_line, end_of_line_flag_ties_final_note) {
  EXPECT_EQ(sig("1 2 3 4~", true), "M1|M2|M3|M4~");
  EXPECT_EQ(sig("1 2 3 4~ |", true), "M1M2M3M4~");
  EXPECT_EQ(sig("(1 2~)", true), "L1|L2-");
}

// Each _ halves the beat, each - adds a beat, and a dot multiplies by 1.5. So 1__. is 0.25 × 1.5 =
// 0.375, 1_- is 0.5 + 1 = 1.5, and 1-. is 2 × 1.5 = 3. A lone 1~ has no next note, so it prolongs
// to 2. The full-width ·, ～ and — count as ., ~ and -.
TEST(parse_line, durations) {
  struct Case {
    const char* token;
    double beats;
  } cases[] = {
      {"1", 1},     {"1_", 0.5},  {"1__.", 0.375}, {"1-", 2},     {"1--", 3},
      {"1.", 1.5},  {"1_-", 1.5}, {"1~", 2},       {"1-.", 3},    {"1__", 0.25},
      {"1___", 0.125}, {"0-", 2}, {"1·", 1.5},     {"1～", 2},    {"1—", 2},
  };
  for (const Case& c : cases) {
    auto notes = parse_token(c.token);
    ASSERT_EQ(notes.size(), 1u) << c.token;
    EXPECT_DOUBLE_EQ(notes[0]->duration, c.beats) << c.token;
  }
  // Triplet notes last a third of a beat even when written with _.
  auto trip = parse_token("{1_ 2_ 3_}");
  EXPECT_DOUBLE_EQ(trip[0]->duration, 1.0 / 3);
  EXPECT_TRUE(trip[0]->triplet);
  auto grace = parse_token("^1 2");
  EXPECT_EQ(grace[0]->duration, 0);
  EXPECT_TRUE(grace[0]->grace);
}

// space_before marks a beam break and is set only when the line has a bar. It falls on a note that
// follows a space, but never on the first note of a measure, as in 1 2 | 3 4.
TEST(parse_line, beam_breaks_in_bar_mode_only) {
  auto notes = notes_of(parse_line("1 2 | 3 4"));
  std::vector<bool> got;
  for (auto& n : notes) got.push_back(n->space_before);
  EXPECT_EQ(got, (std::vector<bool>{false, true, false, true}));

  notes = notes_of(parse_line("2__2_ 3__3_ |"));
  EXPECT_FALSE(notes[1]->space_before);
  EXPECT_TRUE(notes[2]->space_before);

  notes = notes_of(parse_line("2_ ^3 3_ |"));
  EXPECT_FALSE(notes[1]->space_before);  // the grace note passes the break on
  EXPECT_TRUE(notes[2]->space_before);

  notes = notes_of(parse_line("1 {2 3 4} |"));
  EXPECT_TRUE(notes[1]->space_before);
  EXPECT_FALSE(notes[2]->space_before);

  // With no bar in the line, every space already starts a new measure, so no note is flagged.
  for (auto& n : notes_of(parse_line("1 2 3 4"))) EXPECT_FALSE(n->space_before);
}

// Columns count code points and are 1-based after base_col, so the 5 of "(5 6)" at offset 1 with
// base_col 5 is 5 + 1 + 1 = 7. The note keeps the low octave of its group as inherited.
TEST(parse_line, source_positions_count_code_points_and_indent) {
  auto notes = notes_of(parse_line("(5 6)", {.base_col = 5, .line_no = 7}));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]->src_col, 7);
  EXPECT_EQ(notes[0]->src_line, 7);
  EXPECT_EQ(notes[0]->src_oct_inherited, "low");
  EXPECT_EQ(notes[0]->src_head_len, 1);
  EXPECT_EQ(notes[0]->src_tail_len, 0);

  // The full-width brackets and ’ take one column each, so #4 at offset 4 is column 6 and 2 at
  // offset 10 is column 12. The head "#4’" and the tail "_·—" span three code points each, and the
  // — before 2 ties.
  notes = notes_of(parse_line("【1】 #4’_·—2", {.base_col = 1, .line_no = 2}));
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0]->src_col, 3);
  EXPECT_EQ(notes[1]->src_col, 6);
  EXPECT_EQ(notes[1]->src_head_len, 3);
  EXPECT_EQ(notes[1]->src_tail_len, 3);
  EXPECT_TRUE(notes[1]->tie_to_next);
  EXPECT_TRUE(notes[1]->src_oct_explicit);
  EXPECT_FALSE(notes[1]->src_oct_inherited);
  EXPECT_EQ(notes[2]->src_col, 12);

  // Grace notes carry no source column and no explicit-octave flag.
  notes = notes_of(parse_line("^#5' 1"));
  EXPECT_FALSE(notes[0]->src_col);
  EXPECT_FALSE(notes[0]->src_oct_explicit);

  // The x sits at offset 2, so with base_col 4 its column is 4 + 2 + 1 = 7.
  EXPECT_EQ(line_error("1 x", {.base_col = 4}).col(), 7);
}

struct ErrorCase {
  const char* line;
  const char* text;  // ParseError::format() without a line number
};

// Each expected column is the 1-based code point the error is blamed on, such as the comma of "0,"
// or the first extra underscore. The snippet is a window of the line around that column. A
// backslash or zero-width space is shown escaped inside the quotes but raw in the snippet.
TEST(parse_line, errors_have_exact_texts) {
  const ErrorCase cases[] = {
      {"(1 2", "第 1 个字符：未闭合的 (｜附近：(1 2｜建议：在合适位置补上闭括号 )"},
      {"{}", "第 1 个字符：三连音组 {} 里没有音符｜附近：{}｜建议：写成 {1 2 3}（正好三个音）"},
      {"{1 | 2 3}",
       "第 1 个字符：三连音组里不能有小节线｜附近：{1 | 2 3}｜建议：把 {} 里的音写在同一小节内，例如 {1 2 3}"},
      {"{1 2}",
       "第 1 个字符：三连音需要正好 3 个音，这里是 2 个｜附近：{1 2}｜建议：例如 {1 2 3}、{1_ 2_ 3_}；五连音 / 七连音暂不支持"},
      {"^0",
       "第 1 个字符：^ 后面必须紧跟一个音符 1–7｜附近：^0｜建议：例如 ^1 6（1 弹得快而轻，6 是主音）；倚音没有休止符，不能写 ^0"},
      {"#0",
       "第 1 个字符：# 必须紧贴下一个音符 1–7｜附近：#0｜建议：例如 #5、[#123]、(3)#6[7]；和弦请写 [#F]（休止符 0 无音高，不能带升号）"},
      {"0,",
       "第 2 个字符：休止符 0 没有音高，不能带八度后缀｜附近：0,｜建议：删掉 0 后面的 , 或 '；休止符写 0 / 0_ / 0- 即可"},
      {"2''",
       "第 2 个字符：倍高音只支持 1''，2 不能叠两个高音点｜附近：2''｜建议：2–7 写一个 ' 即可；更高的音请改用别的记谱方式"},
      {"1,'",
       "第 2 个字符：八度后缀只需一个｜附近：1,'｜建议：用 6,（低）或 1'（高）；两个点只支持 1''（倍高音）"},
      {"1 2 3 1____ 5 6 7 1",
       "第 8 个字符：减时线最多三条（三十二分音符）｜附近： 3 1____ 5 6｜建议：用 1_ / 1__ / 1___，不要超过三个 _"},
      {"1)", "第 2 个字符：多余的闭括号 )｜附近：1)｜建议：删掉多余的 )，或补上对应开括号"},
      {"||:", "第 3 个字符：冒号只能用在反复记号里｜附近：||:｜建议：开始反复写 |:，结束反复写 :|"},
      {"1''' 2", "第 4 个字符：八度后缀 ' 必须紧跟在音符数字后面｜附近：1''' 2｜建议：例如 6,（低音）或 1'（高音）"},
      {"1 —", "第 3 个字符：延长符 — 必须紧跟在音符后面｜附近：1 —｜建议：例如 3- 或 1~2（连音）"},
      {"^1.", "第 3 个字符：附点必须紧跟在音符后面｜附近：^1.｜建议：例如 1. 或 1.-"},
      {"^1_",
       "第 3 个字符：减时线 _ 必须紧跟在音符后面｜附近：^1_｜建议：例如 1_（八分）、1__（十六分）、1___（三十二分）"},
      {"8", "第 1 个字符：无法识别的字符 '8'｜附近：8｜建议：简谱音符为 1–7，休止符用 0"},
      {"x",
       "第 1 个字符：无法识别的字符 'x'｜附近：x｜建议：删掉该字母，或检查是否误输入（音符用 1–7、休止符用 0；和弦请写 [Am]）"},
      {"好",
       "第 1 个字符：无法识别的字符 '好'｜附近：好｜建议：删掉该字母，或检查是否误输入（音符用 1–7、休止符用 0；和弦请写 [Am]）"},
      {"１", "第 1 个字符：无法识别的字符 '１'｜附近：１｜建议：简谱音符为 1–7，休止符用 0（没有 8 / 9）"},
      {"<1", "第 1 个字符：无法识别的字符 '<'｜附近：<1｜建议：八度请用 () 低音、[] 或 【】 高音，或音符后缀 , / '；和弦如 [C]、[Am]"},
      {"1\\",
       "第 2 个字符：无法识别的字符 '\\\\'｜附近：1\\｜建议：仅支持 1–7 与休止符 0、#、^（倚音）、() [] 【】、{}（三连音）、,/ '、-~/—、_、.、空格与 | / || / |: / :|、[Am] 和弦"},
      {"1 \u200b",
       "第 3 个字符：无法识别的字符 '\\u200b'｜附近：1 \u200b｜建议：仅支持 1–7 与休止符 0、#、^（倚音）、() [] 【】、{}（三连音）、,/ '、-~/—、_、.、空格与 | / || / |: / :|、[Am] 和弦"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(line_error(c.line).format(), c.text) << c.line;
}

// x is at offset 9, so with base_col 2 it is at column 2 + 9 + 1 = 12. For an unclosed group, the
// snippet starts at its opening bracket. A sharp separated from its note is blamed on the #.
TEST(parse_line, errors_inside_groups_are_located_in_the_whole_line) {
  ParseError e = line_error("1 2 (3 4 x 5 6 7)", {.base_col = 2});
  EXPECT_EQ(e.col(), 12);
  EXPECT_EQ(e.snippet(), "3 4 x 5 6");  // taken from the group's content
  e = line_error("(1 2 3 4 5 6 7 1 2 3 4 5 6 7");
  EXPECT_EQ(e.snippet(), "(1 2 3 4 5 6 7 1");
  EXPECT_EQ(line_error("# 1").col(), 1);
}

// "1 " fills columns 1 and 2, so the first ( is column 3 and the opener past the limit is 3 +
// MAX_GROUP_DEPTH. Exactly MAX_GROUP_DEPTH nested braces still parse.
TEST(parse_line, deep_nesting_is_a_located_error) {
  std::string line = "1 ";
  for (int i = 0; i < 40; ++i) line += "(";
  line += "1";
  for (int i = 0; i < 40; ++i) line += ")";
  ParseError e = line_error(line);
  EXPECT_EQ(e.message(), "括号嵌套太深（最多 32 层）");
  EXPECT_EQ(e.col(), 3 + MAX_GROUP_DEPTH);
  EXPECT_EQ(e.suggestion(), "减少 ()、[]、【】、{} 的嵌套层数");

  std::string ok;
  for (int i = 0; i < MAX_GROUP_DEPTH; ++i) ok += "{";
  ok += "1 2 3";
  for (int i = 0; i < MAX_GROUP_DEPTH; ++i) ok += "}";
  EXPECT_EQ(parse_line(ok).at(0).notes.size(), 3u);

  // The tolerant reader reports the unclosed { when nothing closes, and the depth error when every
  // bracket does close.
  std::string deep(100000, '{');
  EXPECT_EQ(parse_line_tolerant(deep).error->message(), "未闭合的 {");
  std::string closed = std::string(5000, '[') + "1" + std::string(5000, ']');
  EXPECT_EQ(parse_line_tolerant(closed).error->message(), "括号嵌套太深（最多 32 层）");
}

// A chord inside a group, or a group holding only a chord, follows the same placement as a bare
// chord: it replaces an earlier one, moves on mid-measure, and falls back to the last measure at
// the end.
TEST(parse_line, chords_inside_groups_are_kept) {
  EXPECT_EQ(sig("([C]5 6) |"), "[C]L5L6");
  EXPECT_EQ(sig("1 ([C]5 6) | 7"), "M1L5L6|[C]M7");
  EXPECT_EQ(sig("{[Am]1 2 3} 4 |"), "[Am]M1TM2TM3TM4");
  EXPECT_EQ(sig("1 {[Am]1 2 3} | 4"), "M1M1TM2TM3T|[Am]M4");
  EXPECT_EQ(sig("[C] ([D]1) |"), "[D]L1");
  EXPECT_EQ(sig("1 2 ([G]) |"), "[G]M1M2");  // a lone chord group at the end still counts
  EXPECT_EQ(sig("[C] ([D]) 1 |"), "[D]M1");
  EXPECT_EQ(sig("1 | ([D])"), "[D]M1");
  EXPECT_EQ(sig("1 | ([D]) | 2"), "M1|[D]M2");
}

// Instead of throwing, the tolerant reader returns the measures read before the error together
// with the error. Notes before the error in its measure are kept, but a group holding the error is
// dropped whole.
TEST(parse_line, tolerant_reading_keeps_measures_before_the_problem) {
  auto r = parse_line_tolerant("1 2 | 3 x 4");
  EXPECT_EQ(line_sig(r.measures), "M1M2|M3");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->col(), 9);

  r = parse_line_tolerant("1 2 | (3 x)");
  EXPECT_EQ(line_sig(r.measures), "M1M2");
  EXPECT_EQ(r.error->message(), "无法识别的字符 'x'");

  // A blank line yields no measures and no error.
  r = parse_line_tolerant("   ");
  EXPECT_TRUE(r.measures.empty());
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(parse_line("").empty());
}

// A symbol is a root A–G, optionally sharpened or flattened, plus a known suffix; the rejected
// cases show that a bare sus, a slash chord, H and a trailing b all fail. When normalizing, the
// root is capitalized and suffix words are lowercased while M7 is kept. A leading b counts as a
// flat only before another root, so bbm gives bBm and be7 gives bE7, but bm and bdim keep B.
// Non-chords are only trimmed.
TEST(chord_symbols, grammar_and_canonical_form) {
  for (const char* yes : {"am", "C#m7", "Cmaj7", "bB", "F#dim", "G7", " C ", "Bbm", "csus4"})
    EXPECT_TRUE(detail::is_chord_symbol(yes)) << yes;
  for (const char* no : {"Csus", "C/E", "123", "", "H", "Cm7b"})
    EXPECT_FALSE(detail::is_chord_symbol(no)) << no;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"am7", "Am7"}, {"CMaj7", "Cmaj7"}, {"#f", "#F"}, {"Bbm", "Bbm"}, {"bbm", "bBm"},
      {"CM7", "CM7"}, {"cm7", "Cm7"},     {"bm", "Bm"}, {"bdim", "Bdim"}, {"b", "B"},
      {"bb", "bB"},   {"be7", "bE7"},     {"CSUS2", "Csus2"}, {" 1 2 ", "1 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::normalize_chord(c.in), c.out) << c.in;
}

// The token order is sharp, degree, written octave mark, underlines, one dot, dashes, then ~ only
// when the note ties to a next one, so 1._ becomes 1_. and ·· becomes one dot. The octave of a []
// or () group is not written ([5] gives 5), while an explicit mark such as 5' is kept.
TEST(note_writer, writes_canonical_tokens) {
  struct Case {
    const char* line;
    std::size_t index;
    const char* token;
  } cases[] = {
      {"#4_.-~5", 0, "#4_.-~"}, {"1._", 0, "1_."},     {"1—2", 0, "1~"},  {"1~", 0, "1-"},
      {"1··", 0, "1."},         {"1_-", 0, "1_-"},     {"{1- 2 3}", 0, "1-"},
      {"^#5'", 0, "^#5'"},      {"1", 0, "1"},         {"[5]", 0, "5"},   {"[1'']", 0, "1''"},
      {"(5) 1,", 0, "5"},       {"(5) 1,", 1, "1,"},   {"(5')", 0, "5'"}, {"0--", 0, "0--"},
      {"1 2 3 4~", 3, "4-"},    {"[0_]", 0, "0_"},     {"6,_.", 0, "6,_."},
  };
  for (const Case& c : cases) {
    auto notes = parse_token(c.line, 0, 1);
    ASSERT_GT(notes.size(), c.index) << c.line;
    EXPECT_EQ(full_note_token(*notes[c.index]), c.token) << c.line;
  }
}

// note_to_token writes the octave from the flags, so [5] edited to low gives 5,. A rest never gets
// an octave mark, and a grace note writes no duration even with underlines set.
TEST(note_writer, octave_edits_and_rests) {
  auto n = parse_token("[5]", 0, 1)[0];
  n->high = false;
  n->low = true;
  EXPECT_EQ(note_to_token(*n), "5,");
  Note rest{.num = "0"};
  rest.high = true;
  EXPECT_EQ(note_to_token(rest), "0");
  Note grace{.num = "3"};
  grace.grace = true;
  grace.underline = 2;
  EXPECT_EQ(note_duration_token(grace), "");
}

// The counts give the written form: 1 underline and 2 dashes make 0.5 + 2 = 2.5, written as 1_--.
// Out-of-range requests are clamped, so 5 underlines become 3 and -2 dashes become none.
TEST(note_writer, apply_note_duration_sets_written_duration) {
  auto n = parse_token("1_-")[0];
  EXPECT_DOUBLE_EQ(n->duration, 1.5);
  EXPECT_EQ(prolong_mark_count(*n), 1);
  apply_note_duration(*n, 1, false, 2);
  EXPECT_DOUBLE_EQ(n->duration, 2.5);
  EXPECT_EQ(full_note_token(*n), "1_--");
  apply_note_duration(*n, 5, false, -2);
  EXPECT_EQ(n->underline, 3);
  EXPECT_EQ(prolong_mark_count(*n), 0);
  EXPECT_FALSE(n->prolong);

  // A dotted 1 lasts 1.5. The tie is kept unless the last argument is false.
  auto tied = parse_token("1~2")[0];
  apply_note_duration(*tied, 0, true, 0);
  EXPECT_TRUE(tied->tie_to_next);
  apply_note_duration(*tied, 0, true, 0, false);
  EXPECT_FALSE(tied->tie_to_next);
  EXPECT_DOUBLE_EQ(tied->duration, 1.5);

  // A triplet note keeps a third of a beat when underlined, and only its written token changes.
  auto trip = parse_token("{1 2 3}")[0];
  apply_note_duration(*trip, 1);
  EXPECT_DOUBLE_EQ(trip->duration, 1.0 / 3);
  EXPECT_EQ(full_note_token(*trip), "1_");
}

// Each note is parsed, written and parsed again, and both notes must compare equal. A 2 is
// appended after a tie, because a ~ with no note after it would read as a prolong.
TEST(note_writer, round_trip_gives_the_same_note) {
  const char* tokens[] = {"1",     "#4_.-~", "0__",  "1''",  "6,--",   "^#5'", "7'___.",
                          "3.--",  "#2,_-",  "0.",   "5'-",  "^1''",   "4__.", "1~"};
  for (const char* tok : tokens) {
    auto a = parse_token(std::string(tok) + (std::string(tok).ends_with("~") ? "2" : ""));
    const std::string written = full_note_token(*a[0]);
    auto b = parse_token(written + (a[0]->tie_to_next ? "2" : ""));
    EXPECT_EQ(*a[0], *b[0]) << tok << " -> " << written;
  }
}

// Full-width letters fold to ASCII, and blank input, including the ideographic space, gives an
// empty key. A lone lowercase b is the key B, while bB keeps b as a prefix.
TEST(header_values, normalize_key) {
  EXPECT_EQ(normalize_key("f"), "F");
  EXPECT_EQ(normalize_key("#c"), "#C");
  EXPECT_EQ(normalize_key("ｂＢ"), "bB");
  EXPECT_EQ(normalize_key("b"), "B");
  EXPECT_EQ(normalize_key(" \u3000"), "");
  for (const char* bad : {"Am", "H", "#", "bb7", "BB"}) {
    EXPECT_EQ(error_of([&] { normalize_key(bad); }), "曲调格式应为 A–G、#A–#G 或 bA–bG，例如 C、#F、bB") << bad;
  }
}

// A full-width slash and spaces are accepted. Only the four listed signatures pass, and they are
// compared as text, so 04/4 fails. Input without a slash gets the format message rather than the
// unsupported one.
TEST(header_values, normalize_time_signature) {
  EXPECT_EQ(normalize_time_signature("3/4"), "3/4");
  EXPECT_EQ(normalize_time_signature("3／4"), "3/4");
  EXPECT_EQ(normalize_time_signature(" 3 / 4 "), "3/4");
  EXPECT_EQ(normalize_time_signature(""), "");
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"3:4", "拍号格式应为 2/4、3/4、4/4、6/8，例如 4/4"},
      {"9/8", "暂不支持拍号 '9/8'，可选：2/4、3/4、4/4、6/8"},
      {"5/4", "暂不支持拍号 '5/4'，可选：2/4、3/4、4/4、6/8"},
      {"04/4", "暂不支持拍号 '04/4'，可选：2/4、3/4、4/4、6/8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { normalize_time_signature(c.in); }), c.msg) << c.in;
  }
}

// Full-width digits count, so ０９０ is 90. An overlong run of digits reports the range message,
// while decimals, signs, suffixes and ² report the integer message.
TEST(header_values, normalize_bpm) {
  EXPECT_EQ(normalize_bpm("０９０"), 90);
  EXPECT_EQ(normalize_bpm(" 120 "), 120);
  EXPECT_EQ(normalize_bpm(""), std::nullopt);
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"29", "BPM 应在 30–300 之间"},        {"301", "BPM 应在 30–300 之间"},
      {"99999999999999999999", "BPM 应在 30–300 之间"},
      {"120.5", "BPM 应为 30–300 的整数"},    {"-90", "BPM 应为 30–300 的整数"},
      {"90bpm", "BPM 应为 30–300 的整数"},    {"²", "BPM 应为 30–300 的整数"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { normalize_bpm(c.in); }), c.msg) << c.in;
  }
}

// A key line may carry a label in any case and either colon, or be a bare key; a bare full-width
// ＃F is not taken. A labelled bad key throws instead of yielding nothing, and a bare number is not
// read as BPM.
TEST(header_lines, extraction_and_kinds) {
  EXPECT_EQ(extract_key_from_line("key: ＃f"), "#F");
  EXPECT_EQ(extract_key_from_line("曲调：bB"), "bB");
  EXPECT_EQ(extract_key_from_line("C"), "C");
  EXPECT_EQ(extract_key_from_line("＃F"), std::nullopt);
  EXPECT_EQ(extract_key_from_line("1 2 3"), std::nullopt);
  EXPECT_THROW(extract_key_from_line("KEY : Am"), ValueError);
  EXPECT_EQ(extract_time_signature_from_line("Time Signature: 6/8"), "6/8");
  EXPECT_EQ(extract_time_signature_from_line("拍号: 3/4"), "3/4");
  EXPECT_EQ(extract_time_signature_from_line("6 ／ 8"), "6/8");
  EXPECT_EQ(extract_time_signature_from_line("meter：2/4"), "2/4");
  EXPECT_EQ(extract_time_signature_from_line("1 2"), std::nullopt);
  EXPECT_EQ(extract_bpm_from_line("Bpm: 96"), 96);
  EXPECT_EQ(extract_bpm_from_line("120"), std::nullopt);

  // A tempo line needs a value after its label, so a bare "BPM:" is read as a lyric line. Text,
  // punctuation, chord-only lines and dashes count as lyrics, while notes, rests, bars and header
  // values do not.
  for (const char* t : {"BPM: 96", "速度：96", "bpm:96"}) EXPECT_TRUE(is_tempo_line(t)) << t;
  EXPECT_FALSE(is_tempo_line("BPM:"));
  EXPECT_TRUE(is_lyric_line("BPM:"));
  for (const char* t : {"一 闪 一 闪", "la, la!", "[C]", "— —", "渐慢"})
    EXPECT_TRUE(is_lyric_line(t)) << t;
  for (const char* t : {"0 0 0 0", "| |", ":|", "曲调: C", "4/4", "C", "1 2", "", "  "})
    EXPECT_FALSE(is_lyric_line(t)) << t;
}

// The span defaults to 2 measures, and a target BPM may follow a comma or 、. Slowing words give
// factor 0.8 and speeding words 1.25. Without a colon, as in 渐慢 4, the line is not a mark.
TEST(gradual_lines, marks_and_errors) {
  struct Case {
    const char* line;
    int measures;
    std::optional<int> bpm;
    double factor;
  } cases[] = {
      {"渐慢", 2, std::nullopt, 0.8},   {"rit", 2, std::nullopt, 0.8},
      {"RIT.", 2, std::nullopt, 0.8},   {"accel: 4", 4, std::nullopt, 1.25},
      {"rit.: 4, 60", 4, 60, 0.8},      {"渐快：, 120", 2, 120, 1.25},
      {"渐慢:", 2, std::nullopt, 0.8},  {"渐快: +3、90", 3, 90, 1.25},
  };
  for (const Case& c : cases) {
    auto m = extract_gradual_mark(c.line, 5);
    ASSERT_TRUE(m) << c.line;
    EXPECT_EQ(m->measure, 5);
    EXPECT_EQ(m->measures, c.measures) << c.line;
    EXPECT_EQ(m->bpm, c.bpm) << c.line;
    EXPECT_DOUBLE_EQ(m->factor, c.factor) << c.line;
    EXPECT_TRUE(m->gradual);
  }
  EXPECT_FALSE(extract_gradual_mark("渐慢 4", 0));
  EXPECT_FALSE(is_gradual_line("accelerando"));
  struct Bad {
    const char* line;
    const char* msg;
  } bad[] = {
      {"accel: 0", "渐变的小节数至少是 1 小节"},
      {"accel: -2", "渐变的小节数至少是 1 小节"},
      {"渐快: x", "渐变的小节数应为正整数（收到『x』）"},
      {"渐慢: 4, 60, 1", "渐变行的写法是『渐慢: 小节数, 目标 BPM』"},
      {"渐慢: 4, 20", "BPM 应在 30–300 之间"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(error_of([&] { extract_gradual_mark(b.line, 0); }), b.msg) << b.line;
  }
}

// A second mark at the same measure replaces the first, records the newer line and warns. A plain
// mark inside a running gradual one, which here starts at measure 3 and spans 4, is kept beside it
// with a truncation warning. A merge without a sink happens silently.
TEST(tempo_merge, replaces_same_measure_and_reports_truncation) {
  TempoEntries entries;
  std::vector<std::string> notes;
  WarningSink sink = [&](const std::string& s) { notes.push_back(s); };
  merge_tempo_mark(entries, TempoMark{.measure = 2, .bpm = 80}, 3, sink);
  merge_tempo_mark(entries, TempoMark{.measure = 2, .bpm = 96}, 4, sink);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, 4);
  EXPECT_EQ(notes.back(), "第 4 行：同一位置又写了一次速度，以后写的 96 为准");

  auto rit = *extract_gradual_mark("渐慢: 4", 3);
  merge_tempo_mark(entries, rit, 6, sink);
  merge_tempo_mark(entries, TempoMark{.measure = 4, .bpm = 100}, 8, sink);
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(notes.back(), "第 8 行：上一处渐变还没走完就换了速度，渐变在这里截断");

  merge_tempo_mark(entries, *extract_gradual_mark("rit", 4), 9, sink);
  EXPECT_EQ(notes.back(), "第 9 行：同一位置又写了一次速度，以后写的 渐变（按倍率） 为准");
  merge_tempo_mark(entries, *extract_gradual_mark("rit: 2, 60", 4), 10);
  EXPECT_EQ(entries.back().first, 10);
  merge_tempo_mark(entries, *extract_gradual_mark("rit: 2, 70", 4), 11, sink);
  EXPECT_EQ(notes.back(), "第 11 行：同一位置又写了一次速度，以后写的 渐变到 70 为准");
}

// Syllables fill notes in order, and any surplus is reported with its count and text. Bars in the
// lyric confine each part to its measure, so c is surplus and the last note stays empty.
TEST(lyrics, attach_in_order_and_by_bar) {
  std::vector<std::string> notes;
  WarningSink sink = [&](const std::string& s) { notes.push_back(s); };
  auto line = parse_line("1 2 3 4");
  attach_lyrics_to_measures(line, "a b c d e", 0, std::nullopt, sink);
  EXPECT_EQ(line[3].notes[0]->lyric(), "d");
  EXPECT_EQ(notes.back(), "歌词比音符多 1 个字（e），这部分没有对应音符");

  line = parse_line("1 2 | 3 4");
  attach_lyrics_to_measures(line, "a b c | d", 0, std::nullopt, sink);
  EXPECT_EQ(line[0].notes[1]->lyric(), "b");
  EXPECT_EQ(line[1].notes[0]->lyric(), "d");
  EXPECT_TRUE(line[1].notes[1]->lyrics.empty());
  EXPECT_EQ(notes.back(), "歌词比音符多 1 个字（c），这部分没有对应音符");

  // Verse 1 fills the second slot and leaves an empty first one. Leading and doubled lyric bars
  // add no measures, and verse_of gives empty text for a missing verse.
  line = parse_line("1 2 | 3 4");
  attach_lyrics_to_measures(line, "| a b || c d |", 1);
  EXPECT_EQ(line[0].notes[0]->lyrics, (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(line[1].notes[1]->lyrics, (std::vector<std::string>{"", "d"}));
  EXPECT_EQ(verse_row_count(*line[1].notes[1]), 2);
  EXPECT_EQ(verse_of(*line[1].notes[1], 0), "");
  EXPECT_EQ(verse_of(*line[1].notes[1], 5), "");

  line = parse_line("1 2 3 4");
  attach_lyrics_to_measures(line, "a | b c d", 0, false);
  EXPECT_EQ(line[1].notes[0]->lyric(), "b");

  // Grace notes take no syllable.
  line = parse_line("^1 2 3");
  attach_lyrics_to_measures(line, "a b");
  EXPECT_TRUE(line[0].notes[0]->lyrics.empty());
  EXPECT_EQ(line[0].notes[1]->lyric(), "a");
  EXPECT_EQ(line[1].notes[0]->lyric(), "b");
}

// Every note in the line is numbered from 0, grace notes, triplet notes and rests included.
TEST(lyrics, stamp_src_ord_counts_grace_notes_and_rests) {
  auto line = parse_line("^1 2 | {3 4 5} 0");
  stamp_src_ord(line);
  std::vector<int> ords;
  for (auto& n : notes_of(line)) ords.push_back(*n->src_ord);
  EXPECT_EQ(ords, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

namespace {
// Entries are numbered from 1 in the given order, with no indent.
std::vector<ScoreEntry> entries(std::initializer_list<const char*> lines) {
  std::vector<ScoreEntry> out;
  int n = 1;
  for (const char* l : lines) out.push_back({.line_no = n++, .text = l});
  return out;
}

std::string score_error(const std::vector<ScoreEntry>& es) {
  return error_of([&] { parse_score(es); });
}
}  // namespace

// A ~ that ends a line ties to the next score line, across lyric lines, one bar and a leading
// chord. Otherwise it is a prolong of 2 beats: when no score line follows, when the next line
// holds only bars, before a rest or grace note, after a double bar, or when written as —.
TEST(parse_score, end_of_line_ties) {
  struct Case {
    std::vector<ScoreEntry> body;
    bool tied;
  } cases[] = {
      {entries({"1 2 3 4~", "5 6 7 1"}), true},
      {entries({"1 2 3 4~", "la la", "5 6 7 1"}), true},
      {entries({"1 2 3 4~|", "5 6 7 1"}), true},
      {entries({"1 2 3 4~ |", "[C] 5 6 7 1"}), true},
      {entries({"1 2 3 4~"}), false},
      {entries({"1 2 3 4~", "| |"}), false},
      {entries({"1 2 3 4—", "5 6 7 1"}), false},
      {entries({"1 2 3 4~ ||", "5 6 7 1"}), false},
      // a tie before a rest or a grace note prolongs, as it does inside a line
      {entries({"1 2 3 4~", "0 6 7 1"}), false},
      {entries({"1 2 3 4~", "^1 6 7 1"}), false},
      {entries({"1 2 3 4~ |", "| 5 6 7 1"}), false},
  };
  for (const Case& c : cases) {
    ParsedScore s = parse_score(c.body);
    const Note& four = *s[0].back().notes.back();
    EXPECT_EQ(four.tie_to_next, c.tied) << c.body[0].text << " / " << c.body.back().text;
    EXPECT_DOUBLE_EQ(four.duration, c.tied ? 1.0 : 2.0) << c.body[0].text;
  }
}

// A tempo line applies at the number of measures read before it: 0, then 4 after four measures,
// then 6 after two more. A gradual mark with no score line after it is still listed, but a notice
// is sent.
TEST(parse_score, tempo_marks_and_notices) {
  std::vector<std::string> notices;
  WarningSink sink = [&](const std::string& s) { notices.push_back(s); };
  ParsedScore s = parse_score(entries({"速度: 90", "1 2 3 4", "BPM: 120", "5 6 7 1 | 1", "渐慢"}), sink);
  ASSERT_EQ(s.tempo_marks.size(), 3u);
  EXPECT_EQ(s.tempo_marks[0].measure, 0);
  EXPECT_EQ(s.tempo_marks[1].measure, 4);
  EXPECT_EQ(s.tempo_marks[2].measure, 6);
  EXPECT_EQ(notices, (std::vector<std::string>{"第 5 行：速度/渐变行之后没有谱面行了，这一处不生效"}));

  EXPECT_TRUE(parse_score({}).empty());
  // Errors carry their entry's line number. A header written among body lines is parsed as notes.
  // The column adds the indent: x at offset 2 with indent 2 is 2 + 2 + 1 = 5. The ScoreParseError
  // keeps the ParseError as its cause.
  EXPECT_EQ(score_error(entries({"1 2", "速度: 20"})), "第 2 行: BPM 应在 30–300 之间");
  EXPECT_EQ(score_error(entries({"la la", "1 2"})), "第 1 行: 歌词行前需要有谱面行");
  EXPECT_EQ(score_error(entries({"1 2", "曲调: C"})),
            "第 2 行，第 1 个字符：无法识别的字符 '曲'｜附近：曲调: C｜建议：删掉该字母，或检查是否误输入（音符用 1–7、休止符用 0；和弦请写 [Am]）");
  EXPECT_EQ(score_error({{.line_no = 9, .text = "1 x", .indent = 2}}),
            "第 9 行，第 5 个字符：无法识别的字符 'x'｜附近：1 x｜建议：删掉该字母，或检查是否误输入（音符用 1–7、休止符用 0；和弦请写 [Am]）");
  try {
    parse_score(entries({"1 2 (3"}));
    FAIL();
  } catch (const ScoreParseError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause()), ParseError);
  }
}

// Each lyric line after a score line fills the next verse, and a tempo line between them does not
// break the count. A line with no notes restarts the verses, so x overwrites a while e stays in
// verse 1. src_ord counts across the whole score line, so 1 in "5 6 | 7 1" is 3.
TEST(parse_score, lyric_verses_and_line_kinds) {
  std::vector<std::string> notices;
  WarningSink sink = [&](const std::string& s) { notices.push_back(s); };
  ParsedScore s = parse_score(
      entries({"1 2 3 4", "a b c d", "BPM: 100", "e f g h i", "| |", "x y | z", "5 6 | 7 1", "p q"}),
      sink);
  ASSERT_EQ(s.size(), 2u);
  // after a line without notes the verses start again at 0
  EXPECT_EQ(s[0][0].notes[0]->lyrics, (std::vector<std::string>{"x", "e"}));
  EXPECT_EQ(s[0][3].notes[0]->lyrics, (std::vector<std::string>{"d", "h"}));
  EXPECT_EQ(notices.at(0), "第 4 行：歌词比音符多 1 个字（i），这部分没有对应音符");
  EXPECT_EQ(s[1][0].notes[0]->lyric(), "p");
  EXPECT_EQ(*s[1][1].notes[1]->src_ord, 3);
  EXPECT_EQ(*s[1][1].notes[1]->src_line, 7);
  EXPECT_EQ(s[0][2].notes[0]->lyric(), "z");  // matched in order under a blank-separated line
}

// A measure draws one chord: a chord that another takes the place of is named with its line
// and column, and a chord carried on to the next measure is not.
TEST(parse_score, a_chord_that_another_replaces_is_named) {
  struct Case {
    const char* line;
    int indent;
    const char* sig;
    std::vector<std::string> notices;
  };
  // Each expected notice is the chord's line and column, its name, this rule, and the chord drawn
  // instead. The column adds the indent, so [C] at offset 0 with indent 2 is column 3.
  const std::string rule = " 没有画出：一个小节只画一个和弦，这里画的是 ";
  const Case cases[] = {
      // After the notes: it waits, and the line ends on a measure that has one.
      {"[G]2 5, [C]1- |", 0, "[G]M2L5M1-", {"第 1 行，第 9 个字符：和弦 C" + rule + "G"}},
      // Carried on, then replaced by the next measure's own chord.
      {"[G]2 5, [C]1- | [D]3 4 |", 0, "[G]M2L5M1-|[D]M3M4", {"第 1 行，第 9 个字符：和弦 C" + rule + "D"}},
      {"[C][G] 1 2 |", 2, "[G]M1M2", {"第 1 行，第 3 个字符：和弦 C" + rule + "G"}},
      {"[C] ([D]1) |", 0, "[D]L1", {"第 1 行，第 1 个字符：和弦 C" + rule + "D"}},
      // Carried to a measure without one: drawn there, nothing to say.
      {"[G]2 5, [C]1- | 3 4 |", 0, "[G]M2L5M1-|[C]M3M4", {}},
      {"1 [C] 2 | 3 4 [D]", 0, "M1M2|[C]M3M4", {"第 1 行，第 15 个字符：和弦 D" + rule + "C"}},
  };
  // The notices come from parse_score only when a sink is passed.
  for (const Case& c : cases) {
    std::vector<std::string> notices;
    const ParsedScore s = parse_score({{.line_no = 1, .text = c.line, .indent = c.indent}},
                                      [&](const std::string& n) { notices.push_back(n); });
    ASSERT_EQ(s.size(), 1u) << c.line;
    EXPECT_EQ(line_sig(s[0]), c.sig) << c.line;
    EXPECT_EQ(notices, c.notices) << c.line;
  }
  // A line read on its own says nothing unless asked.
  EXPECT_EQ(sig("[G]2 5, [C]1- |"), "[G]M2L5M1-");
}
