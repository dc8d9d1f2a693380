#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "numbra/audio/analysis/tempo.h"
#include "numbra/support/errors.h"
#include "tests/fixtures/synth.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::audio::tempo;
using test_support::error_of;

namespace {

// An envelope of unit pulses every `period` frames, with every `accent_every`-th pulse
// raised to `accent`.
std::vector<double> pulses(std::size_t length, double period, int accent_every = 0, double accent = 1.0,
                           double base = 0.5) {
  std::vector<double> env(length, 0.0);
  for (int k = 0;; ++k) {
    const auto i = static_cast<std::size_t>(std::lround(k * period));
    if (i >= length) break;
    env[i] = (accent_every > 0 && k % accent_every == 0) ? accent : base;
  }
  return env;
}

bool has_relation(const std::vector<TempoCandidate>& cands, const std::string& rel, double bpm, double tol) {
  for (const auto& c : cands)
    if (c.relation == rel && std::abs(c.bpm - bpm) <= tol) return true;
  return false;
}

}  // namespace

TEST(tempo, frame_rate_and_onset_offset) {
  EXPECT_DOUBLE_EQ(frame_rate(22050), 86.1328125);
  EXPECT_DOUBLE_EQ(onset_offset_frames(), 7.5);
}

TEST(tempo, integer_tempo_rounds_half_to_even_and_clamps) {
  struct Case { double in; int out; } cases[] = {{120.5, 120}, {121.5, 122}, {25.2, 30}, {412.0, 300}, {99.49, 99}};
  for (const auto& c : cases) EXPECT_EQ(to_int_bpm(c.in), c.out) << c.in;
}

TEST(tempo, click_tracks_give_tempo_metre_and_downbeat) {
  struct Case { double bpm; int bar; const char* sig; } cases[] = {
      {120.0, 4, "4/4"}, {150.0, 4, "4/4"}, {120.0, 3, "3/4"}, {150.0, 3, "3/4"}};
  for (const auto& c : cases) {
    const auto name = fmt::format("{} BPM {}", c.bpm, c.sig);
    const auto r = analyze(synth::click_track(c.bpm, c.bar, 30.0), synth::SR);
    EXPECT_EQ(r.bpm_int, static_cast<int>(c.bpm)) << name;
    EXPECT_NEAR(r.bpm, c.bpm, 0.5) << name;
    EXPECT_EQ(r.time_sig, c.sig) << name;
    EXPECT_NE(r.time_sig_confidence, "low") << name;
    const double period = 60.0 / r.bpm;
    EXPECT_GE(r.phase_seconds, 0.0) << name;
    EXPECT_LT(r.phase_seconds, period) << name;
    // The first click sits at 0.1 s and is a downbeat.
    EXPECT_NEAR(r.phase_seconds, 0.1, 0.05) << name;
    EXPECT_NEAR(r.downbeat_seconds, 0.1, 0.05) << name;
    EXPECT_EQ(r.time_sig_evidence.size(), 4u) << name;
    EXPECT_EQ(r.time_sig_evidence.begin().key(), "periodicity_2") << name;
  }
}

TEST(tempo, click_track_candidates_offer_half_and_double_inside_the_range_only) {
  const auto r120 = analyze(synth::click_track(120.0, 4, 30.0), synth::SR);
  EXPECT_TRUE(has_relation(r120.bpm_candidates, "same", 120.0, 0.5));
  EXPECT_TRUE(has_relation(r120.bpm_candidates, "half", 60.0, 1.0));
  EXPECT_TRUE(has_relation(r120.bpm_candidates, "double", 240.0, 1.0));
  const auto r150 = analyze(synth::click_track(150.0, 4, 30.0), synth::SR);
  EXPECT_TRUE(has_relation(r150.bpm_candidates, "half", 75.0, 1.0));
  for (const auto& c : r150.bpm_candidates) EXPECT_NE(c.relation, "double");
  for (std::size_t i = 1; i < r150.bpm_candidates.size(); ++i)
    EXPECT_GE(r150.bpm_candidates[i - 1].score, r150.bpm_candidates[i].score);
}

TEST(tempo, the_downbeat_is_found_after_pickup_beats) {
  // Accents on beats 2, 6, 10, ... (index 1 of each bar counted from the first click).
  auto audio = synth::click_track(120.0, 4, 30.0, 0.6);
  auto pickup = synth::click_track(120.0, 4, 30.0, 0.1, false);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.5f * (audio[i] + pickup[i]);
  const auto r = analyze(audio, synth::SR);
  EXPECT_EQ(r.time_sig, "4/4");
  EXPECT_NEAR(r.phase_seconds, 0.1, 0.05);
  EXPECT_NEAR(r.downbeat_seconds - r.phase_seconds, 60.0 / r.bpm, 0.01);
}

TEST(tempo, the_downbeat_stays_on_the_accented_click_when_the_first_beat_wraps) {
  // A first click so early that the onset offset carries the phase past one period: the
  // first beat moves back a period, and the downbeat must still be the accented click.
  struct Case { double bpm; int bar; double first; } cases[] = {{120.0, 4, 0.03}, {150.0, 4, 0.02}, {120.0, 3, 0.03}};
  for (const auto& c : cases) {
    const auto name = fmt::format("{} BPM in {} from {} s", c.bpm, c.bar, c.first);
    const auto r = analyze(synth::click_track(c.bpm, c.bar, 30.0, c.first), synth::SR);
    ASSERT_EQ(r.time_sig, c.bar == 3 ? "3/4" : "4/4") << name;
    EXPECT_NEAR(r.phase_seconds, c.first, 0.05) << name;
    EXPECT_NEAR(r.downbeat_seconds, c.first, 0.05) << name;
  }
}

TEST(tempo, analysis_failures_name_their_cause) {
  EXPECT_EQ(error_of([] { analyze(std::vector<float>{}, synth::SR); }), "空音频，无法估计 BPM");
  EXPECT_EQ(error_of([] { analyze(synth::click_track(120, 4, 3.0), synth::SR); }),
            "音频太短（3.0 s），至少需要 4.5 s 才能估 BPM");
  EXPECT_EQ(error_of([] { analyze(synth::silence(10.0), synth::SR); }),
            "音频里找不到任何起始点（几乎是静音或持续音），无法估计 BPM");
  // Exactly 180 / 40 s passes the length check but not the three-period check.
  EXPECT_EQ(error_of([] { analyze(synth::click_track(120, 4, 4.5), synth::SR); }),
            "音频太短：需要至少 4.5 s 才能覆盖 40 BPM 的三倍周期，当前只有 4.4 s");
  EXPECT_NO_THROW(analyze(synth::click_track(120, 4, 4.7), synth::SR));

  // A held tone: a single onset, then nothing but a constant level.
  const auto tone = synth::sine(440.0, 10.0);
  const auto cv = loudness_variability(tone).cv;
  EXPECT_LT(cv, 0.01);
  EXPECT_EQ(error_of([&] { analyze(tone, synth::SR); }),
            fmt::format("音频里没有可用的拍点（短时响度几乎不变，cv={:.3f}，像是持续音或长按和弦），无法估计 BPM", cv));
  // Steady noise has onsets everywhere but no loudness variation either.
  EXPECT_NE(error_of([] { analyze(synth::noise(10.0), synth::SR); }).find("cv="), std::string::npos);
}

TEST(tempo, estimate_checks_its_inputs) {
  EXPECT_EQ(error_of([] { estimate_tempo(std::vector<double>(15, 1.0), 86.0); }), "起点包络太短（15 帧），无法估 BPM");
  EXPECT_EQ(error_of([] { estimate_tempo(std::vector<double>(16, 1.0), 86.0); }),
            "音频太短：需要至少 4.5 s 才能覆盖 40 BPM 的三倍周期，当前只有 0.2 s");
  // At a frame rate of 2 fps, 16 frames cover the slowest tempo three times.
  EXPECT_NO_THROW(estimate_tempo(pulses(16, 2.0), 2.0, {.bpm_min = 40.0, .bpm_max = 60.0}));
  EXPECT_EQ(error_of([] { estimate_tempo(std::vector<double>(16, 1.0), 0.0); }), "帧率必须为正，收到 0.0");
  EXPECT_EQ(error_of([] { estimate_tempo(std::vector<double>(16, 1.0), 86.0, {.bpm_min = 90, .bpm_max = 90}); }),
            "bpm_max 必须大于 bpm_min");
}

TEST(tempo, an_accent_rate_near_an_existing_candidate_is_not_added) {
  const double fps = 86.1328125;
  const auto env = pulses(3000, 60.0 * fps / 120.0);
  AccentRate near_half;
  near_half.bpm = 60.4;
  near_half.concentration = 1.0;
  const auto a = estimate_tempo(env, fps, {.accent = &near_half});
  for (const auto& c : a.candidates) EXPECT_NE(c.relation, "accent");
  EXPECT_EQ(a.accent_bpm, 60.4);
  AccentRate other;
  other.bpm = 90.0;
  const auto b = estimate_tempo(env, fps, {.accent = &other});
  EXPECT_TRUE(has_relation(b.candidates, "accent", 90.0, 0.01));
  EXPECT_EQ(b.peaks.size(), std::min<std::size_t>(6, b.peaks.size()));
  std::vector<std::string> names;
  const auto bj = b.to_json();
  for (const auto& [k, v] : bj.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"bpm", "confidence", "margin", "score", "prior", "period_seconds",
                                             "accent_bpm", "accent_concentration", "candidates", "peaks"}));
}

TEST(tempo, accent_rate_needs_enough_strong_onsets) {
  const double fps = 86.1328125;
  EXPECT_EQ(accent_rate(std::vector<double>(7, 1.0), fps).to_json().dump(),
            R"({"bpm":null,"intervals":0,"reason":"包络太短"})");
  EXPECT_EQ(accent_rate(std::vector<double>(100, 0.0), fps).reason, "全曲没有强起点");
  const auto few = accent_rate(pulses(860, 86.0), fps);  // 10 pulses, the first on frame 0
  EXPECT_EQ(few.to_json().dump(), R"({"bpm":null,"intervals":0,"reason":"强起点太少（9 个）"})");
  const auto ok = accent_rate(pulses(4000, fps * 0.5), fps);  // one every 0.5 s
  ASSERT_TRUE(ok.bpm.has_value());
  EXPECT_NEAR(*ok.bpm, 120.0, 0.5);
  EXPECT_EQ(ok.concentration, 1.0);
}

TEST(tempo, cleaned_envelopes_peak_at_one_unless_flat) {
  std::vector<double> raw(500, 0.2);
  raw[100] = 3.0;
  raw[300] = 5.0;
  const auto c = clean_envelope(raw, 86.13, 2.0);
  EXPECT_DOUBLE_EQ(*std::max_element(c.begin(), c.end()), 1.0);
  EXPECT_NEAR(c[0], 0.0, 1e-12);
  const auto flat = clean_envelope(std::vector<double>(50, 1e-3), 86.13, 2.0);
  EXPECT_EQ(flat, std::vector<double>(50, 0.0));
  EXPECT_TRUE(clean_envelope(std::vector<double>{}, 86.13, 2.0).empty());
}

TEST(tempo, beat_phase_finds_the_pulse_and_counts_the_phase_window) {
  const double fps = 86.1328125;
  const double period = 60.0 * fps / 120.0;
  std::vector<double> env(4000, 0.0);
  for (int k = 0;; ++k) {
    const double t = 10.0 + k * period;
    if (t >= 3999) break;
    const auto i = static_cast<std::size_t>(t);
    env[i] = 1.0 - (t - static_cast<double>(i));
    env[i + 1] = t - static_cast<double>(i);
  }
  const auto p = beat_phase(env, period, PHASE_WINDOW_SECONDS, fps);
  EXPECT_NEAR(p.phase_frames, 10.0, 0.3);
  EXPECT_EQ(p.beats, 39);  // floor(1722 / 43.07): the opening 20 s only
  EXPECT_EQ(beat_phase(env, period).beats, static_cast<long long>(4000 / period));

  EXPECT_EQ(error_of([] { beat_phase(std::vector<double>{}, 10.0); }), "空包络");
  EXPECT_EQ(error_of([] { beat_phase(std::vector<double>(100, 1.0), 1.5); }), "周期太短（1.50 帧），检查 BPM 与帧率");
  EXPECT_EQ(error_of([] { beat_phase(std::vector<double>(30, 1.0), 20.0); }), "音频太短：一个周期内放不下 2 拍");
}

TEST(tempo, metre_verdicts_from_accent_patterns) {
  const double period = 40.0;
  // Waltz accents: clearly 3/4 with its downbeat on the first beat.
  const auto waltz = pulses(40 * 48, period, 3, 1.0, 0.4);
  auto m = detect_time_signature(waltz, period, 0.0);
  EXPECT_EQ(m.time_sig, "3/4");
  EXPECT_EQ(m.confidence, "high");
  EXPECT_EQ(m.downbeat_index, 0);
  const auto march = pulses(40 * 48, period, 4, 1.0, 0.4);
  m = detect_time_signature(march, period, 0.0);
  EXPECT_EQ(m.time_sig, "4/4");
  EXPECT_EQ(m.confidence, "medium");
  // Too few beats: the default with a reason and nothing else.
  m = detect_time_signature(pulses(40 * 7, period), period, 0.0);
  EXPECT_EQ(m.to_json().dump(), R"({"time_sig":"4/4","confidence":"low","beats":7,"downbeat_index":0,"reason":"拍点太少（7 个）"})");
  EXPECT_TRUE(m.evidence().empty());
}

TEST(tempo, a_bass_band_leaning_to_three_leaves_the_verdict_to_a_clear_whole_band) {
  // A low line that plays through the bar: its accents repeat every third beat a shade more
  // often than every fourth (r3 - r4 about 0.02), no verdict; the whole band is a clear waltz.
  const double period = 40.0;
  const int beats = 48;
  std::vector<double> bass(static_cast<std::size_t>(period * beats), 0.0);
  for (int i = 0; i < beats; ++i)
    bass[static_cast<std::size_t>(i * period)] = 0.3 + (i % 3 == 0 ? 0.9 : 0.0) + (i % 4 == 0 ? 1.0 : 0.0);
  const auto waltz = pulses(bass.size(), period, 3, 1.0, 0.4);
  const auto m = detect_time_signature(waltz, period, 0.0, std::span<const double>(bass));
  EXPECT_EQ(m.time_sig, "3/4");
  EXPECT_EQ(m.downbeat_index, 0);
  EXPECT_EQ(m.confidence, "low");
  EXPECT_GT(m.periodicity_3.value() - m.periodicity_4.value(), TS_MARGIN);  // the whole band's
}

TEST(tempo, a_bass_band_without_bar_accents_leaves_metre_and_downbeat_to_the_whole_band) {
  const double period = 40.0;
  // The whole band: accents every third beat, the first one on the second beat (a pickup).
  std::vector<double> melody = pulses(40 * 49, period, 3, 1.0, 0.4);
  melody.erase(melody.begin(), melody.begin() + 40 * 2);  // now the accents fall on beat 1, 4, ...
  const std::size_t n = melody.size();
  // A melody alone: its bass band holds the same weak pulse on every beat, no bar accent.
  const std::vector<double> flat = pulses(n, period, 0, 1.0, 0.3);
  auto m = detect_time_signature(melody, period, 0.0, std::span<const double>(flat));
  EXPECT_EQ(m.time_sig, "3/4");
  EXPECT_EQ(m.downbeat_index, 1);
  // A bass band with its own bar accent (a kick, a bass line) still decides, as before.
  std::vector<double> kick = pulses(40 * 48, period, 4, 1.0, 0.4);
  kick.resize(n, 0.0);
  m = detect_time_signature(melody, period, 0.0, std::span<const double>(kick));
  EXPECT_EQ(m.time_sig, "4/4");
  EXPECT_EQ(m.downbeat_index, 0);
}

TEST(tempo, a_few_low_sounds_every_fourth_beat_yield_to_a_whole_band_sure_of_three) {
  // A waltz played alone: the bass band hears a weak pulse and, now and then, a low note that
  // happens to fall on a fourth beat; the whole band is a waltz beyond doubt.
  const double period = 40.0;
  const int beats = 48;
  const int low_notes[] = {0, 4, 16, 24, 28, 40};
  std::vector<double> bass(static_cast<std::size_t>(period * beats), 0.0);
  for (int i = 0; i < beats; ++i) bass[static_cast<std::size_t>(i * period)] = 0.3;
  for (int i : low_notes) bass[static_cast<std::size_t>(i * period)] = 1.3;
  const auto waltz = pulses(bass.size(), period, 3, 1.0, 0.4);
  auto m = detect_time_signature(waltz, period, 0.0, std::span<const double>(bass));
  EXPECT_EQ(m.time_sig, "3/4");
  EXPECT_EQ(m.downbeat_index, 0);
  EXPECT_EQ(m.confidence, "low");
  // The same whole band over a kick on every fourth beat: the kick still decides.
  const auto kick = pulses(bass.size(), period, 4, 1.0, 0.4);
  m = detect_time_signature(waltz, period, 0.0, std::span<const double>(kick));
  EXPECT_EQ(m.time_sig, "4/4");
}

TEST(tempo, identical_beats_have_zero_periodicity_instead_of_dividing_by_zero) {
  EXPECT_EQ(accent_periodicity(std::vector<double>(16, 0.7), 3), 0.0);
  EXPECT_EQ(accent_periodicity(std::vector<double>{1, 0, 1}, 3), 0.0);
  EXPECT_EQ(group_contrast(std::vector<double>(16, 0.0), 4, 0), 0.0);
  EXPECT_EQ(group_contrast(std::vector<double>(7, 1.0), 4, 0), -1.0);
  const auto m = detect_time_signature(pulses(40 * 32, 40.0), 40.0, 0.0);
  EXPECT_EQ(m.time_sig, "4/4");
  EXPECT_EQ(m.confidence, "low");
  EXPECT_EQ(*m.periodicity_3, 0.0);
  EXPECT_EQ(*m.periodicity_4, 0.0);
  EXPECT_EQ(*m.downbeat_contrast, 0.0);
}

TEST(tempo, tempo_map_members_come_in_order) {
  const auto r = analyze(synth::click_track(120.0, 4, 12.0), synth::SR);
  std::vector<std::string> names;
  const auto rj = r.to_json();
  for (const auto& [k, v] : rj.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"bpm", "bpm_int", "bpm_candidates", "confidence", "margin",
                                             "period_seconds", "accent_bpm", "accent_concentration",
                                             "loudness_cv", "phase_seconds", "downbeat_seconds", "beats",
                                             "time_sig", "time_sig_confidence", "time_sig_evidence", "seconds",
                                             "fps"}));
  EXPECT_DOUBLE_EQ(r.seconds, 12.0);
  EXPECT_DOUBLE_EQ(r.fps, 86.133);
}

TEST(tempo, a_bass_band_in_three_gives_way_to_a_whole_band_clearly_in_four) {
  // A solo tune in four whose low notes happen to come back every third beat more often than
  // every fourth (a bass-band verdict of 3/4), though they group by four as clearly as by
  // three; the whole band accents every fourth beat and never every third.
  const double period = 40.0;
  const int beats = 48;
  const double low[12] = {0.3, 1.0, 0.3, 0.3, 0.3, 1.0, 0.3, 0.3, 1.0, 0.3, 1.0, 0.3};
  std::vector<double> low_notes(static_cast<std::size_t>(period * beats), 0.0);
  for (int i = 0; i < beats; ++i) low_notes[static_cast<std::size_t>(i * period)] = low[i % 12];
  const auto four = pulses(low_notes.size(), period, 4, 1.0, 0.4);
  auto m = detect_time_signature(low_notes, period, 0.0);
  ASSERT_EQ(m.time_sig, "3/4");  // the bass band alone
  m = detect_time_signature(four, period, 0.0, std::span<const double>(low_notes));
  EXPECT_EQ(m.time_sig, "4/4");
  EXPECT_EQ(m.confidence, "low");
  EXPECT_EQ(m.downbeat_index, 0);
  // A whole band that says nothing of four, and a bass band whose bar of three is its
  // clearest grouping (a waltz's bass under a bowed melody), stay in three.
  const auto even = pulses(low_notes.size(), period, 0, 1.0, 0.4);
  EXPECT_EQ(detect_time_signature(even, period, 0.0, std::span<const double>(low_notes)).time_sig, "3/4");
  const auto waltz_bass = pulses(low_notes.size(), period, 3, 1.0, 0.4);
  EXPECT_EQ(detect_time_signature(four, period, 0.0, std::span<const double>(waltz_bass)).time_sig, "3/4");
}
