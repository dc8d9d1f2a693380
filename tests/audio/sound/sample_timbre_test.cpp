/*
 * Tests render_sample, which renders one note from a recording. It reads the recording at the
 * pitch ratio between the recording's MIDI note and the target note, loops between the loop points
 * with a crossfaded seam while the note is held, and fades out at the end. Also tests
 * SampleTimbre, which renders event lists through the sample bank and falls back to the oscillator
 * note by note. The helpers build a 441 Hz sine at 44100 Hz and read a recording by linear
 * interpolation, the reading the renderer is checked against.
 */
#include "numbra/audio/sound/sample_timbre.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/fixtures/audio_fixtures.h"
#include "numbra/audio/sound/sample_bank.h"
#include "numbra/support/errors.h"
#include "tests/fixtures/test_support.h"

using namespace numbra::audio;
using test_support::error_of;

namespace {

std::vector<float> sine(long n, double hz = 441.0, double amp = 0.5) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(amp * std::sin(2 * M_PI * hz * i / 44100));
  return v;
}

// Interpolates linearly between frame floor(p) and the frame after it, so p must lie at least one
// frame before the end.
double lerp_at(const std::vector<float>& rec, double p) {
  long i = static_cast<long>(p);
  double f = p - i;
  return rec[static_cast<std::size_t>(i)] * (1 - f) + rec[static_cast<std::size_t>(i + 1)] * f;
}

}  // namespace

TEST(RenderSample, OwnPitchReadsTheRecordingThenFadesOut) {
  auto rec = sine(44100);
  // Recorded and target pitch are the same, and 0.5 s at 44100 Hz gives 22050 frames.
  auto out = render_sample(rec, 44100, 72, 72, 0.5, 44100, 2646, 35280);
  ASSERT_EQ(out.size(), 22050u);
  const std::size_t m = 2426;  // 55 ms, halves to even
  // Every frame before the fade is copied unchanged, the first faded frame still equals the
  // recording, and the last frame is 0.
  for (std::size_t i = 0; i < out.size() - m; ++i) ASSERT_EQ(out[i], rec[i]) << i;
  EXPECT_EQ(out[out.size() - m], rec[out.size() - m]);
  EXPECT_EQ(out.back(), 0.0f);
}

TEST(RenderSample, SemitoneUpStepsByTheTwelfthRootOfTwo) {
  auto rec = sine(44100);
  // The recording is at 77 and the target is 78, so each output frame moves the read position
  // forward by 2^(1/12), about 1.0595. Frame 100 therefore reads near position 105.95.
  auto out = render_sample(rec, 44100, 77, 78, 0.3, 44100, 2646, 35280);
  const double step = std::pow(2.0, 1.0 / 12);
  for (long i : {1L, 100L, 5000L}) EXPECT_NEAR(out[static_cast<std::size_t>(i)], lerp_at(rec, i * step), 1e-6) << i;
}

TEST(RenderSample, HeldNoteLoopsWithACrossfadedSeam) {
  auto rec = sine(22050);  // 0.5 s; default loop 60 ms .. 80 %
  auto out = render_sample(rec, 44100, 72, 72, 2.0, 44100, 2646, 17640);
  ASSERT_EQ(out.size(), 88200u);
  // x is the 441-frame (10 ms) seam crossfade.
  const long ls = 2646, le = 17640, x = 441;
  // First pass: the attack plays once, the seam fades into the loop start.
  EXPECT_EQ(out[100], rec[100]);
  // In the last 441 frames before the loop end, the output blends frame le - x + j with frame ls +
  // j, and the weight j/441 moves toward the loop start.
  for (long j : {0L, 100L, 440L}) {
    double w = static_cast<double>(j) / x;
    EXPECT_NEAR(out[static_cast<std::size_t>(le - x + j)], rec[static_cast<std::size_t>(le - x + j)] * (1 - w) + rec[static_cast<std::size_t>(ls + j)] * w, 1e-6);
  }
  // Later passes repeat frames 3087 .. 17640.
  EXPECT_NEAR(out[static_cast<std::size_t>(le)], rec[static_cast<std::size_t>(ls + x)], 1e-6);
  // After the first pass, playback jumps to ls + x = 3087 and repeats up to le, so the period is
  // 17640 - 2646 - 441 = 14553 frames.
  const long period = le - ls - x;
  EXPECT_NEAR(out[static_cast<std::size_t>(le + 10)], out[static_cast<std::size_t>(le + period + 10)], 1e-6);
}

TEST(RenderSample, GraceNotesNeverLoopAndAreSofter) {
  std::vector<float> rec(4410, 0.5f);
  // The trailing true marks a grace note: the loop points are ignored and the level is scaled from
  // 0.5 down to 0.35.
  auto out = render_sample(rec, 44100, 72, 72, 0.5, 44100, 100, 4000, true);
  ASSERT_EQ(out.size(), 22050u);
  float peak = 0;
  for (float s : out) peak = std::max(peak, std::fabs(s));
  EXPECT_FLOAT_EQ(peak, 0.35f);
  EXPECT_FLOAT_EQ(out[10000], 0.35f);  // holds the last value past the recording's end
}

TEST(RenderSample, FadeLengthFollowsTheDuration) {
  std::vector<float> rec(44100, 0.5f);
  // 0.05 s gets an 882-frame (20 ms) fade, 0.2 s gets 1102 frames (25 ms, halved to even) and 0.3
  // s gets 2426 frames (55 ms).
  struct Case { double duration; std::size_t fade; } cases[] = {{0.05, 882}, {0.2, 1102}, {0.3, 2426}};
  for (const auto& c : cases) {
    auto out = render_sample(rec, 44100, 72, 72, c.duration, 44100, 2646, 35280);
    const std::size_t n = out.size();
    // The frame just before the fade and the fade's first frame are at full level, the next frame
    // is lower, and the last frame is 0.
    EXPECT_EQ(out[n - c.fade - 1], 0.5f) << c.duration;
    EXPECT_EQ(out[n - c.fade], 0.5f) << c.duration;
    EXPECT_LT(out[n - c.fade + 1], 0.5f) << c.duration;
    EXPECT_EQ(out[n - 1], 0.0f);
  }
}

TEST(RenderSample, TooShortRecordingGivesSilence) {
  // A 3-frame recording renders 0.1 s of zeros, and a negative duration renders nothing.
  auto out = render_sample({0.5f, 0.5f, 0.5f}, 44100, 72, 72, 0.1, 44100, 0, 3);
  EXPECT_EQ(out, std::vector<float>(4410, 0.0f));
  EXPECT_TRUE(render_sample({0.5f, 0.5f, 0.5f, 0.5f}, 44100, 72, 72, -1, 44100, 0, 3).empty());
}

TEST(SampleTimbreRender, MissingRecordingsFallBackNoteByNote) {
  fixtures::TempDir dir;
  std::filesystem::create_directories(dir.path() / "k");
  ASSERT_TRUE(fixtures::write_tone(dir.file("k/4.wav"), fixtures::WAV16, 44100, 1, 1.0, 441.0, 0.25));
  fixtures::write_text(dir.file("manifest.json"), R"({"instruments":{"k":{"files":{"4":{"path":"k/4.wav"}}}}})");
  reset_cache();
  // The sharp reads the natural "4" recording shifted up one semitone, from 77 to 78.
  TimedNoteEvent sharp(78, 0.0, 0.5);
  sharp.harmonica_kind = "k";
  sharp.sample_key = "#4";
  TimedNoteEvent plain(60, 1.0, 0.5);
  plain.harmonica_kind = "k";  // empty key: no recording
  SampleTimbre timbre(dir.path());
  auto buf = timbre.render({sharp, plain});
  // The last note ends at 1.5 s and the buffer runs 0.2 s past it, ceil(1.7 × 44100) frames.
  ASSERT_EQ(buf.size(), static_cast<std::size_t>(std::ceil(1.7 * 44100)));
  auto info = lookup("k", "4", 0, dir.path());
  auto expect_sharp = render_sample(*info->samples, 44100, 77, 78, 0.5, 44100, info->loop_start, info->loop_end);
  // The fallback note is compared with an oscillator render of the same note placed at time 0,
  // which the checks below offset by its 1 s start.
  auto expect_osc = OscTimbre().render({TimedNoteEvent(60, 0.0, 0.5)});
  // The sum stays below the ceiling, so nothing is rescaled.
  for (std::size_t i : {10ul, 5000ul, 20000ul}) EXPECT_FLOAT_EQ(buf[i], expect_sharp[i]);
  for (std::size_t i : {100ul, 7000ul}) EXPECT_FLOAT_EQ(buf[44100 + i], expect_osc[i]);
  EXPECT_EQ(timbre.name(), "sample");
}

TEST(SampleTimbreRender, RejectsRatesThatAreNotPositive) {
  EXPECT_EQ(error_of([&] { SampleTimbre().render({TimedNoteEvent(60, 0, 1)}, 0); }), "采样率必须为正：0");
  // An empty event list renders an empty buffer.
  EXPECT_TRUE(SampleTimbre().render({}).empty());
}

TEST(RenderEventsChoice, FirstNonEmptyKindChooses) {
  fixtures::TempDir dir;
  std::string files = "{";
  for (std::size_t i = 0; i < NATURAL_KEYS.size(); ++i) files += std::string(i ? "," : "") + "\"" + NATURAL_KEYS[i] + "\":{}";
  files += "}";
  // Every natural key is listed with no path and no file exists, so chromatic counts as complete
  // even though each of its lookups fails.
  fixtures::write_text(dir.file("manifest.json"), R"({"instruments":{"chromatic":{"files":)" + files + "}}}");
  reset_cache();
  TimedNoteEvent a(60, 0.0, 0.2), b(62, 0.2, 0.2);
  b.harmonica_kind = "chromatic";
  // The chromatic set is complete (its files missing fall back to the oscillator note by note);
  // the diatonic one is not: both renders then sound, with the same length.
  auto sampled = render_events({a, b}, "auto", "", 44100, dir.path());
  auto osc = render_events({a, b}, "osc", "", 44100, dir.path());
  EXPECT_EQ(sampled.size(), osc.size());
  EXPECT_EQ(resolve_timbre("auto", "chromatic", dir.path())->name(), "sample");
  EXPECT_EQ(resolve_timbre("auto", "diatonic", dir.path())->name(), "osc");
}
