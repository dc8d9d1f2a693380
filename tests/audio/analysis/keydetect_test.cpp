#include <gtest/gtest.h>

#include "numbra/audio/analysis/keydetect.h"
#include "numbra/support/errors.h"
#include "tests/fixtures/synth.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::audio::keydetect;
using test_support::error_of;

TEST(tuning, sines_report_the_lower_edge_of_their_five_cent_bin) {
  // Peaks all in one 5-cent bin: the histogram is symmetric about it and the offset is the
  // bin's lower edge.
  struct Case { double cents; double expect; } cases[] = {
      {0.0, 0.0}, {3.0, 0.0}, {-3.0, -5.0}, {20.0, 20.0}, {-13.0, -15.0}, {33.0, 30.0}, {-45.0, -45.0},
  };
  for (const auto& c : cases) {
    const auto t = estimate_tuning(synth::sine(synth::midi_hz(69, c.cents), 4.0), synth::SR);
    EXPECT_DOUBLE_EQ(t.cents, c.expect) << c.cents;
    EXPECT_GT(t.confidence, 0.95) << c.cents;
    EXPECT_GT(t.peaks, 0) << c.cents;
  }
}

TEST(tuning, a_sharp_chord_recording_is_measured_and_shifts_the_key_reference) {
  const auto sharp = synth::progression({{60, 0}, {65, 0}, {67, 0}, {60, 0}}, 2, 22.0);
  const auto t = estimate_tuning(sharp, synth::SR);
  EXPECT_NEAR(t.cents, 22.0, 5.0);
  // Without the measured tuning the key still comes out, with it the chroma is cleaner.
  const auto k = detect_key(sharp, synth::SR, t);
  EXPECT_EQ(k.label, "C 大调");
  EXPECT_EQ(k.tuning_cents, t.cents);
}

TEST(tuning, silence_and_unpitched_input_give_the_neutral_map) {
  const auto neutral = estimate_tuning(synth::silence(3.0), synth::SR);
  EXPECT_EQ(neutral.to_json().dump(), R"({"cents":0.0,"confidence":0.0,"peaks":0})");
  EXPECT_EQ(estimate_tuning(synth::sine(30.0, 2.0), synth::SR).peaks, 0);  // below the band
  EXPECT_EQ(error_of([] { estimate_tuning(std::vector<float>{}, synth::SR); }), "空音频，无法估计调音");
}

TEST(key, held_progressions_give_their_major_and_minor_keys) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    const char* label;
    const char* key;
    int tonic;
    const char* mode;
  };
  const Case cases[] = {
      {"G major I-IV-V-I-vi-IV-V-I", synth::progression({{67, 0}, {60, 0}, {62, 0}, {67, 0}, {64, 1}, {60, 0}, {62, 0}, {67, 0}}, 2),
       "G 大调", "G", 7, "major"},
      {"Eb major", synth::progression({{63, 0}, {68, 0}, {70, 0}, {63, 0}}, 3), "bE 大调", "bE", 3, "major"},
      {"E minor i-iv-V-i-VI-iv-V-i", synth::progression({{64, 1}, {57, 1}, {59, 0}, {64, 1}, {60, 0}, {57, 1}, {59, 0}, {64, 1}}, 2),
       "e 小调", "G", 4, "minor"},
      {"F# minor", synth::progression({{66, 1}, {59, 1}, {61, 0}, {66, 1}}, 3), "#f 小调", "A", 6, "minor"},
  };
  for (const auto& c : cases) {
    const auto k = detect_key(c.audio, synth::SR);
    EXPECT_EQ(k.label, c.label) << c.name;
    EXPECT_EQ(k.key, c.key) << c.name;
    EXPECT_EQ(k.tonic_pc, c.tonic) << c.name;
    EXPECT_EQ(k.mode, c.mode) << c.name;
    ASSERT_EQ(k.candidates.size(), 3u) << c.name;
    EXPECT_EQ(k.candidates[0].label, c.label) << c.name;
    EXPECT_NE(k.confidence, "ambiguous") << c.name;
  }
}

// When a rule took another key than the chroma's correlation, the candidates carry the numbers
// the rule chose by: the chosen key first and highest, and the margin is its gap to the next.
void expect_candidates_agree_with_the_choice(const KeyResult& k, const std::string& name) {
  if (!k.evidence.contains("chroma_key") || k.candidates.size() < 2) return;
  for (std::size_t i = 1; i < k.candidates.size(); ++i)
    EXPECT_GT(k.candidates[0].score, k.candidates[i].score) << name << " " << k.candidates[i].label;
  EXPECT_NEAR(k.margin, k.candidates[0].score - k.candidates[1].score, 1e-4) << name;
}

TEST(key, a_single_bright_line_is_not_read_a_fifth_up_or_in_the_parallel_major) {
  // One instrument rich in overtones: its third and fifth partials lean the chroma towards
  // the dominant and the parallel major, while the notes it plays name the key.
  struct Case {
    const char* name;
    std::vector<int> line;  // MIDI, 0.3 s each, played three times
    const char* label;
    const char* evidence_pair;  // "" where the chroma alone is right
  };
  const Case cases[] = {
      {"C major", {60, 64, 67, 65, 64, 62, 60, 62, 64, 65, 67, 69, 67, 65, 64, 62, 60, 67, 72, 71, 72, 60},
       "C 大调", ""},
      {"E minor", {64, 67, 71, 67, 69, 72, 71, 69, 67, 66, 64, 66, 67, 69, 71, 75, 76, 74, 72, 71, 69, 67, 66, 64},
       "e 小调", "overtone_fifth"},
  };
  for (const auto& c : cases) {
    std::vector<float> audio(static_cast<std::size_t>(synth::SR * 0.3 * c.line.size() * 3 + synth::SR), 0.0f);
    double t = 0.2;
    for (int pass = 0; pass < 3; ++pass)
      for (int midi : c.line) {
        synth::add_tone(audio, synth::midi_hz(midi), t, 0.28, 0.3, synth::SR, 12);
        t += 0.3;
      }
    const auto k = detect_key(audio, synth::SR);
    EXPECT_EQ(k.label, c.label) << c.name;
    EXPECT_EQ(k.candidates.at(0).label, c.label) << c.name;
    ASSERT_EQ(k.candidates.size(), 3u) << c.name;
    EXPECT_EQ(k.evidence.value("pair", ""), c.evidence_pair) << c.name;
    if (*c.evidence_pair) {
      EXPECT_NE(k.evidence.value("chroma_key", ""), c.label) << c.name;
      EXPECT_TRUE(k.evidence.contains("chroma_key")) << c.name;
    }
    expect_candidates_agree_with_the_choice(k, c.name);
  }
}

// A tune as (semitones above the tonic, beats), played `passes` times at 0.3 s a beat by one
// instrument whose partial h has amplitude voice[h - 1], from `tonic_midi`.
std::vector<float> voiced_tune_audio(int tonic_midi, const std::vector<std::pair<int, double>>& notes,
                                     const std::vector<double>& voice, int passes, double amp) {
  double beats = 0.0;
  for (const auto& n : notes) beats += n.second;
  std::vector<float> audio(static_cast<std::size_t>(synth::SR * (0.3 * beats * passes + 1.0)), 0.0f);
  double t = 0.2;
  for (int pass = 0; pass < passes; ++pass)
    for (const auto& [semis, b] : notes) {
      if (semis > -100) synth::add_voiced_tone(audio, synth::midi_hz(tonic_midi + semis), t, 0.3 * b * 0.92, amp, voice);
      t += 0.3 * b;
    }
  return audio;
}

// The same played twice by a bright instrument, its partials falling off as 1/h.
std::vector<float> tune_audio(int tonic_midi, const std::vector<std::pair<int, double>>& notes, int partials = 8) {
  std::vector<double> voice;
  for (int h = 1; h <= partials; ++h) voice.push_back(1.0 / h);
  return voiced_tune_audio(tonic_midi, notes, voice, 2, 0.3);
}

TEST(key, a_reed_whose_upper_partials_outsound_its_fundamental_is_heard_in_its_own_key) {
  // A reed's odd partials: the fifth (two octaves and a third up) loudest, the third next, the
  // fundamental and the even ones weak. Folded into chroma they name the key a third or a
  // fifth up, in minor.
  const std::vector<double> reed = {0.25, 0.04, 0.6, 0.04, 1.0, 0.04, 0.4, 0.02, 0.2};
  struct Case {
    const char* name;
    int tonic_midi;
    std::vector<std::pair<int, double>> notes;  // semitones above the tonic, beats of 0.3 s
    const char* label;
  };
  const Case cases[] = {
      {"hot cross buns in C", 60,
       {{4, 1}, {2, 1}, {0, 2}, {4, 1}, {2, 1}, {0, 2}, {0, 0.5}, {0, 0.5}, {0, 0.5}, {0, 0.5}, {2, 0.5}, {2, 0.5},
        {2, 0.5}, {2, 0.5}, {4, 1}, {2, 1}, {0, 2}},
       "C 大调"},
      {"a march in B flat", 58,
       {{0, 1}, {4, 1}, {7, 1}, {4, 1}, {5, 1}, {9, 1}, {7, 2}, {5, 1}, {4, 1}, {2, 1}, {5, 1}, {4, 1}, {2, 1},
        {0, 2}},
       "bB 大调"},
  };
  for (const auto& c : cases) {
    const auto k = detect_key(voiced_tune_audio(c.tonic_midi, c.notes, reed, 3, 0.2), synth::SR);
    EXPECT_EQ(k.label, c.label) << c.name << " " << k.evidence.dump();
  }
}

TEST(key, key_map_members_come_in_order) {
  const auto k = detect_key(synth::progression({{60, 0}, {65, 0}, {67, 0}, {60, 0}}, 2), synth::SR);
  const auto kj = k.to_json();
  std::vector<std::string> names;
  for (const auto& [name, value] : kj.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"label", "key", "tonic_pc", "mode", "confidence", "margin",
                                             "candidates", "tuning_cents", "tuning_confidence", "evidence",
                                             "frames", "seconds"}));
  std::vector<std::string> cand;
  for (const auto& [name, value] : kj["candidates"][0].items()) cand.push_back(name);
  EXPECT_EQ(cand, (std::vector<std::string>{"tonic_pc", "mode", "key", "label", "score"}));
  EXPECT_DOUBLE_EQ(k.seconds, 16.0);
}

TEST(key, failures_name_their_cause) {
  EXPECT_EQ(error_of([] { detect_key(std::vector<float>(1023, 0.1f), synth::SR); }),
            "音频太短（1023 个采样点），无法判断调性");
  // 1024 samples are analysed (and here hold a tone).
  EXPECT_NO_THROW(detect_key(synth::sine(440.0, 1024.0 / synth::SR), synth::SR));
  EXPECT_EQ(error_of([] { detect_key(synth::silence(5.0), synth::SR); }),
            "音频几乎无声（调性能量为 0），无法判断调性。\n"
            "常见原因：文件本身是静音、音量极低，或立体声左右声道反相后在混单时抵消。");
  // A loud noise burst in a mostly silent recording: most chroma frames are empty, so the
  // medians are zero although the recording is not quiet.
  auto burst = synth::noise(2.0, 0.5);
  burst.resize(burst.size() + 10 * synth::SR, 0.0f);
  EXPECT_EQ(error_of([&] { detect_key(burst, synth::SR); }),
            "没检测到稳定音高（能量集中在噪声或打击声上），无法判断调性。\n"
            "换清唱、哼唱或单声部乐器录音再试。");
  EXPECT_EQ(error_of([] { score_keys(std::vector<double>(11, 1.0)); }), "色度必须是 12 维，收到 11");
  EXPECT_EQ(error_of([] { chroma_summary(std::vector<float>{}, synth::SR); }), "空音频，无法计算色度");
}

TEST(key, labels_and_key_fields) {
  EXPECT_EQ(key_label(8, "major"), "bA 大调");
  EXPECT_EQ(key_label(6, "minor"), "#f 小调");
  EXPECT_EQ(key_label(-1, "major"), "B 大调");
  EXPECT_EQ(to_numbra_key(9, "minor"), "C");
  EXPECT_EQ(to_numbra_key(6, "minor"), "A");
  EXPECT_EQ(to_numbra_key(1, "major"), "bD");
}

TEST(key, score_keys_ranks_a_c_major_profile_first_and_keeps_ties_in_generation_order) {
  const std::vector<double> c_major(TEMPERLEY_MAJOR.begin(), TEMPERLEY_MAJOR.end());
  const auto s = score_keys(c_major);
  ASSERT_EQ(s.size(), 24u);
  EXPECT_EQ(s[0].label, "C 大调");
  EXPECT_NEAR(s[0].score, 1.0, 1e-12);
  const auto flat = score_keys(std::vector<double>(12, 1.0));  // all scores 0: generation order
  EXPECT_EQ(flat[0].label, "C 大调");
  EXPECT_EQ(flat[1].label, "c 小调");
  EXPECT_EQ(flat[2].label, "bD 大调");
}

TEST(key, related_pairs_are_settled_by_votes) {
  KeyScore c_major{0, "major", "C", "C 大调", 0.8};
  KeyScore a_minor{9, "minor", "C", "a 小调", 0.79};
  ChromaSummary s;
  s.bass_chroma[0] = 0.9;  // bass on C
  s.bass_chroma[9] = 0.3;
  s.tail_chroma[0] = s.tail_chroma[4] = s.tail_chroma[7] = 0.5;  // ends on a C major triad
  auto [mode, ev] = resolve_relative(c_major, a_minor, s);
  EXPECT_EQ(mode, "major");
  EXPECT_EQ(ev["votes"], Json::parse(R"(["major","major"])"));
  EXPECT_EQ(ev.begin().key(), "bass_gap");

  // Bass on A but a C ending: one vote each, no choice.
  s.bass_chroma[0] = 0.3;
  s.bass_chroma[9] = 0.9;
  std::tie(mode, ev) = resolve_relative(c_major, a_minor, s);
  EXPECT_FALSE(mode.has_value());
  EXPECT_EQ(ev["votes"], Json::parse(R"(["minor","major"])"));

  KeyScore g_major{7, "major", "G", "G 大调", 0.8};
  std::tie(mode, ev) = resolve_relative(g_major, a_minor, s);
  EXPECT_FALSE(mode.has_value());
  EXPECT_EQ(ev.dump(), R"({"reason":"not_relative"})");

  // Parallel pair: minor third stronger over the whole song and in the tail.
  std::vector<double> chroma(12, 0.1), tail(12, 0.1);
  chroma[3] = 0.6;
  tail[3] = 0.7;
  std::tie(mode, ev) = resolve_parallel(chroma, tail, 0);
  EXPECT_EQ(mode, "minor");
  EXPECT_EQ(ev.begin().key(), "third_gap");
  // Gaps under the vote threshold cast no vote.
  std::tie(mode, ev) = resolve_parallel(std::vector<double>(12, 0.5), std::vector<double>(12, 0.5), 0);
  EXPECT_FALSE(mode.has_value());
  EXPECT_TRUE(ev["votes"].empty());
}

TEST(key, a_tune_is_heard_in_the_key_it_comes_home_to) {
  struct Case {
    const char* name;
    int tonic_midi;
    std::vector<std::pair<int, double>> notes;
    const char* label;
    int partials = 8;
  };
  // Tunes that dwell on their fifth, as children's and minstrel songs do: a profile of
  // everything sounding leans to the dominant key, the held notes and the home triad do not.
  const Case cases[] = {
      {"a little lamb in C", 60,
       {{4, 1}, {2, 1}, {0, 1}, {2, 1}, {4, 1}, {4, 1}, {4, 2}, {2, 1}, {2, 1}, {2, 2}, {4, 1}, {7, 1}, {7, 2},
        {4, 1}, {2, 1}, {0, 1}, {2, 1}, {4, 1}, {4, 1}, {4, 1}, {4, 1}, {2, 1}, {2, 1}, {4, 1}, {2, 1}, {0, 4}},
       "C 大调"},
      {"a minstrel song in F with a pickup", 65,
       {{0, 0.5}, {2, 0.5}, {4, 1}, {7, 1}, {7, 1.5}, {9, 0.5}, {7, 1}, {4, 1}, {0, 1.5}, {2, 0.5}, {4, 1},
        {4, 1}, {2, 1}, {0, 1}, {2, 3}, {0, 0.5}, {2, 0.5}, {4, 1}, {7, 1}, {7, 1.5}, {9, 0.5}, {7, 1}, {4, 1},
        {0, 1.5}, {2, 0.5}, {4, 1}, {4, 1}, {2, 1}, {2, 1}, {0, 3}},
       "F 大调"},
      // And the neighbours must not take what the profile already got right: a Dorian sea song,
      // whose raised sixth sounds like a major key's, and a minor dance with a rare leading tone.
      {"a Dorian shanty on D", 62,
       {{7, 1}, {7, 0.5}, {7, 0.5}, {7, 1}, {7, 0.5}, {7, 0.5}, {7, 1}, {0, 1}, {3, 1}, {7, 1}, {5, 1}, {5, 0.5},
        {5, 0.5}, {5, 1}, {5, 0.5}, {5, 0.5}, {5, 1}, {-2, 1}, {2, 1}, {5, 1}, {7, 1}, {7, 0.5}, {7, 0.5}, {7, 1},
        {7, 0.5}, {7, 0.5}, {7, 1}, {9, 1}, {10, 1}, {12, 1}, {10, 1}, {7, 1}, {5, 1}, {2, 1}, {0, 2}, {0, 2}},
       "d 小调"},
      {"a minor dance in A", 69,
       {{7, 1}, {2, 0.5}, {3, 0.5}, {5, 1}, {3, 0.5}, {2, 0.5}, {0, 1}, {0, 0.5}, {3, 0.5}, {7, 1}, {5, 0.5},
        {3, 0.5}, {2, 1.5}, {3, 0.5}, {5, 1}, {7, 1}, {3, 1}, {0, 1}, {0, 2}, {5, 1.5}, {8, 0.5}, {12, 1},
        {10, 0.5}, {8, 0.5}, {7, 1.5}, {3, 0.5}, {7, 1}, {5, 0.5}, {3, 0.5}, {2, 1}, {2, 0.5}, {3, 0.5},
        {5, 1}, {7, 1}, {3, 1}, {0, 1}, {0, 2}},
       "a 小调"},
      // A minor tune without its sixth, whose leading tone never sounds: a mellower tone's
      // overtones still lean the profile to the parallel major, the home triad does not.
      {"a hexatonic minor air in A", 57,
       {{0, 1}, {-2, 1}, {-5, 1}, {-2, 1}, {0, 2}, {3, 1}, {5, 1}, {7, 1}, {5, 1}, {3, 1}, {5, 1}, {7, 2}, {10, 1},
        {7, 1}, {5, 1}, {3, 1}, {2, 1}, {0, 1}, {-2, 1}, {0, 3}},
       "a 小调", 6},
      // A minor air that swings between its tonic chord and the chord on its lowered seventh,
      // the leading tone heard once a pass: the profile hears the relative major's dominant.
      {"a double-tonic minor air in A", 69,
       {{0, 1}, {3, 1}, {7, 1}, {3, 1}, {-2, 1}, {2, 1}, {5, 1}, {2, 1}, {-2, 1}, {2, 1}, {5, 2}, {0, 1}, {3, 1},
        {7, 1}, {3, 1}, {-2, 1}, {2, 1}, {5, 1}, {2, 1}, {-2, 1}, {2, 1}, {-1, 1}, {0, 1}, {7, 1}, {5, 1}, {3, 1},
        {2, 1}, {0, 4}},
       "a 小调"},
      // A Dorian tune whose overtones lean the profile to the major key a fifth up: its home
      // is the minor tonic, not the parallel major of the profile's neighbour.
      {"a Dorian air on D", 62,
       {{0, 1}, {2, 1}, {3, 1}, {5, 1}, {7, 2}, {9, 1}, {7, 1}, {5, 1}, {3, 1}, {2, 1}, {0, 1}, {2, 2}, {-3, 2},
        {0, 1}, {2, 1}, {3, 1}, {7, 1}, {9, 2}, {10, 1}, {9, 1}, {7, 1}, {5, 1}, {3, 1}, {2, 1}, {0, 4}},
       "d 小调"},
  };
  int settled_at_home = 0;
  for (const auto& c : cases) {
    const auto k = detect_key(tune_audio(c.tonic_midi, c.notes, c.partials), synth::SR);
    settled_at_home += k.evidence.value("pair", "") == "home";
    EXPECT_EQ(k.label, c.label) << c.name << " " << k.evidence.dump();
    ASSERT_EQ(k.candidates.size(), 3u) << c.name;
    EXPECT_EQ(k.candidates[0].label, c.label) << c.name;
    expect_candidates_agree_with_the_choice(k, c.name);
  }
  EXPECT_GT(settled_at_home, 0) << "some tune is settled by its home, against the correlation";
}
