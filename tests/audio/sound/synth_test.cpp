/*
 * Tests the oscillator renderer. render_waveform and OscTimbre turn timed note events into a mono
 * buffer at a given rate, give each note an envelope, add overlapping notes together and scale the
 * peak to a ceiling. midi_to_hz maps MIDI numbers to equal-tempered pitch. resolve_timbre picks
 * the oscillator or the sample timbre from a name and a sample folder.
 */
#include "numbra/audio/sound/synth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/fixtures/audio_fixtures.h"
#include "numbra/audio/sound/sample_timbre.h"
#include "numbra/audio/sound/timbre.h"
#include "numbra/support/errors.h"
#include "tests/fixtures/test_support.h"

using namespace numbra::audio;
using test_support::error_of;

namespace {
// Returns the largest absolute value in [from, to), with to cut back to the buffer size.
double peak_of(const std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  double p = 0;
  for (std::size_t i = from; i < std::min(to, v.size()); ++i) p = std::max(p, std::fabs(static_cast<double>(v[i])));
  return p;
}
}  // namespace

TEST(RenderWaveform, OneSecondOfA4IsScaledToTheCeiling) {
  auto buf = OscTimbre().render({TimedNoteEvent(69, 0.0, 1.0)});
  // One second of sound plus a 0.2 s silent tail gives 1.2 × 44100 = 52920 frames.
  ASSERT_EQ(buf.size(), 52920u);
  EXPECT_FLOAT_EQ(static_cast<float>(peak_of(buf)), 0.85f);
  // The note starts at phase 0 and from silence, and the tail is silent.
  EXPECT_EQ(buf[0], 0.0f);
  EXPECT_EQ(peak_of(buf, 44100), 0.0);
  // 440 Hz: 440 upward zero crossings in the first second.
  int crossings = 0;
  for (std::size_t i = 1; i < 44100; ++i)
    if (buf[i - 1] < 0 && buf[i] >= 0) ++crossings;
  // A tolerance of one crossing allows for the edges of the window.
  EXPECT_NEAR(crossings, 440, 1);
}

TEST(RenderWaveform, EnvelopeRisesAndFallsWithinTheNote) {
  // A short note: attack 0.3 * d, release 0.35 * d, ending silent within its duration.
  auto buf = render_waveform({TimedNoteEvent(81, 0.0, 0.04)}, 44100, "sine", 1.0, 1.0);
  const std::size_t n = static_cast<std::size_t>(0.04 * 44100);
  EXPECT_LT(peak_of(buf, 0, 20), 0.05);           // still rising
  EXPECT_GT(peak_of(buf, n / 3, n / 2), 0.5);     // body
  EXPECT_LT(peak_of(buf, n - 5, n), 0.05);        // fallen to silence by its end
  EXPECT_EQ(peak_of(buf, n), 0.0);
}

TEST(RenderWaveform, EdgeCasesOfLengthAndSkipping) {
  EXPECT_TRUE(render_waveform({}).empty());
  auto silent = render_waveform({TimedNoteEvent(60, 1.0, 0.0)});
  // A zero-length note at 1 s still sets the length, 1 s plus the 0.2 s tail, and all of it is
  // silent.
  EXPECT_EQ(silent.size(), 52920u);
  EXPECT_EQ(peak_of(silent), 0.0);
  // A note half a frame long writes nothing.
  auto tiny = render_waveform({TimedNoteEvent(60, 0.0, 1.0 / 88200)});
  EXPECT_EQ(peak_of(tiny), 0.0);
  EXPECT_TRUE(render_events({}, "osc").empty());
}

TEST(RenderWaveform, OverlapsAddAndAreScaledNeverClipped) {
  auto one = render_waveform({TimedNoteEvent(60, 0.0, 0.5)}, 44100, "sine", 1.0, 1.0);
  auto two = render_waveform({TimedNoteEvent(60, 0.0, 0.5), TimedNoteEvent(64, 0.0, 0.5)}, 44100, "sine", 1.0, 1.0);
  EXPECT_LE(peak_of(one), 1.0);
  // Two notes together would pass 1, so the sum is scaled to a peak of exactly 1.0 rather than
  // clipped.
  EXPECT_FLOAT_EQ(static_cast<float>(peak_of(two)), 1.0f);
  auto quiet = render_waveform({TimedNoteEvent(60, 0.0, 0.5)}, 44100, "sine", 0.5, 0.85);
  // A single note with 0.5 and 0.85 as the last two arguments peaks at their product, 0.425.
  EXPECT_NEAR(peak_of(quiet), 0.425, 1e-6);
}

TEST(RenderWaveform, RejectsUnknownTonesAndRates) {
  EXPECT_EQ(error_of([&] { render_waveform({}, 44100, "square"); }), "未知音色 'square'，可选：triangle、sine");
  EXPECT_EQ(error_of([&] { render_waveform({}, 0); }), "采样率必须为正：0");
  // OscTimbre falls back to triangle for an unknown tone instead of throwing.
  EXPECT_EQ(OscTimbre("square").tone(), "triangle");
}

TEST(MidiToHz, FollowsEqualTemperament) {
  EXPECT_DOUBLE_EQ(midi_to_hz(69), 440.0);
  EXPECT_DOUBLE_EQ(midi_to_hz(81), 880.0);
  // Fractional MIDI numbers are accepted.
  EXPECT_NEAR(midi_to_hz(69.5), 440.0 * std::pow(2.0, 0.5 / 12), 1e-9);
}

TEST(ResolveTimbre, NamesAndAutoChoice) {
  fixtures::TempDir dir;
  // Names are trimmed and matched without regard to case. "hybrid" and "sample" both give the
  // sample timbre even when the folder is missing.
  EXPECT_EQ(resolve_timbre(" OSC ")->name(), "osc");
  EXPECT_EQ(resolve_timbre("hybrid", "", dir.path())->name(), "sample");
  EXPECT_EQ(resolve_timbre("sample", "", dir.path() / "none")->name(), "sample");
  // Unknown and empty names count as "auto": with no sample folder, the oscillator.
  EXPECT_EQ(resolve_timbre("piano", "", dir.path() / "none")->name(), "osc");
  EXPECT_EQ(resolve_timbre("", "", dir.path() / "none")->name(), "osc");
}
