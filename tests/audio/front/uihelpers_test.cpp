/*
 * Checks the plain helpers behind the audio draft interface. They cover text labels for tuning,
 * confidence, duration and the draft summary, and picking the first audio file from a dropped
 * list. They also cover key choices, the time span to analyse, the draft dialog's default options,
 * and the draft-text parse check. Each helper is tested directly with hand-built inputs.
 */
#include "numbra/audio/front/uihelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "numbra/support/errors.h"

using namespace numbra::audio;
namespace fs = std::filesystem;

TEST(UiFormatting, CentsAndConfidenceLabels) {
  // A small offset and a missing value share the "near standard" label. Other offsets show signed
  // whole cents, so 12.5 is shown as +12.
  EXPECT_EQ(format_cents(0.6), "接近标准音（A4=440Hz）");
  EXPECT_EQ(format_cents(std::nullopt), "接近标准音（A4=440Hz）");
  EXPECT_EQ(format_cents(-12.4), "A4=440Hz，偏离 -12 音分");
  EXPECT_EQ(format_cents(12.5), "A4=440Hz，偏离 +12 音分");
  // Labels match regardless of case. An unknown label passes through unchanged, and an empty or
  // missing one shows a dash.
  EXPECT_EQ(confidence_label("HIGH"), "高");
  EXPECT_EQ(confidence_label("ambiguous"), "不确定");
  EXPECT_EQ(confidence_label("odd"), "odd");
  EXPECT_EQ(confidence_label(""), "—");
  EXPECT_EQ(confidence_label(std::nullopt), "—");
  // 3723 s is 1 h 2 min 3 s.
  EXPECT_EQ(format_duration(3723), "1:02:03");
}

TEST(UiFiles, FirstAudioPathSkipsTextAndMissingFiles) {
  fs::path dir = fs::temp_directory_path() / "numbra_uihelpers_test";
  fs::create_directories(dir);
  std::ofstream(dir / "a.txt") << "x";
  std::ofstream(dir / "B.FLAC") << "x";
  // Only an existing file with an audio extension counts, whatever the extension's case. The text
  // file and the missing mp3 are skipped.
  auto found = first_audio_path({(dir / "a.txt").string(), (dir / "missing.mp3").string(), (dir / "B.FLAC").string()});
  EXPECT_EQ(found, (dir / "B.FLAC").string());
  EXPECT_FALSE(first_audio_path({(dir / "a.txt").string()}).has_value());
  fs::remove_all(dir);
}

TEST(UiKeys, ChoicesAndFields) {
  auto choices = key_choices();
  // There are 12 tonics in two modes. Entry 12 is tonic 0 minor, so all the majors come before the
  // minors.
  ASSERT_EQ(choices.size(), 24u);
  EXPECT_EQ(key_choice_map()[12].second, (std::pair<int, std::string>{0, "minor"}));
  // Minor keys are written as their relative major, so tonic 9 minor gives C. Flats use a leading
  // b, as in bA.
  EXPECT_EQ(key_field_of(9, "minor"), "C");
  EXPECT_EQ(key_field_of(8, "major"), "bA");
}

TEST(UiDraftSummary, JoinsCountsAndTime) {
  NumbraDraft d;
  d.measure_count = 8;
  d.note_count = 30;
  // The time 2.34 s is shown to one decimal as 2.3. When there are low-confidence spots, that
  // count is shown instead of the time.
  EXPECT_EQ(draft_summary_text(d, 2.34), "8 小节 · 30 个音 · 0 个和弦 · 生成用时 2.3 秒");
  d.low_confidence = 2;
  EXPECT_EQ(draft_summary_text(d), "8 小节 · 30 个音 · 0 个和弦 · 2 处低置信");
}

TEST(UiSpans, UsesSpanAndSpanOptions) {
  AudioAnalysis a;
  a.source_duration = 100;
  a.start_seconds = 0.3;
  a.end_seconds = 99.6;
  // Trimming 0.3 s and 0.4 s off the ends of a 100 s source still counts as the whole file. A 0.6
  // s trim at either end counts as a span.
  EXPECT_FALSE(uses_span(a));
  a.start_seconds = 0.6;
  EXPECT_TRUE(uses_span(a));
  a.start_seconds = 0.0;
  a.end_seconds = 99.4;
  EXPECT_TRUE(uses_span(a));

  AnalysisOptions base;
  auto [plain, e1] = analysis_span_options(base, "", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->start_seconds, 0.0);
  EXPECT_FALSE(plain->end_seconds);
  // The padded " 1:15 " is trimmed and read as 75 s. An empty end takes the given duration, 200.
  auto [cut, e2] = analysis_span_options(base, " 1:15 ", "", 200);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->start_seconds, 75.0);
  EXPECT_EQ(cut->end_seconds, 200.0);
  // An end before the start gives no options, just the message.
  auto [bad, e3] = analysis_span_options(base, "1:00", "0:30", 200);
  EXPECT_FALSE(bad);
  EXPECT_EQ(e3, "终点 0:30 要晚于起点 1:00");
}

TEST(UiDraftOptions, DefaultsWithoutAnalysis) {
  DraftDialogInput in;
  in.path = "/music/小星星.mp3";
  in.engines = {{"轻量（Basic Pitch ONNX）", "light"}, {"高精度（keyvane sidecar）", "keyvane"}};
  in.time_signature = "5/4";
  // With no analysis or preferences, the first engine and C major at 120 BPM are used. The title
  // is the file stem plus 音频初稿.
  DraftOptions o = draft_options(in);
  EXPECT_EQ(o.engine(), "light");
  EXPECT_EQ(o.tonic_pc(), 0);
  EXPECT_EQ(o.mode(), "major");
  EXPECT_EQ(o.bpm(), 120);
  EXPECT_EQ(o.time_signature(), "4/4");
  EXPECT_EQ(o.title(), "小星星（音频初稿）");
  EXPECT_EQ(o.downbeat_sec(), 0.0);
  EXPECT_EQ(o.grid(), 0.5);
  EXPECT_EQ(o.range(), "auto");
  EXPECT_EQ(o.measures_per_line(), 4);
  EXPECT_TRUE(o.trim_intro());
  EXPECT_FALSE(o.metre_from_analysis());
}

TEST(UiDraftOptions, BpmShiftAndPreferences) {
  DraftDialogInput in;
  in.path = "a.wav";
  in.engines = {{"L", "light"}, {"K", "keyvane"}};
  in.bpm = 400;
  // A BPM of 400 comes out as 300, and 59.5 comes out as 60.
  EXPECT_EQ(draft_options(in).bpm(), 300);
  in.bpm = 59.5;
  EXPECT_EQ(draft_options(in).bpm(), 60);
  AudioAnalysis a;
  a.downbeat_seconds = 2.0;
  a.bpm_int = 120;
  a.time_signature = "3/4";
  a.end_seconds = 50.0;
  in.analysis.emplace(a);
  in.bpm.reset();
  in.beat_shift = -1;
  // Preferences override the engine, grid, range, measures per line and intro trimming.
  in.preferences = Json{{"engine", "keyvane"}, {"grid", 0.25}, {"range", "vocal"}, {"measures_per_line", 8},
                        {"trim_intro", false}};
  DraftOptions o = draft_options(in);
  // A beat shift of -1 at 120 BPM moves the analysed downbeat back one 0.5 s beat, from 2.0 to
  // 1.5.
  EXPECT_DOUBLE_EQ(o.downbeat_sec(), 1.5);
  EXPECT_EQ(o.time_signature(), "3/4");
  EXPECT_EQ(o.engine(), "keyvane");
  EXPECT_EQ(o.grid(), 0.25);
  EXPECT_EQ(o.range(), "vocal");
  EXPECT_EQ(o.measures_per_line(), 8);
  EXPECT_FALSE(o.trim_intro());
  EXPECT_EQ(o.end_seconds(), 50.0);
  // The metre left as the analysis filled it in may be settled by the melody; one chosen stands.
  EXPECT_TRUE(o.metre_from_analysis());
  in.time_signature = "4/4";
  EXPECT_FALSE(draft_options(in).metre_from_analysis());
  // So may the tempo among the analysis's levels, unless the user gave another.
  a.bpm_candidates = {120, 60, 240};
  in.analysis.emplace(a);
  EXPECT_EQ(draft_options(in).bpm_candidates(), a.bpm_candidates);
  // A user BPM equal to the analysed 120 keeps the candidate tempos, while 60 clears them.
  in.bpm = 120;
  EXPECT_EQ(draft_options(in).bpm_candidates(), a.bpm_candidates);
  in.bpm = 60;
  EXPECT_TRUE(draft_options(in).bpm_candidates().empty());
  in.bpm.reset();
  // With no engines and no preferences to fall back on, draft_options throws an AudioError in
  // phase 参数.
  in.engines.clear();
  in.preferences.reset();
  try {
    draft_options(in);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.phase(), "参数");
  }
}

TEST(UiParseGate, RejectsAnInvalidToken) {
  // A "#" comment line is accepted, while the token 9x makes parsing throw ValueError.
  EXPECT_NO_THROW(parse_draft_text("t\n曲调:C\n拍号:4/4\nBPM:96\n\n# c\n1 2 3 4 |\n"));
  EXPECT_THROW(parse_draft_text("t\n曲调:C\n拍号:4/4\nBPM:96\n\n1 2 9x 4 |\n"), numbra::ValueError);
}
