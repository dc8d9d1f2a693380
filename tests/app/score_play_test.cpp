/*
 * These tests cover build_play_plan and the plan's lookups. build_play_plan turns a ParsedScore
 * into timed, pitched events, together with tempos, warnings and counts. The parse helper feeds
 * each non-blank line to parse_score as a ScoreEntry with its 1-based source line number. The
 * cases fix the pitch for each key, octave marks and sharps, grace timing, tie merging, repeat
 * expansion and its limits, and tempo marks against a header BPM. They also cover the
 * fifteen-minute cut, looking up a note and a measure by position, measure slices and the sample
 * fields on events.
 */
#include "numbra/app/score_play.h"

#include <gtest/gtest.h>

#include "numbra/support/text.h"

using namespace numbra;
using namespace numbra::app;

namespace {

// Lines are numbered before blank ones are dropped, so each entry keeps its source line; the third
// field is left empty.
ParsedScore parse(const std::string& body) {
  std::vector<ScoreEntry> entries;
  int n = 0;
  for (const auto& line : text::splitlines(body)) {
    ++n;
    const std::string t = text::strip(line);
    if (!t.empty()) entries.push_back({n, t, std::nullopt});
  }
  return parse_score(entries);
}

std::vector<int> midis(const ScorePlayPlan& p) {
  std::vector<int> out;
  for (const auto& e : p.events) out.push_back(e.midi);
  return out;
}

std::vector<PlayKey> keys(const ScorePlayPlan& p) {
  std::vector<PlayKey> out;
  for (const auto& e : p.events) out.push_back(e.key());
  return out;
}

}  // namespace

TEST(score_play, plain_score_at_default_tempo_in_several_keys) {
  const auto parsed = parse("1 2 3 4 | 5 6 7 1");
  const auto plan = build_play_plan(parsed);
  // At the default 80 BPM a beat is 60/80 = 0.75 s, so eight quarter notes last 6.0 s. The default
  // tonic is 72, and the final "1" has no octave mark, so it is 72 again.
  ASSERT_EQ(plan.events.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_DOUBLE_EQ(plan.events[i].start, 0.75 * static_cast<double>(i));
    EXPECT_DOUBLE_EQ(plan.events[i].duration, 0.75);
  }
  EXPECT_DOUBLE_EQ(plan.seconds, 6.0);
  EXPECT_EQ(plan.bpm, 80);
  EXPECT_EQ(midis(plan), (std::vector<int>{72, 74, 76, 77, 79, 81, 83, 72}));
  EXPECT_EQ(plan.starts.size(), 8u);
  EXPECT_TRUE(plan.playable());
  // Keys with or without "1=" and spacing are read. Keys that are not recognised, including "#E",
  // "xyz" and the empty key, leave the first note at the default 72.
  struct Case { const char* key; int first; } cases[] = {
      {"G", 67}, {"#F", 66}, {"bB", 70}, {"1=G", 67}, {"1 = #F", 66}, {"#E", 72}, {"xyz", 72}, {"", 72}};
  for (const auto& c : cases) {
    EXPECT_EQ(build_play_plan(parsed, {.key = c.key}).events[0].midi, c.first) << c.key;
  }
  // E lies above the default tonic (76) and F below it (65).
  EXPECT_EQ(tonic_midi("E"), 76);
  EXPECT_EQ(tonic_midi("F"), 65);
}

TEST(score_play, note_midi_octaves_and_sharps) {
  Note n{.num = "1", .high = true, .high2 = true};
  // Each high mark raises an octave: 72 + 24 = 96. The low 5 is 79 − 12 = 67, and the sharp 4 is
  // 77 + 1 = 78. "0" and "8" have no pitch.
  EXPECT_EQ(note_midi(n), 96);
  Note low{.num = "5", .low = true};
  EXPECT_EQ(note_midi(low), 67);
  Note sharp{.num = "4", .sharp = true};
  EXPECT_EQ(note_midi(sharp), 78);
  EXPECT_FALSE(note_midi(Note{.num = "0"}));
  EXPECT_FALSE(note_midi(Note{.num = "8"}));
}

TEST(score_play, rests_graces_and_ties) {
  // A grace note before the first note starts at 0 and delays that note by 0.07 s.
  auto plan = build_play_plan(parse("^1 2 3 4"));
  ASSERT_EQ(plan.events.size(), 4u);
  EXPECT_TRUE(plan.events[0].grace);
  EXPECT_DOUBLE_EQ(plan.events[0].start, 0.0);
  EXPECT_DOUBLE_EQ(plan.events[0].duration, 0.07);
  EXPECT_DOUBLE_EQ(plan.events[1].start, 0.07);

  // Tied equal pitches merge; a tie to another pitch plays both.
  plan = build_play_plan(parse("5~ 5 6 7"));
  ASSERT_EQ(plan.events.size(), 3u);
  // "5~ 5" merge into one event of 0.75 × 2 = 1.5 s.
  EXPECT_DOUBLE_EQ(plan.events[0].duration, 1.5);
  plan = build_play_plan(parse("5~ 6 6 7"));
  EXPECT_EQ(plan.events.size(), 4u);

  // A grace before a main note of 0.1 s lasts half of it.
  plan = build_play_plan(parse("1 ^2 3___ 4"), {.bpm = "75"});  // 1/8 beat at 75 BPM = 0.1 s
  ASSERT_EQ(plan.events.size(), 4u);
  EXPECT_TRUE(plan.events[1].grace);
  EXPECT_DOUBLE_EQ(plan.events[1].duration, 0.05);
  EXPECT_DOUBLE_EQ(plan.events[1].start, 0.75);  // no room before: never before the previous start
  EXPECT_EQ(plan.rest_count, 0);

  plan = build_play_plan(parse("0 0 0 0"));
  // A score of only rests gets its own error and counts its rests; an empty score gets a different
  // error.
  EXPECT_EQ(plan.error, "谱面里没有能发声的音（只有休止符？）");
  EXPECT_EQ(plan.rest_count, 4);
  EXPECT_FALSE(plan.playable());
  EXPECT_EQ(build_play_plan(ParsedScore{}).error, "谱面里还没有小节");
}

TEST(score_play, repeats_expand_or_warn) {
  auto plan = build_play_plan(parse("|: 1 2 :| 3"));
  // The repeated pair plays twice before "3", and repeat_passes reports 2.
  EXPECT_EQ(midis(plan), (std::vector<int>{72, 74, 72, 74, 76}));
  EXPECT_EQ(plan.repeat_passes, 2);
  EXPECT_EQ(plan.warning, "");

  // A closing mark without an opening mark falls back to a single pass with a warning.
  plan = build_play_plan(parse("1 2 :| 3"));
  EXPECT_EQ(plan.events.size(), 3u);
  EXPECT_EQ(plan.repeat_passes, 1);
  EXPECT_EQ(plan.warning, "反复记号不完整（|: 与 :| 没配成对），本次按单遍演奏");

  // 2100 notes with two repeat pairs exceed the expansion limit.
  std::string body;
  // 105 lines of five measures, each with four eighths, give 2100 notes; repeat pairs wrap the
  // first line and the second line.
  for (int line = 0; line < 105; ++line) {
    std::string row;
    for (int m = 0; m < 5; ++m) {
      const bool open = (line == 0 && m == 0) || (line == 1 && m == 0);
      const bool close = (line == 0 && m == 4) || (line == 1 && m == 4);
      row += (open ? "|: " : "") + std::string("1_1_ 1_1_") + (close ? " :| " : " | ");
    }
    body += row + "\n";
  }
  plan = build_play_plan(parse(body), {.bpm = "300"});
  EXPECT_EQ(plan.note_count, 2100);
  EXPECT_EQ(plan.repeat_passes, 1);
  // rfind at position 0 checks that the warning starts with this text.
  EXPECT_EQ(plan.warning.rfind("反复段太长（展开后超过 4000 个音），本次按单遍演奏", 0), 0u);
}

TEST(score_play, tempo_marks_and_header_bpm) {
  // A ritardando over two measures from 80 to 60: eight ramp notes.
  const auto parsed = parse("1 2 3 4\n渐慢: 2, 60\n1 2 3 4 | 5 6 7 1");
  auto plan = build_play_plan(parsed);
  ASSERT_EQ(plan.events.size(), 12u);
  // The ramp steps 2.5 BPM per note from 80 to 60 over eight notes. Each note lasts 60/tempo
  // seconds, so the first ramp note lasts 60/77.5.
  const double expected[] = {77.5, 75, 72.5, 70, 67.5, 65, 62.5, 60};
  for (int k = 0; k < 8; ++k)
    EXPECT_NEAR(plan.events[4 + k].duration, 60.0 / expected[k], 1e-9) << k;
  EXPECT_EQ(plan.warning, "已按谱面变速演奏（1 处换速）");
  EXPECT_FALSE(plan.tempos.empty());

  // The header BPM overrides every tempo line and adds no tempo warning.
  plan = build_play_plan(parsed, {.bpm = "120"});
  // With the header BPM at 120, each beat lasts 60/120 = 0.5 s.
  for (const auto& e : plan.events) EXPECT_DOUBLE_EQ(e.duration, 0.5);
  EXPECT_EQ(plan.warning, "");
  EXPECT_TRUE(plan.tempos.empty());
}

TEST(score_play, gradual_without_target_and_plain_marks) {
  struct Case { TempoMark mark; double last_tempo; } cases[] = {
      {TempoMark{.measure = 1, .bpm = std::nullopt, .gradual = true, .measures = 1, .factor = 0.8}, 64},
      {TempoMark{.measure = 1, .bpm = std::nullopt, .gradual = true, .measures = 1, .factor = 1.25}, 100},
      {TempoMark{.measure = 1, .bpm = 140}, 140},
      // A plain mark without a value keeps the tempo in force.
      {TempoMark{.measure = 1, .bpm = std::nullopt}, 80},
  };
  for (const auto& c : cases) {
    ParsedScore p = parse("1 2 3 4 | 5 6 7 1");
    p.tempo_marks = {c.mark};
    const auto plan = build_play_plan(p);
    // Only the last note's duration is checked: a factor of 0.8 gives 80 × 0.8 = 64 BPM, and 1.25
    // gives 100.
    EXPECT_NEAR(plan.events.back().duration, 60.0 / c.last_tempo, 1e-9);
  }
  // A gradual target equal to the running tempo has no effect and says so.
  ParsedScore p = parse("1 2 3 4 | 5 6 7 1");
  p.tempo_marks = {TempoMark{.measure = 1, .bpm = 80, .gradual = true, .measures = 2}};
  EXPECT_EQ(build_play_plan(p).warning, "渐变的目标和当时速度相同，没有变化（1 处）");
  // A tempo line without a value after a change keeps the changed tempo.
  p.tempo_marks = {TempoMark{.measure = 0, .bpm = 120}, TempoMark{.measure = 1, .bpm = std::nullopt}};
  // 60/120 = 0.5 s, so the tempo of 120 set at measure 0 is still in force.
  EXPECT_NEAR(build_play_plan(p).events.back().duration, 0.5, 1e-9);
}

TEST(score_play, long_scores_are_cut_at_fifteen_minutes) {
  std::string body;
  // 100 lines × 4 measures × 4 beats is 1600 beats, which at 60 BPM is 1600 s, so the play is cut
  // at 900 s.
  for (int i = 0; i < 100; ++i) body += "1--- | 2--- | 3--- | 4---\n";  // 1600 beats
  const auto plan = build_play_plan(parse(body), {.bpm = "60"});
  EXPECT_LE(plan.seconds, 900.0);
  EXPECT_DOUBLE_EQ(plan.seconds, 900.0);
  EXPECT_EQ(plan.warning, "曲谱超过 15 分钟，只演奏了前 15 分 00 秒");
}

TEST(score_play, lookups_by_position_and_measure) {
  const auto plan = build_play_plan(parse("1 2 0 4 | 5 6 7 1"));
  // Each note lasts 0.75 s, so the second note spans 0.75–1.5 and the rest spans 1.5–2.25. Measure
  // 1 starts at 4 × 0.75 = 3.0.
  EXPECT_EQ(plan.note_at(0.75), (PlayKey{0, 1}));
  EXPECT_EQ(plan.note_at(1.5), (PlayKey{0, 1}));  // exactly at its end still lit
  EXPECT_FALSE(plan.note_at(1.6));                // rest gap
  EXPECT_EQ(plan.measure_at(1.6), 0);
  EXPECT_FALSE(plan.note_at(plan.seconds + 0.01));
  EXPECT_EQ(plan.measure_at(plan.seconds + 0.01), 1);
  // A position before 0 maps to the first note, and a position past the end maps to the last
  // measure but to no note.
  EXPECT_EQ(plan.note_at(-3), (PlayKey{0, 0}));
  EXPECT_EQ(plan.measure_start(1), 3.0);
  EXPECT_FALSE(plan.measure_start(5));
  EXPECT_FALSE(ScorePlayPlan{}.note_at(0));
  EXPECT_FALSE(ScorePlayPlan{}.measure_at(0));
}

TEST(score_play, slices_of_measures) {
  const auto plan = build_play_plan(parse("|: 1 2 | 3 4 :| 5 6"));
  // Measure 1 is within the repeat, so the slice holds its notes from both passes. Times are
  // rebased so the slice starts at 0.
  auto s = slice_measures(&plan, 1, 0);  // a count of 0 takes one measure
  ASSERT_TRUE(s);
  EXPECT_EQ(keys(*s), (std::vector<PlayKey>{{1, 0}, {1, 1}, {1, 0}, {1, 1}}));
  EXPECT_DOUBLE_EQ(s->events.front().start, 0.0);
  // The first pass of measure 1 starts at 1.5 and the second at 4.5, after measure 0 replays;
  // rebased, the second pass starts at 3.0.
  EXPECT_DOUBLE_EQ(s->events[2].start, 3.0);  // the gap where measure 0 played again stays silent
  EXPECT_EQ(s->rest_count, 0);
  EXPECT_TRUE(s->tempos.empty());
  // A measure that does not exist, a fractional measure and a null plan each give no slice.
  EXPECT_FALSE(slice_measures(&plan, 9, 1));
  EXPECT_FALSE(slice_measures(&plan, 0.5, 1));
  EXPECT_FALSE(slice_measures(nullptr, 0, 1));
}

TEST(score_play, events_carry_sample_slots) {
  // The harmonica kind is carried on each event, and the "#4" event on a chromatic harmonica is
  // marked as a slide.
  const auto plan = build_play_plan(parse("1 #4 1''"), {.harmonica_kind = "chromatic"});
  ASSERT_EQ(plan.events.size(), 3u);
  EXPECT_EQ(plan.events[0].harmonica_kind, "chromatic");
  EXPECT_EQ(plan.events[0].sample_key, "1");
  EXPECT_EQ(plan.events[1].sample_key, "#4");
  EXPECT_TRUE(plan.events[1].slide);
  // An unknown kind such as "banjo" falls back to "diatonic".
  EXPECT_EQ(build_play_plan(parse("1"), {.harmonica_kind = "banjo"}).harmonica_kind, "diatonic");
  const auto timed = plan.timed_events();
  EXPECT_EQ(timed[0].midi, 72);
  EXPECT_EQ(timed[0].sample_key, "1");
}
