/*
 * Tests analyze_file and analyze_samples, which run decoding, tuning, key and tempo analysis in
 * order and return an AudioAnalysis with timings, candidates, warnings and raw per-stage maps.
 * Progress goes to an optional callback, and a cancel Event is checked between stages. Every
 * failure, whether from the decoder, a detector or a cancel, surfaces as an AudioError or a
 * subclass that carries a phase; audio_error_of turns these into plain fields for comparison. A
 * few detail helpers and the waveform thumbnail are tested directly with chosen numbers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "numbra/audio/analysis/service.h"
#include "tests/fixtures/synth.h"

using namespace numbra;
using namespace numbra::audio;
namespace fs = std::filesystem;

namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory for each process, removed in TearDown, with the user directory pointed at it.
    dir_ = fs::temp_directory_path() / ("numbra_service_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("NUMBRA_USER_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string wav(const std::string& name, const std::vector<float>& samples) {
    const auto p = (dir_ / name).string();
    synth::write_wav(p, samples);
    return p;
  }
  fs::path dir_;
};

// A C major song at 120 BPM in 4/4, 24 seconds.
std::vector<float> c_major_song(int repeats = 3) {
  // Each pass is four chords of four beats at 120 BPM, 16 × 0.5 s = 8 s, so the default three
  // passes last 24 s.
  return synth::song({{60, 0}, {65, 0}, {67, 0}, {60, 0}}, repeats, 120.0, 4);
}

struct Caught {
  // The default message means a call that throws nothing fails any comparison with an expected
  // message.
  std::string message = "(no error)";
  std::string phase;
  bool cancelled = false;
  bool decode = false;
};

template <class F>
Caught audio_error_of(F&& f) {
  try {
    f();
  } catch (const AudioError& e) {
    // Only AudioError is caught, so any other exception escapes and fails the test; the
    // dynamic_casts tell the cancelled and decode subclasses apart.
    return {e.message(), e.phase(), dynamic_cast<const AudioCancelled*>(&e) != nullptr,
            dynamic_cast<const AudioDecodeError*>(&e) != nullptr};
  }
  return {};
}

}  // namespace

TEST_F(ServiceTest, analyses_a_file_in_stage_order_with_timings_and_raw_maps) {
  const auto path = wav("song.wav", c_major_song());
  std::vector<std::pair<std::string, double>> seen;
  const auto a = analyze_file(path, {}, [&](const std::string& p, double f) { seen.emplace_back(p, f); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"解码", 0.05}, {"调音", 0.45}, {"调性", 0.55}, {"节拍", 0.70}}));
  EXPECT_EQ(a.path, path);
  EXPECT_EQ(a.key.label, "C 大调");
  EXPECT_EQ(a.key_candidates.front(), a.key);
  EXPECT_EQ(a.key_candidates.size(), 3u);
  EXPECT_EQ(a.bpm_int, 120);
  EXPECT_EQ(a.bpm_candidates.front(), a.bpm);
  EXPECT_EQ(a.time_signature, "4/4");
  // Both durations are 24 s because no span was requested, so the whole file is analysed.
  EXPECT_DOUBLE_EQ(a.duration, 24.0);
  EXPECT_DOUBLE_EQ(a.source_duration, 24.0);
  EXPECT_EQ(a.end_seconds, 24.0);  // the resolved end
  // 240 points for 24 s of audio.
  EXPECT_EQ(a.waveform.size(), 240u);

  std::vector<std::string> keys;
  double sum = 0.0;
  for (const auto& [k, v] : a.timings) {
    keys.push_back(k);
    if (k != "total") sum += v;
  }
  // Timings come in insertion order, with total last, and total is within 1.5 ms of the sum of the
  // other stages.
  EXPECT_EQ(keys, (std::vector<std::string>{"tuning", "key", "tempo", "decode", "total"}));
  EXPECT_NEAR(a.timings.at("total"), sum, 0.0015);
  std::vector<std::string> raw;
  for (const auto& [k, v] : a.raw.items()) raw.push_back(k);
  EXPECT_EQ(raw, (std::vector<std::string>{"key", "tempo", "tuning", "options"}));
  EXPECT_EQ(a.raw["options"], AnalysisOptions{}.to_dict());
  // The waveform is left out of the dictionary form.
  EXPECT_FALSE(a.to_dict().contains("waveform"));
}

TEST_F(ServiceTest, a_span_is_analysed_and_recorded_in_file_seconds) {
  const auto path = wav("song.wav", c_major_song());
  AnalysisOptions opt;
  opt.start_seconds = 4.0;
  opt.end_seconds = 20.0;
  opt.key_candidates = 1;
  // Analyses 4 s to 20 s: duration is 16 s, start and end are kept in file seconds, and only one
  // key candidate is asked for.
  const auto a = analyze_file(path, opt);
  EXPECT_DOUBLE_EQ(a.duration, 16.0);
  EXPECT_DOUBLE_EQ(a.start_seconds, 4.0);
  EXPECT_EQ(a.end_seconds, 20.0);
  EXPECT_EQ(a.key_candidates.size(), 1u);
  EXPECT_EQ(a.warnings.front(), "音频只有 16 秒，BPM 和拍号可能不稳");
}

TEST_F(ServiceTest, a_cancel_is_honoured_between_stages_only) {
  Event cancel;
  cancel.set();
  // Set before the call: nothing is decoded (the file does not even exist).
  auto e = audio_error_of([&] { analyze_file((dir_ / "missing.wav").string(), {}, {}, &cancel); });
  EXPECT_TRUE(e.cancelled);
  EXPECT_EQ(e.phase, "解码前");
  EXPECT_EQ(e.message, "已取消分析");

  const auto path = wav("song.wav", c_major_song(1));
  Event during_key;
  std::vector<std::string> seen;
  e = audio_error_of([&] {
    analyze_file(path, {}, [&](const std::string& p, double) {
      seen.push_back(p);
      if (p == "调性") during_key.set();
    }, &during_key);
  });
  EXPECT_EQ(e.phase, "调性");
  EXPECT_EQ(seen.back(), "调性");  // no tempo analysis ran

  const auto samples = c_major_song(1);
  e = audio_error_of([&] { analyze_samples(samples, synth::SR, {}, {}, &cancel); });
  // analyze_samples has no decoding step, so a cancel set beforehand is reported at an earlier
  // phase name.
  EXPECT_EQ(e.phase, "开始前");
}

TEST_F(ServiceTest, detector_and_decoder_failures_become_audio_errors_with_their_stage) {
  // An empty buffer fails at the decode phase even though no file is decoded.
  auto e = audio_error_of([] { analyze_samples(std::vector<float>{}, synth::SR); });
  EXPECT_EQ(e.message, "音频是空的（0 个采样点）");
  EXPECT_EQ(e.phase, "解码");

  e = audio_error_of([] { analyze_samples(synth::silence(8.0), synth::SR); });
  EXPECT_EQ(e.phase, "调性");
  // rfind(..., 0) == 0 checks only that the message starts with this text.
  EXPECT_EQ(e.message.rfind("音频几乎无声（调性能量为 0），无法判断调性。", 0), 0u);

  // Held chords: a key, but no beats.
  e = audio_error_of([] { analyze_samples(synth::progression({{60, 0}, {67, 0}}, 2, 0.0, 4.0), synth::SR); });
  EXPECT_EQ(e.phase, "节拍");
  EXPECT_EQ(e.message.rfind("音频里没有可用的拍点", 0), 0u);

  e = audio_error_of([] { analyze_samples(synth::progression({{60, 0}}, 1, 0.0, 3.0), synth::SR); });
  // 3 s of audio is below the 4.5 s minimum for tempo, and both lengths appear in the message.
  EXPECT_EQ(e.message, "音频太短（3.0 s），至少需要 4.5 s 才能估 BPM");
  EXPECT_EQ(e.phase, "节拍");

  const auto missing = (dir_ / "missing.wav").string();
  e = audio_error_of([&] { analyze_file(missing); });
  EXPECT_TRUE(e.decode);
  EXPECT_EQ(e.message, "找不到音频文件：" + missing);
}

TEST_F(ServiceTest, warnings_for_short_audio_and_percussion_hints) {
  // 15 s of audio produces the short-audio warning as the first warning.
  const auto a = analyze_samples(synth::song({{60, 0}, {65, 0}, {67, 0}, {60, 0}}, 2, 120.0, 4, 1.875), synth::SR);
  EXPECT_DOUBLE_EQ(a.duration, 15.0);
  ASSERT_FALSE(a.warnings.empty());
  EXPECT_EQ(a.warnings.front(), "音频只有 15 秒，BPM 和拍号可能不稳");

  // 60 against 120 is about half, so the hint suggests dividing by two; 236 is about double; 65
  // matches neither ratio and gives no warning.
  EXPECT_EQ(detail::accent_warning(60.0, 120.0), "打击声部暗示 60 BPM（约为当前的 1/2），不对请按 ÷2 调整");
  EXPECT_EQ(detail::accent_warning(236.0, 120.0), "打击声部暗示 236 BPM（约为当前的 2 倍），不对请按 ×2 调整");
  EXPECT_EQ(detail::accent_warning(65.0, 120.0), std::nullopt);
  EXPECT_EQ(detail::accent_warning(std::nullopt, 120.0), std::nullopt);
  EXPECT_EQ(detail::accent_warning(60.5, 120.0), "打击声部暗示 60 BPM（约为当前的 1/2），不对请按 ÷2 调整");  // ties to even
}

TEST_F(ServiceTest, tempo_candidates_skip_near_duplicates) {
  // 119.8 is dropped as a near-duplicate of 120, while 240 and 60 keep their order after the main
  // value.
  EXPECT_EQ(detail::bpm_candidate_list(120.0, {119.8, 240.0, 60.0}), (std::vector<double>{120.0, 240.0, 60.0}));
  EXPECT_EQ(detail::bpm_candidate_list(100.0, {50, 200, 150, 75, 125, 90}).size(), 5u);
}

TEST(service, waveform_thumbnail_keeps_extremes_per_block) {
  std::vector<float> s(1000, 0.0f);
  s[3] = 0.5f;     // inside the first block of 4
  s[961] = -1.0f;  // past the 960 samples used: ignored
  s[100] = -0.25f;
  // 1000 samples in 240 blocks of 4 use the first 960; each point is the block's (min, max)
  // divided by the overall peak, 0.5 here.
  const auto w = waveform_thumbnail(s);
  ASSERT_EQ(w.size(), 240u);
  EXPECT_EQ(w[0], (std::pair<double, double>{0.0, 1.0}));  // scaled by the peak 0.5
  // Sample 100 falls in block 100 / 4 = 25, and −0.25 / 0.5 gives −0.5.
  EXPECT_EQ(w[25], (std::pair<double, double>{-0.5, 0.0}));
  // Fewer samples than 240 give one point per sample.
  EXPECT_EQ(waveform_thumbnail(std::vector<float>(100, 0.25f)).size(), 100u);
  const auto quiet = waveform_thumbnail(std::vector<float>(500, 0.0f));
  // Silent input stays at zero rather than being divided by a zero peak.
  EXPECT_EQ(quiet.front(), (std::pair<double, double>{0.0, 0.0}));
  EXPECT_TRUE(waveform_thumbnail(std::vector<float>{}).empty());
}
