/*
 * Checks the step that writes a quantized score as draft text in numbered notation, and the
 * readers that split that text back apart. Small helpers build QuantItem, QuantMeasure and
 * QuantizedScore values directly, so these tests bypass quantize and can hand build_draft bars
 * that do not add up. build_draft is checked for header and comment lines, pitch degrees relative
 * to the tonic, duration marks, ties, rests as zeros, octave clamping, chord labels, tempo and
 * metre normalisation, its per-bar beat check and the optional parse callback. split_draft_text
 * and score_lines_from_text then read such text back.
 */
#include "numbra/audio/transcription/text.h"

#include <gtest/gtest.h>

#include "numbra/support/errors.h"
#include "tests/fixtures/test_support.h"

using namespace numbra::audio;
using test_support::error_of;

namespace {

// Source times and confidence are set only for a pitched item given t0 >= 0; rests, and items left
// at the default -1, carry no t_start.
QuantItem item(std::optional<int> midi, double start, double dur, bool tie = false, double t0 = -1, double t1 = -1,
               double conf = 0.9) {
  QuantItem it;
  it.midi = midi;
  it.start = start;
  it.duration = dur;
  it.tie_to_next = tie;
  if (midi && t0 >= 0) {
    it.t_start = t0;
    it.t_end = t1;
    it.confidence = conf;
  }
  return it;
}

// A bar's start beat is its index times the beats per bar, so bar 1 in 4/4 starts at beat 4.
QuantMeasure measure(int index, std::vector<QuantItem> items, double bpb = 4.0) {
  return {index, index * bpb, std::move(items)};
}

QuantizedScore score(std::vector<QuantMeasure> ms, double bpb = 4.0) {
  QuantizedScore q;
  q.beats_per_bar = bpb;
  q.measures = std::move(ms);
  return q;
}

// A fixed title, tempo, source, engine and date make the header exact enough to compare whole
// strings.
BuildDraftOptions opts(std::string title = "小星星") {
  BuildDraftOptions o;
  o.title = std::move(title);
  o.bpm = 96;
  o.source = "小星星.mp3";
  o.engine = "light";
  o.date = "2026-10-22";
  return o;
}

}  // namespace

TEST(BuildDraft, WritesHeaderCommentsAndScoreLines) {
  QuantizedScore q = score({measure(0, {item(60, 0, 1, false, 0.0, 0.5), item(60, 1, 1, false, 0.5, 1.0),
                                        item(67, 2, 1, false, 1.0, 1.5), item(67, 3, 1, false, 1.5, 2.0)}),
                            measure(1, {item(69, 4, 1, false, 2.0, 2.5, 0.3), item(69, 5, 1, false, 2.5, 3.0),
                                        item(67, 6, 2, false, 3.0, 4.0)})});
  q.warnings = {"测试警告"};
  BuildDraftOptions o = opts();
  // The doubled # is reduced to one, while the empty entry and the blank-comment entry leave no
  // line.
  o.extra_comments = {"## 转谱用时 1.0 秒", "", "  # "};
  o.start_seconds = 10.0;
  // Chords are keyed by bar index; the G for bar 7 matches no bar, so two chords count and only C
  // and F are written.
  NumbraDraft d = build_draft(q, {{0, "C", 8.6, false}, {1, "F", 3.0, true}, {7, "G", 1.0, true}}, o);
  // In C, midi 60, 67 and 69 are degrees 1, 5 and 6, and the two-beat 67 takes one dash.
  EXPECT_EQ(d.text,
            "小星星\n曲调:C\n拍号:4/4\nBPM:96\n\n"
            "# 由音频生成 · 小星星.mp3 · 引擎 light · 2026-10-22\n"
            "# 转谱用时 1.0 秒\n"
            "# 注意：测试警告\n"
            "[C] 1 1 5 5 | [F] 6 6 5- |\n");
  EXPECT_EQ(d.measure_count, 2);
  EXPECT_EQ(d.note_count, 7);
  EXPECT_EQ(d.rest_count, 0);
  EXPECT_EQ(d.chord_count, 2);
  ASSERT_EQ(d.note_spans.size(), 7u);
  // Span times add start_seconds, so 2.0 + 10 = 12.0. The fourth field is the token's slot in its
  // bar: 0 for the 69 and 2 for the closing 67. The only item given confidence 0.3 is the one
  // whose last field is true.
  EXPECT_EQ(d.note_spans[4], (SpanEntry{12.0, 12.5, 1, 0, 69, true}));
  EXPECT_EQ(d.note_spans[6], (SpanEntry{13.0, 14.0, 1, 2, 67, false}));
}

TEST(BuildDraft, LongRestsAreWrittenAsZerosAndTakeSlots) {
  QuantizedScore q = score({measure(0, {item(std::nullopt, 0, 4)}),
                            measure(1, {item(std::nullopt, 4, 2), item(67, 6, 1, false, 1, 2), item(69, 7, 1, false, 2, 3)})});
  NumbraDraft d = build_draft(q, {}, opts());
  // Each rest beat is written as one 0, so the four-beat rest becomes four tokens and the two-beat
  // rest two, while rest_count counts the two rest items.
  EXPECT_NE(d.text.find("0 0 0 0 | 0 0 5 6 |\n"), std::string::npos);
  EXPECT_EQ(d.rest_count, 2);
  ASSERT_EQ(d.note_spans.size(), 2u);
  // The two zeros fill slots 0 and 1, which pushes 67 and 69 to slots 2 and 3.
  EXPECT_EQ(d.note_spans[0].slot, 2);
  EXPECT_EQ(d.note_spans[1].slot, 3);
}

TEST(BuildDraft, TieOverBarLineAndMinorKeyComment) {
  QuantizedScore q = score({measure(0, {item(std::nullopt, 0, 2), item(64, 2, 2, true, 1, 3)}),
                            measure(1, {item(64, 4, 1, false, 1, 3), item(std::nullopt, 5, 3)})});
  BuildDraftOptions o = opts();
  // Pitch class 9 in minor is A minor, which is written in its relative major with tonic C, so 64
  // is written 3.
  o.tonic_pc = 9;
  o.mode = "minor";
  NumbraDraft d = build_draft(q, {}, o);
  EXPECT_NE(d.text.find("曲调:C\n"), std::string::npos);
  EXPECT_NE(d.text.find("# 检测 A 小调，按关系大调 1=C 记谱（小调主音是 6）\n"), std::string::npos);
  // The two-beat tied 64 becomes 3-~, and its tail in the next bar is a plain 3.
  EXPECT_NE(d.text.find("0 0 3-~ | 3 0 0 0 |\n"), std::string::npos);
  ASSERT_EQ(d.note_spans.size(), 2u);
  // Both pieces were given the same source onset, and each span keeps it.
  EXPECT_EQ(d.note_spans[0].t_start, d.note_spans[1].t_start);
}

TEST(BuildDraft, ClampsOctavesWithWarning) {
  QuantizedScore q = score({measure(0, {item(60, 0, 1), item(62, 1, 1), item(64, 2, 1), item(88, 3, 1)})});
  NumbraDraft d = build_draft(q, {}, opts());
  // 88 is 28 semitones above 60, degree 3 two octaves up; it is written only one octave up, at the
  // limit, with a warning.
  EXPECT_NE(d.text.find("1 2 3 3' |"), std::string::npos);
  EXPECT_NE(d.text.find("# 注意：1 个音超出八度记号范围（±1 个八度），已按边界记谱，音高需校对\n"), std::string::npos);
}

TEST(BuildDraft, TitlesAreMadeSafe) {
  const std::pair<const char*, const char*> cases[] = {
      {"#1 热门", "曲 #1 热门"}, {"BPM 练习", "BPM 练习"}, {"bpm:慢", "曲 bpm:慢"},
      {"  两个   空格 ", "两个 空格"}, {"", "音频草稿"}, {"曲调:C", "曲 曲调:C"}};
  // A title that starts with # or would read as a header key with a colon gains a prefix. Runs of
  // spaces shrink to one, the ends are trimmed, and an empty title gets a default.
  for (auto [in, out] : cases) EXPECT_EQ(safe_title(in), out) << in;
}

TEST(BuildDraft, TempoAndMetreAreNormalised) {
  QuantizedScore q = score({measure(0, {item(60, 0, 4)})});
  BuildDraftOptions o = opts();
  o.bpm = 29.6;
  o.time_signature = "5/4";
  NumbraDraft d = build_draft(q, {}, o);
  // 29.6 rounds to 30 and 300.4 to 300, and 5/4 is written as 4/4.
  EXPECT_EQ(d.bpm, 30);
  EXPECT_EQ(d.time_signature, "4/4");
  o.bpm = 300.4;
  EXPECT_EQ(build_draft(q, {}, o).bpm, 300);
  o.time_signature = "3/4";
  // A known metre whose beats per bar differ from the quantized 4 throws instead of being
  // replaced.
  EXPECT_EQ(error_of([&] { build_draft(q, {}, o); }), "拍号 3/4 期望 3.00 拍/小节，与量化的 4.00 不一致");
}

TEST(BuildDraft, BeatSelfCheckAndParseGate) {
  QuantizedScore bad = score({measure(2, {item(60, 8, 1)})});
  try {
    build_draft(bad, {}, opts());
    FAIL();
  } catch (const AudioError& e) {
    // Bar index 2 is reported as bar 3, and the phase text is checked as well.
    EXPECT_STREQ(e.what(), "第 3 小节时值合计 1.0000，拍号期望 4.00（生成器内部错误）");
    EXPECT_EQ(e.phase(), "成谱");
  }
  BuildDraftOptions o = opts();
  std::string seen;
  o.parse_fn = [&](const std::string& t) {
    seen = t;
    throw numbra::ValueError("拒绝");
  };
  // parse_fn receives the finished text, and its ValueError reaches the caller.
  EXPECT_THROW(build_draft(score({measure(0, {item(60, 0, 4)})}), {}, o), numbra::ValueError);
  EXPECT_NE(seen.find("1--- |"), std::string::npos);
}

TEST(DurationMarks, CoverEveryTokenDuration) {
  const std::pair<double, const char*> cases[] = {{4.0, "---"}, {3.0, "--"}, {2.0, "-"},    {1.5, "."},  {1.0, ""},
                                                  {0.75, "_."}, {0.5, "_"},  {0.375, "__."}, {0.25, "__"}, {0.125, "___"}};
  // Each token duration maps to its own dash, dot and underline marks; a duration outside this
  // set, such as 0.3, throws.
  for (auto [d, m] : cases) EXPECT_EQ(duration_marks(d), m) << d;
  EXPECT_EQ(error_of([&] { duration_marks(0.3); }), "时值 0.300000 拍不能写成单个 token（量化层漏拆了）");
}

TEST(BeatsPerBar, FollowsTheMetre) {
  // 6/8 counts 3 beats, as six eighths span three quarter beats; an empty metre means 4.
  EXPECT_DOUBLE_EQ(beats_per_bar("6/8"), 3.0);
  EXPECT_DOUBLE_EQ(beats_per_bar("2/4"), 2.0);
  EXPECT_DOUBLE_EQ(beats_per_bar("3/4"), 3.0);
  EXPECT_DOUBLE_EQ(beats_per_bar(""), 4.0);
}

TEST(SplitDraftText, ReadsBackGeneratedText) {
  QuantizedScore q = score({measure(0, {item(66, 0, 4)})});
  NumbraDraft d = build_draft(q, {}, opts("标题"));
  // The header fields come back as written, and the body begins at the first comment line; midi 66
  // in C is written #4.
  DraftParts p = split_draft_text(d.text);
  EXPECT_EQ(p.title, "标题");
  EXPECT_EQ(p.key, "C");
  EXPECT_EQ(p.time_signature, "4/4");
  EXPECT_EQ(p.bpm, 96);
  EXPECT_TRUE(p.body.rfind("# 由音频生成", 0) == 0);
  EXPECT_EQ(p.body.substr(p.body.size() - 7), "#4--- |");
  EXPECT_EQ(score_lines_from_text(d.text), (std::vector<std::pair<int, std::string>>{{2, "#4--- |"}}));
}

TEST(SplitDraftText, ToleratesHandEditedHeaders) {
  // Spaces after the colon and CRLF line endings are accepted. With no title line the title is
  // empty, and a non-numeric bpm gives no value.
  DraftParts p = split_draft_text("曲调: C\r\nbpm: abc\r\n\r\n1 2 |\n");
  EXPECT_EQ(p.title, "");
  EXPECT_EQ(p.key, "C");
  EXPECT_FALSE(p.bpm.has_value());
  EXPECT_EQ(p.body, "1 2 |");
  // 96.5 reads back as 96.
  EXPECT_EQ(split_draft_text("t\nbpm: 96.5\n").bpm, 96);
  EXPECT_EQ(split_draft_text("").title, "");
}

TEST(ScoreLinesFromText, KeepsSharpLinesSkipsComments) {
  auto lines = score_lines_from_text("t\n\n# 注意：x\n#\n#4 5 6 |\n  # c\n1 |\n");
  // #4 opens a sharp note, so that line is kept, while a lone #, # with text and an indented #
  // line are comments. Line numbers count from 0 at the first line after the header: here blank 0,
  // comment 1, lone # 2, score 3.
  EXPECT_EQ(lines, (std::vector<std::pair<int, std::string>>{{3, "#4 5 6 |"}, {5, "1 |"}}));
}
