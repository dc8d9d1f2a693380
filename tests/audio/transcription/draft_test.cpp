#include "numbra/audio/transcription/draft.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "numbra/audio/transcription/numbra_map.h"
#include "numbra/audio/transcription/quantize.h"
#include "numbra/audio/transcription/trim.h"
#include "numbra/score/parser.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"
#include "tests/fixtures/test_support.h"

using namespace numbra::audio;
namespace fs = std::filesystem;

namespace {

NoteEvent note(double s, double e, int midi, double conf = 0.9) { return {s, e, midi, conf, conf}; }

// Quarter notes at 120 BPM (0.5 s per beat) from `start`, each sounding 90 % of its beat.
std::vector<NoteEvent> quarters(const std::vector<int>& midis, double start = 0.0, double beat = 0.5) {
  std::vector<NoteEvent> out;
  for (std::size_t i = 0; i < midis.size(); ++i) {
    if (midis[i] < 0) continue;  // a rest
    out.push_back(note(start + i * beat, start + i * beat + 0.9 * beat, midis[i]));
  }
  return out;
}

// The draft text's parse gate: the score parser over the body's score lines.
void parse_gate(const std::string& text) {
  std::vector<numbra::ScoreEntry> entries;
  for (const auto& [line, t] : score_lines_from_text(text)) entries.push_back({line, t, std::nullopt});
  numbra::parse_score(entries);
}

Json reply_of(const std::vector<NoteEvent>& notes) {
  Json r;
  r["version"] = 1;
  r["notes"] = Json::array();
  for (const NoteEvent& n : notes)
    r["notes"].push_back({{"onset", n.start}, {"offset", n.end}, {"midi", n.midi},
                          {"velocity", n.velocity * 127}, {"confidence", n.confidence}});
  return r;
}

using test_support::ScopedEnv;

// Drafts through the stub keyvane engine: a silent recording of `seconds`, the stub replying
// with `notes`. The engine-time comment varies from run to run, so it is checked and removed.
class DraftThroughStub : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("numbra_draft_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  NumbraDraft draft(const std::vector<NoteEvent>& notes, DraftFields fields, double seconds = 0.0) {
    double end = 1.0;
    for (const NoteEvent& n : notes) end = std::max(end, n.end + 0.5);
    const fs::path wav = dir_ / "小星星.wav";
    write_wav16(wav, std::vector<float>(static_cast<std::size_t>((seconds > 0 ? seconds : end) * 22050), 0.0f), 22050);
    std::ofstream(dir_ / "reply.json") << reply_of(notes).dump();
    ScopedEnv engine("NUMBRA_KEYVANE_ENGINE", KEYVANE_STUB);
    ScopedEnv reply("KEYVANE_STUB_REPLY", (dir_ / "reply.json").string());
    ScopedEnv user("NUMBRA_USER_DIR", (dir_ / "user").string());
    fields.engine = KEYVANE;
    DraftRun run;
    run.parse_fn = parse_gate;
    run.date = "2026-10-22";
    run.progress = [this](const std::string& stage, double f) { stages_.push_back({stage, f}); };
    NumbraDraft d = draft_from_file(wav.string(), DraftOptions(fields), run);
    const std::string timing = "# 转谱用时 ";
    std::size_t at = d.text.find(timing);
    EXPECT_NE(at, std::string::npos);
    std::size_t eol = d.text.find('\n', at);
    timing_line_ = d.text.substr(at, eol - at);
    d.text.erase(at, eol - at + 1);
    return d;
  }

  fs::path dir_;
  std::string timing_line_;
  std::vector<std::pair<std::string, double>> stages_;
};

const std::string HEADER_C = "小星星\n曲调:C\n拍号:4/4\nBPM:120\n\n# 由音频生成 · 小星星.wav · 引擎 keyvane · 2026-10-22\n";

}  // namespace

TEST_F(DraftThroughStub, SimpleTune) {
  NumbraDraft d = draft(quarters({60, 60, 67, 67, 69, 69, 67, -1, 65, 65, 64, 64, 62, 62, 60, -1}), {});
  EXPECT_EQ(d.text, HEADER_C +
                        "# 旋律线较单薄（平均每小节 2.0 个音级），未标和弦；需要时手写 [C] 这种标记\n"
                        "1 1 5 5 | 6 6 5- | 4 4 3 3 | 2 2 1 0 |\n");
  EXPECT_TRUE(numbra::text::ends_with(timing_line_, " · 14 个音符")) << timing_line_;
  EXPECT_EQ(d.summary(), "4 小节 · 14 音 · 0 和弦");
  EXPECT_EQ(d.title, "小星星");
  EXPECT_EQ(d.note_spans.size(), 14u);
  EXPECT_EQ(d.note_spans[6], (SpanEntry{3.0, 3.45, 1, 2, 67, false}));
  EXPECT_EQ(d.source_path, (dir_ / "小星星.wav").string());
  EXPECT_FALSE(d.end_seconds.has_value());
  std::vector<std::string> names;
  for (const auto& [stage, f] : stages_)
    if (names.empty() || names.back() != stage) names.push_back(stage);
  EXPECT_EQ(names, (std::vector<std::string>{"转谱", "旋律", "量化", "和声", "成谱"}));
  EXPECT_DOUBLE_EQ(stages_.front().second, 0.06);
}

TEST_F(DraftThroughStub, MinorKeyIsWrittenInTheRelativeMajor) {
  DraftFields f;
  f.tonic_pc = 9;
  f.mode = "minor";
  f.title = "小调";
  NumbraDraft d = draft(quarters({69, 69, 72, 72, 76, 76, 72, 72, 69, -1, -1, -1}), f);
  EXPECT_EQ(d.text,
            "小调\n曲调:C\n拍号:4/4\nBPM:120\n\n# 由音频生成 · 小星星.wav · 引擎 keyvane · 2026-10-22\n"
            "# 检测 A 小调，按关系大调 1=C 记谱（小调主音是 6）\n"
            "# 旋律线较单薄（平均每小节 1.7 个音级），未标和弦；需要时手写 [C] 这种标记\n"
            "6, 6, 1 1 | 3 3 1 1 | 6, 0 0 0 |\n");
}

TEST_F(DraftThroughStub, ChordsOverAnAccompaniment) {
  std::vector<NoteEvent> notes = quarters({76, 77, 79, 76, 77, 77, 72, 69, 74, 71, 74, 77, 72, 76, 79, -1});
  const int triads[4][3] = {{48, 52, 55}, {53, 57, 60}, {55, 59, 62}, {48, 52, 55}};
  for (int bar = 0; bar < 4; ++bar)
    for (int p : triads[bar]) notes.push_back(note(bar * 2.0, bar * 2.0 + 1.9, p, 0.6));
  NumbraDraft d = draft(notes, {});
  EXPECT_EQ(d.text, HEADER_C + "[C] 3 4 5 3 | [F] 4 4 1 6, | [G] 2 7, 2 4 | [C] 1 3 5 0 |\n");
  EXPECT_EQ(d.chord_count, 4);
}

TEST_F(DraftThroughStub, IntroAndOutroAreTrimmed) {
  std::vector<int> midis = {84, 83, 81, 79, 77, 76, 74, 72};  // intro run
  for (int i = 0; i < 6; ++i) midis.insert(midis.end(), {60, 64, 67, 64});
  midis.insert(midis.end(), {72, 71, 69, 67, 65, 64, 62, -1});  // outro run
  NumbraDraft d = draft(quarters(midis), {});
  EXPECT_EQ(d.text, HEADER_C +
                        "# 已裁掉开头 2 小节（引子）和结尾 2 小节（尾奏），只留反复出现的主题；要完整谱面请关掉「裁掉引子/尾奏」\n"
                        "[C] 1 3 5 3 | [C] 1 3 5 3 | [C] 1 3 5 3 | [C] 1 3 5 3 |\n[C] 1 3 5 3 | [C] 1 3 5 3 |\n");
  ASSERT_FALSE(d.note_spans.empty());
  EXPECT_EQ(d.note_spans.front().measure, 0);
  EXPECT_DOUBLE_EQ(d.note_spans.front().t_start, 4.0);
}

TEST_F(DraftThroughStub, TooDenseNotesAreDroppedWithANotice) {
  std::vector<NoteEvent> notes = quarters({60, 62, 64, 65, 67, 65, 64, 62});
  notes.insert(notes.begin() + 1, note(0.1, 0.45, 62));  // on the same eighth as the first note
  NumbraDraft d = draft(notes, {});
  EXPECT_NE(d.text.find("# 注意：1 个音与前一音落在同一网格点（过密），已丢弃后到的那个（同一拍点放不下两个音）\n"),
            std::string::npos);
}

TEST_F(DraftThroughStub, FreeRhythmIsNoticed) {
  std::vector<NoteEvent> notes;
  for (int i = 1; i <= 7; ++i) notes.push_back(note(i * 0.5 - 0.1, i * 0.5 + 0.3, 60 + i));
  NumbraDraft d = draft(notes, {});
  EXPECT_NE(d.text.find("# 注意：节奏比较自由（演奏与节拍网格有系统性偏移 0.20 拍），时值供参考\n"), std::string::npos);
}

TEST_F(DraftThroughStub, OctavesBeyondOneMarkAreClamped) {
  NumbraDraft d = draft(quarters({60, 62, 64, 60, 62, 64, 60, 86}), {});
  // A lone stepwise line: no chord marks (see LoneLinesGetChordsOnlyWhenTheyOutlineThem).
  EXPECT_EQ(d.text, HEADER_C +
                        "# 旋律线较单薄（平均每小节 0.0 个音级），未标和弦；需要时手写 [C] 这种标记\n"
                        "# 注意：1 个音超出八度记号范围（±1 个八度），已按边界记谱，音高需校对\n"
                        "1 2 3 1 | 2 3 1 2' |\n");
}

TEST_F(DraftThroughStub, SpanCommentsAndTimesInFileSeconds) {
  DraftFields f;
  f.start_seconds = 0.0;
  f.end_seconds = 83.0;
  NumbraDraft d = draft(quarters({60, 62, 64, 65}), f, 90.0);
  EXPECT_NE(d.text.find("# 只转谱了 0:00–1:23 这段音频\n"), std::string::npos);
  EXPECT_EQ(*d.end_seconds, 83.0);
  f.start_seconds = 30.0;
  f.end_seconds.reset();
  d = draft(quarters({60, 62, 64, 65}), f, 40.0);
  EXPECT_NE(d.text.find("# 只转谱了 0:30 之后的音频\n"), std::string::npos);
  EXPECT_DOUBLE_EQ(d.note_spans.front().t_start, 30.0);
}

TEST_F(DraftThroughStub, NoNotesInTheRange) {
  DraftFields f;
  f.range = "high";
  try {
    draft(quarters({40, 43, 45}), f);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "所选音区（高音（G3–F#6））里一个音都没有。把音区改成「自动」再试。");
    EXPECT_EQ(e.phase(), "旋律");
  }
  try {
    draft({}, {});
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "没有识别出任何音符。换一段更清晰的录音，或改用「高精度」引擎试试。");
    EXPECT_EQ(e.phase(), "转谱");
  }
}

TEST(PlaceDownbeat, MovesByWholeBarsAndKeepsThePhase) {
  // 2-second bars; the analysed downbeat lies on 0.25 + 2k.
  EXPECT_DOUBLE_EQ(place_downbeat(0.25, 10.5, 2.0), 10.25);
  EXPECT_DOUBLE_EQ(place_downbeat(20.25, 10.5, 2.0), 12.25);
  EXPECT_DOUBLE_EQ(place_downbeat(9.0, 10.5, 2.0), 9.0);
  EXPECT_DOUBLE_EQ(place_downbeat(12.5, 10.5, 2.0), 12.5);
}

TEST(DraftFromNotes, BarLinesStayOnTheAnalysedGridWhenTheMelodyStartsLate) {
  // Downbeat at 0.0, melody from 10.5 s at 120 BPM: bar lines at whole 2-second bars, so the
  // first note falls on the second beat of its bar.
  DraftFields f;
  f.trim_intro = false;
  NumbraDraft d = draft_from_notes(quarters({60, 62, 64, 65, 67, 65, 64}, 10.5), DraftOptions(f), "", {});
  EXPECT_NE(d.text.find("\n0 1 2 3 | "), std::string::npos) << d.text;
  EXPECT_NE(d.text.find(" 4 5 4 3 |\n"), std::string::npos) << d.text;
}

TEST(DraftFromNotes, ABowedLineSpeakingLateOverItsChordsIsDraftedOnTheChords) {
  // Legato, each melody note heard 90 ms after the chord struck under it on the beat.
  std::vector<NoteEvent> notes;
  const std::vector<int> line = {60, 62, 64, 65, 67, 65, 64, 62, 60};
  for (std::size_t i = 0; i < line.size(); ++i) {
    const double beat = 0.5 * static_cast<double>(i);
    notes.push_back(note(beat + (i == 0 ? 0.0 : 0.09), beat + 0.58, line[i] + 12));
    notes.push_back(note(beat, beat + 0.45, 48));
    notes.push_back(note(beat + 0.01, beat + 0.45, 55));
  }
  DraftFields f;
  f.trim_intro = false;
  const NumbraDraft d = draft_from_notes(notes, DraftOptions(f), "", {});
  ASSERT_EQ(d.note_spans.size(), line.size()) << d.text;
  for (std::size_t i = 0; i < line.size(); ++i) EXPECT_NEAR(d.note_spans[i].t_start, 0.5 * i, 1e-3) << i;
  EXPECT_NE(d.text.find("1 2 3 4 | [C] 5 4 3 2 | [C] 1 0 0 0 |"), std::string::npos) << d.text;
}

TEST(DraftFromNotes, ChordRuleThreshold) {
  // Three pitch classes in every bar: chords; a lone weak accompaniment note (< 5 % of the bar) does not count.
  std::vector<NoteEvent> notes = quarters({60, 64, 67, 64, 60, 64, 67, 64});
  NumbraDraft three = draft_from_notes(notes, DraftOptions(), "", {});
  EXPECT_EQ(three.chord_count, 2);
  notes = quarters({60, 64, 60, 64, 60, 64, 60, 64});
  notes.push_back(note(1.95, 2.04, 67));
  NumbraDraft thin = draft_from_notes(notes, DraftOptions(), "", {});
  EXPECT_NE(thin.text.find("平均每小节 2.0 个音级"), std::string::npos);
}

TEST(DraftFromNotes, LoneLinesGetChordsOnlyWhenTheyOutlineThem) {
  // Three or four pitch classes in every bar, nothing sounding below the line.
  struct Case {
    const char* what;
    std::vector<int> midis;
    int chords;
  };
  const std::vector<Case> cases = {
      {"a stepwise tune with passing tones", {60, 60, 62, 64, 64, 62, 60, 62, 64, 64, 65, 67, 67, 65, 64, 62}, 0},
      {"an arpeggio", {60, 64, 67, 64, 57, 60, 64, 60, 65, 69, 72, 69, 67, 71, 74, 71}, 4},
  };
  for (const Case& c : cases) {
    std::vector<NoteEvent> notes = quarters(c.midis);
    // Overtone reports a twelfth above some notes, as a transcription of one reed gives them.
    for (std::size_t i = 0; i < c.midis.size(); i += 3) notes.push_back(note(i * 0.5, i * 0.5 + 0.3, c.midis[i] + 19, 0.3));
    DraftFields f;
    f.trim_intro = false;
    const NumbraDraft d = draft_from_notes(notes, DraftOptions(f), "", {});
    EXPECT_EQ(d.chord_count, c.chords) << c.what << "\n" << d.text;
  }
  // The same stepwise tune over a low accompaniment keeps its chords.
  std::vector<NoteEvent> notes = quarters(cases[0].midis);
  for (int bar = 0; bar < 4; ++bar)
    for (int p : {48, 52, 55}) notes.push_back(note(bar * 2.0, bar * 2.0 + 1.9, p - 12, 0.6));
  DraftFields f;
  f.trim_intro = false;
  EXPECT_EQ(draft_from_notes(notes, DraftOptions(f), "", {}).chord_count, 4);
}

TEST(DraftFromNotes, ATuneWithFewRecurringBarsKeepsItsFirstAndLastBars) {
  // Ten bars of one line, only four of them alike: no intro stands apart from a recurring
  // theme, so the first and last bars are the tune, not flourishes.
  const std::vector<std::vector<int>> bars = {{72, 71, 69, 67}, {64, 65, 67, 69}, {60, 60, 67, 67}, {60, 60, 67, 67},
                                              {60, 60, 67, 67}, {60, 60, 67, 67}, {62, 64, 65, 62}, {71, 72, 74, 72},
                                              {76, 74, 72, 71}, {65, 64, 62, 60}};
  std::vector<int> midis;
  for (const auto& b : bars) midis.insert(midis.end(), b.begin(), b.end());
  const std::vector<NoteEvent> notes = quarters(midis);
  // The cut that the repetition rule alone would make.
  DraftFields f;
  f.trim_intro = false;
  const QuantizedScore q = quantize(notes, 4.0, 0.5);
  const KeyMapping mapping{0, choose_anchor(midis, 0), ""};
  const TrimResult cut = trim_score(q, 0, mapping);
  ASSERT_GT(cut.head + cut.tail, 0);

  const NumbraDraft d = draft_from_notes(notes, DraftOptions(), "", {});
  EXPECT_EQ(d.measure_count, 10);
  EXPECT_EQ(d.text.find("已裁掉"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("1' 7 6 5 |"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("4 3 2 1 |\n"), std::string::npos) << d.text;
}

TEST(DraftFromNotes, TrimmingKeepsPickupsAndTiedNotesWhole) {
  // Six bars of one recurring phrase, each case with one bar that occurs once: the trim
  // by repetition alone would cut it.
  std::vector<int> theme;
  for (int i = 0; i < 6; ++i) theme.insert(theme.end(), {60, 64, 67, 64});
  struct Case {
    const char* what;
    std::vector<NoteEvent> notes;
    const char* kept;  // what the draft must still hold
  };
  std::vector<NoteEvent> pickup = quarters(theme, 2.0);
  pickup.insert(pickup.begin(), note(1.5, 1.95, 55));  // the last beat before the first downbeat
  // A second onset on the pickup's grid point (a re-attack, a bass note taken into the line)
  // is dropped: the pickup still sounds up to the bar line, not for one grid step.
  std::vector<NoteEvent> struck_twice = pickup;
  struck_twice.insert(struck_twice.begin() + 1, note(1.56, 1.7, 53));
  std::vector<NoteEvent> tied = quarters(theme, 0.0);
  tied.back().end = 12.95;  // the last note rings on over the bar line
  const std::vector<Case> cases = {{"a pickup into the first bar", pickup, "0 0 0 5, | 1 3 5 3 |"},
                                   {"a pickup struck twice", struck_twice, "0 0 0 5, | 1 3 5 3 |"},
                                   {"a note tied over the last bar line", tied, "1 3 5 3~ | 3- 0 0 |"}};
  for (const Case& c : cases) {
    std::vector<int> midis;
    for (const NoteEvent& n : c.notes) midis.push_back(n.midi);
    DraftFields f;
    f.downbeat_sec = c.notes.back().start > 12.0 ? 2.0 : 0.0;
    const DraftOptions options(f);
    const double downbeat = place_downbeat(options.downbeat_sec(), c.notes.front().start, 2.0);
    const QuantizedScore q = quantize(c.notes, 4.0, 0.5, 0.5, downbeat);
    const TrimResult cut = trim_score(q, 0, KeyMapping{0, choose_anchor(midis, 0), ""});
    ASSERT_GT(cut.head + cut.tail, 0) << c.what;
    const NumbraDraft d = draft_from_notes(c.notes, options, "", {});
    EXPECT_EQ(d.measure_count, static_cast<int>(q.measures.size())) << c.what << "\n" << d.text;
    EXPECT_NE(d.text.find(c.kept), std::string::npos) << c.what << "\n" << d.text;
  }
}

TEST(DraftFromNotes, TitleFromTheSourceName) {
  NumbraDraft d = draft_from_notes(quarters({60, 62}), DraftOptions(), "D:/录音/小星星.mp3", {});
  EXPECT_EQ(d.title, "小星星");
  EXPECT_EQ(d.source_path, "D:/录音/小星星.mp3");
  EXPECT_NE(d.text.find("# 由音频生成 · 小星星.mp3 · 引擎 light · "), std::string::npos);
  EXPECT_EQ(draft_from_notes(quarters({60, 62}), DraftOptions(), "", {}).title, "音频草稿");
}

TEST(DraftFromNotes, UnknownModeFailsUnwrapped) {
  DraftFields f;
  f.mode = "dorian";
  EXPECT_THROW(
      {
        try {
          draft_from_notes(quarters({60}), DraftOptions(f), "", {});
        } catch (const AudioError&) {
          FAIL() << "wrapped";
        }
      },
      numbra::ValueError);
}

TEST(DraftFromNotes, CancelNamesTheStage) {
  Event cancel;
  cancel.set();
  DraftRun run;
  run.cancel = &cancel;
  try {
    draft_from_notes(quarters({60, 62}), DraftOptions(), "", {}, run);
    FAIL();
  } catch (const AudioCancelled& e) {
    EXPECT_EQ(e.phase(), "旋律");
  }
}

TEST(DraftOptions, ValidatesOnCreation) {
  auto message = [](const DraftFields& f) {
    try {
      DraftOptions o(f);
      return std::string("ok ") + std::to_string(o.bpm());
    } catch (const AudioError& e) {
      EXPECT_EQ(e.phase(), "参数");
      return std::string(e.what());
    }
  };
  const std::pair<std::function<void(DraftFields&)>, const char*> cases[] = {
      {[](DraftFields& f) { f.bpm = 120.5; }, "ok 120"},
      {[](DraftFields& f) { f.bpm = 121.5; }, "ok 122"},
      {[](DraftFields& f) { f.bpm = 301; }, "BPM 要在 30–300 之间，收到 301"},
      {[](DraftFields& f) { f.bpm = NAN; }, "BPM 不是数字：nan"},
      {[](DraftFields& f) { f.grid = 0.3; }, "量化网格只能是 1/8 或 1/16，收到 0.3"},
      {[](DraftFields& f) { f.engine = "x"; }, "没有这个转谱引擎：x"},
      {[](DraftFields& f) { f.range = "bass"; }, "没有这个音区选项：bass（可选 auto、vocal、instrument、high）"},
      {[](DraftFields& f) { f.time_signature = "5/4"; }, "不支持的拍号：5/4"},
      {[](DraftFields& f) { f.measures_per_line = 3; }, "每行小节只能是 2 / 4 / 8，收到 3"},
      {[](DraftFields& f) { f.start_seconds = -1.5; }, "片段起点不能是负数：-1.5 秒"},
      {[](DraftFields& f) {
         f.start_seconds = 5;
         f.end_seconds = 5.05;
       },
       "片段太短了：0:05 到 0:05 不到 0.1 秒"},
  };
  for (const auto& [change, expected] : cases) {
    DraftFields f;
    change(f);
    EXPECT_EQ(message(f), expected);
  }
  try {
    DraftOptions().with_changes([](DraftFields& f) { f.bpm = 20; });
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "BPM 要在 30–300 之间，收到 20");
  }
  Json d = DraftOptions().to_dict();
  EXPECT_EQ(d.size(), 16u);
  EXPECT_TRUE(d["end_seconds"].is_null());
  EXPECT_EQ(range_bounds("vocal"), (std::pair<std::optional<int>, std::optional<int>>{36, 83}));
  try {
    range_bounds("bass");
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "没有这个音区选项：bass");
  }
}

TEST(DraftFromFile, MissingFile) {
  try {
    draft_from_file("");
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "找不到音频文件：（空）");
  }
  try {
    draft_from_file("/no/such.wav");
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "找不到音频文件：/no/such.wav");
    EXPECT_EQ(e.phase(), "转谱");
  }
}

TEST_F(DraftThroughStub, DraftJobEndsWithDraftDoneOrGenericFailure) {
  const fs::path wav = dir_ / "job.wav";
  write_wav16(wav, std::vector<float>(22050 * 3, 0.0f), 22050);
  std::ofstream(dir_ / "reply.json") << reply_of(quarters({60, 62, 64, 65})).dump();
  ScopedEnv engine("NUMBRA_KEYVANE_ENGINE", KEYVANE_STUB);
  ScopedEnv reply("KEYVANE_STUB_REPLY", (dir_ / "reply.json").string());
  ScopedEnv user("NUMBRA_USER_DIR", (dir_ / "user").string());
  DraftFields f;
  f.engine = KEYVANE;
  auto final_of = [&](ParseFn gate) {
    DraftJob job(wav.string(), {.options = DraftOptions(f), .parse_fn = gate});
    job.start();
    EXPECT_TRUE(job.wait(30.0));
    std::vector<JobMessage> all = job.poll();
    EXPECT_FALSE(all.empty());
    return all.back();
  };
  JobMessage done = final_of(parse_gate);
  ASSERT_TRUE(std::holds_alternative<DraftDone>(done));
  EXPECT_EQ(std::get<DraftDone>(done).draft.note_count, 4);
  JobMessage failed = final_of([](const std::string&) { throw numbra::ValueError("第 1 行不对"); });
  ASSERT_TRUE(std::holds_alternative<Failed>(failed));
  EXPECT_EQ(std::get<Failed>(failed).message, "处理时出现意外错误（已记入日志）：第 1 行不对");
  EXPECT_EQ(std::get<Failed>(failed).phase, "");
}

namespace {

// A tune of (beats, MIDI) notes played twice from 1 s at 120 BPM, each note for nine tenths of
// its length.
std::vector<NoteEvent> played_twice(const std::vector<std::pair<double, int>>& tune) {
  std::vector<NoteEvent> notes;
  double t = 1.0;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [beats, midi] : tune) {
      notes.push_back(note(t, t + beats * 0.5 * 0.9, midi));
      t += beats * 0.5;
    }
  return notes;
}

}  // namespace

TEST(DraftFromNotes, APickupOpensAnIncompleteFirstBar) {
  // A 3/4 tune with a one-beat pickup, long notes on its downbeats, played twice; the
  // analysis put the downbeat on the pickup itself.
  const std::vector<std::pair<double, int>> tune = {{1, 55}, {2, 60}, {0.5, 64}, {0.5, 60}, {2, 64}, {1, 62},
                                                    {2, 60}, {1, 57}, {2, 55}, {1, 55}, {2, 60}, {0.5, 64},
                                                    {0.5, 60}, {2, 64}, {1, 62}, {3, 67}, {3, 67}};
  const std::vector<NoteEvent> notes = played_twice(tune);
  DraftFields f;
  f.time_signature = "3/4";
  f.downbeat_sec = 1.0;
  f.trim_intro = false;
  const NumbraDraft d = draft_from_notes(notes, DraftOptions(f), "", {});
  EXPECT_NE(d.text.find("\n0 0 5, | 1- 3_ 1_ | 3- 2 |"), std::string::npos) << d.text;
}

TEST(DraftFromNotes, AHeldLastNoteSplitBetweenBeatsClosesAsOneNote) {
  // 120 BPM from 0, the held G of the last bar split by the model.
  struct Case {
    const char* what;
    std::vector<NoteEvent> close;
    const char* rule;  // the closing rule the draft's trace names
  };
  const Case cases[] = {
      {"0.62 beat after its second beat", {note(4.0, 4.81, 67), note(4.8, 5.9, 67)}, "weak_beat_restrike"},
      // The chord under it on the second beat, its octave below, strikes it again there.
      {"on its second beat with the chord",
       {note(4.0, 4.51, 67), note(4.5, 5.9, 67), note(4.5, 4.85, 55), note(4.5, 4.85, 59), note(4.5, 4.85, 62)},
       "weak_beat_restrike"},
  };
  for (const Case& c : cases) {
    std::vector<NoteEvent> notes = quarters({60, 62, 64, 65, 64, 62, 60, 62}, 0.0);
    notes.insert(notes.end(), c.close.begin(), c.close.end());
    DraftFields f;
    f.trim_intro = false;
    const NumbraDraft d = draft_from_notes(notes, DraftOptions(f), "", {});
    EXPECT_NE(d.text.find(" 5--- |"), std::string::npos) << c.what << "\n" << d.text;
    ASSERT_EQ(d.trace.size(), 1u) << c.what;
    EXPECT_EQ(d.trace[0].rule, c.rule) << c.what;
    EXPECT_EQ(d.trace[0].note, c.close[1]) << c.what;
  }
}

TEST(DraftFromNotes, ALinePlayedAPercentOffTheTempoKeepsToTheBeat) {
  // Sixteen bars of quarter notes at 121.5 BPM drafted at 120: a grid of the tempo given drifts
  // most of a beat from the notes by the end.
  std::vector<int> line;
  for (int bar = 0; bar < 8; ++bar) line.insert(line.end(), {60, 62, 64, 65, 67, 65, 64, 62});
  DraftFields f;
  f.bpm = 120;
  f.trim_intro = false;
  const NumbraDraft d = draft_from_notes(quarters(line, 0.0, 60.0 / 121.5), DraftOptions(f), "", {});
  EXPECT_EQ(d.measure_count, 16) << d.text;
  EXPECT_EQ(d.text.find('_'), std::string::npos) << d.text;
  EXPECT_EQ(d.text.find('~'), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("BPM:120"), std::string::npos) << d.text;
}

TEST(DraftFromNotes, TheMelodysLongNotesSettleTheAnalysedMetreButNotTheUsers) {
  // An evenly played waltz the analysis heard in four, played twice (its last bar short by the
  // pickup): its long notes fall every third beat.
  const std::vector<std::pair<double, int>> tune = {{1, 55}, {2, 60}, {0.5, 64}, {0.5, 60}, {2, 64}, {1, 62},
                                                    {2, 60}, {1, 57}, {2, 55}, {1, 55}, {2, 60}, {0.5, 64},
                                                    {0.5, 60}, {2, 64}, {1, 62}, {3, 67}, {2, 67}};
  const std::vector<NoteEvent> notes = played_twice(tune);
  DraftFields f;
  f.time_signature = "4/4";
  f.downbeat_sec = 1.0;
  f.trim_intro = false;
  f.metre_from_analysis = true;
  const NumbraDraft settled = draft_from_notes(notes, DraftOptions(f), "", {});
  EXPECT_EQ(settled.time_signature, "3/4");
  EXPECT_NE(settled.text.find("拍号:3/4"), std::string::npos) << settled.text;
  EXPECT_NE(settled.text.find("# 拍号按旋律的长音定为 3/4（节拍分析听出的是 4/4）"), std::string::npos) << settled.text;
  EXPECT_NE(settled.text.find("\n0 0 5, | 1- 3_ 1_ | 3- 2 |"), std::string::npos) << settled.text;
  f.metre_from_analysis = false;
  const NumbraDraft chosen = draft_from_notes(notes, DraftOptions(f), "", {});
  EXPECT_EQ(chosen.time_signature, "4/4");
  EXPECT_EQ(chosen.text.find("拍号按旋律"), std::string::npos) << chosen.text;
}

TEST(DraftFromNotes, TrimmingKeepsTheLastBarOfATunePlayedTwice) {
  // Two passes of seven bars: the closing bar comes once a pass, too rarely to be typical,
  // and the repetition rule alone would cut it as an outro. In the second case the first
  // pass closes with the pickup into the next one, the last pass without it.
  struct Case {
    const char* what;
    std::vector<int> first_close, last_close;
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"the same closing bar", {67, 62, 60, -1}, {67, 62, 60, -1}, "5 2 1 0 |\n"},
      {"a closing bar short of the pickup", {60, -1, -1, 55}, {60, -1, -1, -1}, "1 0 0 0 |\n"},
  };
  const std::vector<std::vector<int>> theme = {{60, 62, 64, 60}, {60, 62, 64, 60}, {64, 65, 67, 67},
                                               {60, 62, 64, 60}, {60, 62, 64, 60}, {64, 65, 67, 67}};
  for (const Case& c : cases) {
    std::vector<int> midis;
    for (const auto* close : {&c.first_close, &c.last_close}) {
      for (const auto& bar : theme) midis.insert(midis.end(), bar.begin(), bar.end());
      midis.insert(midis.end(), close->begin(), close->end());
    }
    const std::vector<NoteEvent> notes = quarters(midis);
    const QuantizedScore q = quantize(notes, 4.0, 0.5);
    ASSERT_GT(trim_score(q, 0, KeyMapping{0, choose_anchor(midis, 0), ""}).tail, 0) << c.what;
    const NumbraDraft d = draft_from_notes(notes, DraftOptions(), "", {});
    EXPECT_EQ(d.measure_count, 14) << c.what << "\n" << d.text;
    EXPECT_TRUE(numbra::text::ends_with(d.text, c.kept)) << c.what << "\n" << d.text;
  }
}

TEST(DraftFromNotes, TrimmingKeepsAnOpeningBarWithOneNoteOff) {
  // A three-bar phrase and its closing, played twice; the transcription took the opening note
  // a sixth low, or an octave and a third, so the first bar is alike no other and the
  // repetition rule cuts it as an intro. The lower one is a bass note struck alone before the
  // tune: the line rests there, and the bar is kept all the same.
  const std::vector<std::pair<double, int>> phrase = {{1, 64}, {1, 62}, {2, 60}};
  const std::vector<std::pair<double, int>> run = {{0.5, 60}, {0.5, 60}, {0.5, 60}, {0.5, 60},
                                                   {0.5, 62}, {0.5, 62}, {0.5, 62}, {0.5, 62}};
  std::vector<std::pair<double, int>> tune;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto* bar : {&phrase, &phrase, &run, &phrase}) tune.insert(tune.end(), bar->begin(), bar->end());
  struct Case {
    int opening;
    int left_out;
  };
  for (const Case c : {Case{55, 0}, Case{48, 1}}) {
    tune.front().second = c.opening;
    std::vector<NoteEvent> notes;
    std::vector<int> midis;
    double t = 0.0;
    for (const auto& [beats, midi] : tune) {
      notes.push_back(note(t, t + beats * 0.5 * 0.9, midi));
      midis.push_back(midi);
      t += beats * 0.5;
    }
    const QuantizedScore q = quantize(notes, 4.0, 0.5);
    ASSERT_GT(trim_score(q, 0, KeyMapping{0, choose_anchor(midis, 0), ""}).head, 0) << c.opening;
    const NumbraDraft d = draft_from_notes(notes, DraftOptions(), "", {});
    EXPECT_EQ(d.measure_count, 8) << d.text;
    EXPECT_EQ(d.note_count, static_cast<int>(notes.size()) - c.left_out) << d.text;
  }
}

TEST(DraftFromNotes, TrimmingKeepsTheEndsOfAPhraseThatComesBack) {
  // A tune played twice; in each case the last pass ends, or the first pass opens, with a bar
  // that comes nowhere else, and the repetition rule alone cuts it. Bars are beats of 0.5 s:
  // a pitch starts a note, 0 holds the one before, -1 rests.
  using Bar = std::vector<int>;
  struct Case {
    const char* what;
    int beats;
    std::vector<Bar> bars;
  };
  const Bar open = {67, 64, -1, -1}, a = {64, 65, 67, 67}, b = {62, 64, 65, 62}, close = {62, 60, -1, -1};
  const Bar a3 = {60, 64, 0}, b3 = {62, 65, 64}, close3 = {60, 55, 59};
  // h opens on a dotted half: its bars read only one way (a half note held to beat 3 could
  // as well close a phrase on the half bar).
  const Bar h = {64, 0, 0, 67}, g = {64, 60, 64, 67};
  const std::vector<Case> cases = {
      {"an ending that comes back with another cadence note", 4,
       {open, a, b, a, b, close, open, a, b, a, b, {62, 67, -1, -1}}},
      {"an opening whose first note was taken a tone off", 4,
       {{69, 64, -1, -1}, a, b, a, b, close, open, a, b, a, b, close}},
      {"a last pass that ends on its tonic held alone", 4, {open, a, b, a, b, close, open, a, b, a, b, {60, 0, 0, 0}}},
      {"another cadence note, then the tonic held alone", 4,
       {open, a, b, a, b, close, open, a, b, a, b, {62, 67, -1, -1}, {60, 0, 0, 0}}},
      {"a pickup of two beats whose first note was taken a tone off", 3,
       {{-1, 53, 59}, a3, b3, a3, b3, close3, a3, b3, a3, b3, {60, 0, 0}}},
      {"a last pass that closes on the closing bar's rhythm in other notes, onto a held 3", 4,
       {open, a, b, a, b, close, open, a, b, a, b, {65, 64, 0, 0}}},
      {"a last pass that ends on its 5 held above all it played before", 3,
       {a3, b3, a3, b3, close3, a3, b3, a3, b3, {67, 0, 0}}},
      {"a last pass that closes on the closing bar's rhythm in other notes, then rests", 4,
       {open, a, b, a, b, close, open, a, b, a, b, {65, 64, -1, -1}}},
      {"a last pass that closes in other notes onto its 3, the two taken an octave low", 4,
       {open, a, b, a, b, close, open, a, b, a, b, {53, 52, 0, 0}}},
      {"a held close re-struck as it rings, where another pass's close lost its last note", 4,
       {open, a, b, a, b, {62, -1, -1, -1}, open, a, b, a, b, {62, 60, 0, 60}}},
      {"a last bar in other notes within the tune's compass, no cadence and no run", 4,
       {open, a, b, a, b, close, open, a, b, a, b, {64, 62, 65, 64}}},
      {"a note tied into a bar cut, then the tonic held alone", 4,
       {{-1, -1, 64, 67}, h, g, h, g, h, g, {64, 0, 67, 0}, {0, 67, 64, 0}, {60, 0, -1, -1}}},
  };
  for (const Case& c : cases) {
    std::vector<NoteEvent> notes;
    std::vector<int> midis;
    double t = 0.0;
    for (const Bar& bar : c.bars)
      for (int m : bar) {
        if (m > 0) notes.push_back(note(t, t + 0.45, m)), midis.push_back(m);
        else if (m == 0) notes.back().end = t + 0.45;
        t += 0.5;
      }
    const QuantizedScore q = quantize(notes, c.beats, 0.5);
    const TrimResult cut = trim_score(q, 0, KeyMapping{0, choose_anchor(midis, 0), ""});
    ASSERT_GT(cut.head + cut.tail, 0) << c.what;
    DraftFields f;
    f.time_signature = c.beats == 3 ? "3/4" : "4/4";
    const NumbraDraft d = draft_from_notes(notes, DraftOptions(f), "", {});
    f.trim_intro = false;
    const NumbraDraft whole = draft_from_notes(notes, DraftOptions(f), "", {});
    EXPECT_EQ(d.measure_count, static_cast<int>(c.bars.size())) << c.what << "\n" << d.text;
    EXPECT_EQ(d.note_count, whole.note_count) << c.what << "\n" << d.text << "\n" << whole.text;
  }
}

TEST(DraftFromNotes, TrimmingKeepsThePickupInTheBarWhereTheLeadInEnds) {
  // A run of eighths leads in and ends in the bar that holds the pickup; the tune, whose
  // passes close on the same pickup, comes five times. The run is cut, the pickup kept as the
  // opening of an incomplete first bar.
  struct Case {
    const char* what;
    std::vector<int> opening, close;  // the pickup as first played, the close of a pass with its pickup
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"a one-beat pickup", {55}, {65, 62, 60, 55}, "\n0 0 0 5, | 1 3 5 3 |"},
      {"a two-beat pickup whose first note was taken a tone off", {55, 55}, {65, 60, 53, 55},
       "\n0 0 5, 5, | 1 3 5 3 |"},
  };
  const int run[] = {84, 83, 81, 79, 77, 76, 74, 72, 71, 69, 67, 65, 64, 62};
  for (const Case& c : cases) {
    std::vector<NoteEvent> notes;
    const std::size_t run_length = 16 - c.opening.size() * 2;
    for (std::size_t i = 0; i < run_length; ++i) notes.push_back(note(i * 0.25, i * 0.25 + 0.2, run[i]));
    std::vector<int> tune = c.opening;
    for (int pass = 0; pass < 5; ++pass) {
      tune.insert(tune.end(), {60, 64, 67, 64});
      tune.insert(tune.end(), c.close.begin(), c.close.end() - (pass < 4 ? 0 : static_cast<long>(c.opening.size())));
    }
    const std::vector<NoteEvent> theme = quarters(tune, 4.0 - 0.5 * static_cast<double>(c.opening.size()));
    notes.insert(notes.end(), theme.begin(), theme.end());
    const QuantizedScore q = quantize(notes, 4.0, 0.5);
    std::vector<int> midis;
    for (const NoteEvent& n : notes) midis.push_back(n.midi);
    ASSERT_GE(trim_score(q, 0, KeyMapping{0, choose_anchor(midis, 0), ""}).head, 2) << c.what;
    const NumbraDraft d = draft_from_notes(notes, DraftOptions(), "", {});
    EXPECT_EQ(d.note_count, static_cast<int>(theme.size())) << c.what << "\n" << d.text;
    EXPECT_NE(d.text.find(c.kept), std::string::npos) << c.what << "\n" << d.text;
  }
}

TEST(DraftFromNotes, TrimmingKeepsTheCloseInTheBarWhereTheOutroBegins) {
  // A tune in two drafted in four, its bars half a drafted bar off: the last pass closes in the
  // first half of a bar whose second half starts an outro run of eighths. The run is cut, the
  // close kept with rests after it. Beats of 0.5 s: a pitch starts a note, 0 holds, -1 rests.
  struct Case {
    const char* what;
    std::vector<int> close;  // the last pass's last two beats
    const char* kept;
    bool ghost = false;      // a short stray note an octave above the close as it rings
  };
  const std::vector<Case> cases = {
      {"the close of every pass", {62, 60}, "\n2 1 0 0 |\n"},
      {"a held 3 in place of the close", {64, 0}, "\n3- 0 0 |\n"},
      {"a held 3 cut short by a stray note", {64, 0}, "\n3. 0_ 0 0 |\n", true},
  };
  for (const Case& c : cases) {
    std::vector<int> beats = {-1, -1, 64, 62};
    for (int pass = 0; pass < 4; ++pass)
      beats.insert(beats.end(), {60, 64, 67, 64, 65, 64, 62, 59, 60, 62, 64, 62, 62, 60, 64, 62});
    beats.resize(beats.size() - 4);
    beats.insert(beats.end(), c.close.begin(), c.close.end());
    std::vector<NoteEvent> notes;
    double t = 0.0;
    for (int m : beats) {
      if (m > 0) notes.push_back(note(t, t + 0.45, m));
      else if (m == 0) notes.back().end = t + 0.45;
      t += 0.5;
    }
    const std::size_t theme = notes.size();
    if (c.ghost) notes.push_back(note(t - 0.25, t - 0.15, c.close[0] + 12));
    const int run[] = {77, 79, 81, 83, 84, 86, 88, 89, 91, 93, 95};
    for (int i = 0; i < 11; ++i) notes.push_back(note(t + i * 0.25, t + (i < 10 ? i * 0.25 + 0.2 : 3.0), run[i]));
    const NumbraDraft d = draft_from_notes(notes, DraftOptions(), "", {});
    EXPECT_EQ(d.note_count, static_cast<int>(theme)) << c.what << "\n" << d.text;
    EXPECT_NE(d.text.find(c.kept), std::string::npos) << c.what << "\n" << d.text;
  }
}

TEST(DraftFromNotes, ASlowTuneHeardAtTwiceItsPaceIsWrittenAtItsOwnUnlessTheUserGaveTheTempo) {
  // Quarters with a half note closing each phrase, played at 60 BPM; the analysis heard 120
  // and offers 60 beside it.
  std::vector<std::pair<double, int>> tune = {{1, 60}, {1, 62}, {1, 64}, {1, 60}, {2, 64}, {1, 65}, {1, 67},
                                              {1, 65}, {1, 64}, {1, 62}, {2, 60}, {1, 62}, {1, 64}, {1, 62},
                                              {1, 60}, {4, 60}};
  for (auto& [beats, midi] : tune) beats *= 2;
  const std::vector<NoteEvent> notes = played_twice(tune);
  DraftFields f;
  f.bpm = 120;
  f.bpm_candidates = {120, 60};
  f.downbeat_sec = 1.0;
  f.trim_intro = false;
  const NumbraDraft slow = draft_from_notes(notes, DraftOptions(f), "", {});
  EXPECT_EQ(slow.bpm, 60);
  EXPECT_NE(slow.text.find("BPM:60"), std::string::npos) << slow.text;
  EXPECT_NE(slow.text.find("# 注意：速度按旋律的音符时值定为 60（节拍分析听出的是 120）"), std::string::npos) << slow.text;
  EXPECT_NE(slow.text.find("\n1 2 3 1 | 3- 4 5 |"), std::string::npos) << slow.text;
  f.bpm_candidates.clear();
  const NumbraDraft given = draft_from_notes(notes, DraftOptions(f), "", {});
  EXPECT_EQ(given.bpm, 120);
  EXPECT_EQ(given.text.find("速度按旋律"), std::string::npos) << given.text;
}
