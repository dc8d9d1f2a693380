#include "numbra/audio/transcription/postprocess.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "numbra/audio/types.h"

using namespace numbra::audio;

namespace {

struct Grid {
  FrameMatrix<float> frames, onsets;
  explicit Grid(std::size_t rows) : frames(rows, N_FREQ_BINS), onsets(rows, N_FREQ_BINS) {}
  // Frame probability `v` on column `col` over [from, to).
  void sound(int col, int from, int to, float v = 0.9f) {
    for (int r = from; r < to; ++r) frames.at(r, col) = v;
  }
  void onset(int col, int frame, float v = 0.9f) { onsets.at(frame, col) = v; }
};

NoteCreationOptions plain() {
  NoteCreationOptions o;
  o.infer = false;
  o.melodia_trick = false;
  return o;
}

}  // namespace

TEST(FramesToTime, CorrectsForDroppedWindowFrames) {
  std::vector<double> t = frames_to_time(345);
  EXPECT_NEAR(t[86], 0.998458, 1e-6);
  EXPECT_NEAR(t[171], 1.985306, 1e-6);
  EXPECT_NEAR(t[172], 1.986590, 1e-6);
  EXPECT_NEAR(t[344], 3.973180, 1e-6);
  EXPECT_NEAR(172 * 256.0 / 22050 - t[172], 0.0103261, 1e-7);
}

TEST(OutputToNotes, TooFewFramesGiveNoNotes) {
  for (std::size_t rows : {1u, 2u}) {
    Grid g(rows);
    g.sound(40, 0, static_cast<int>(rows));
    g.onset(40, 0);
    EXPECT_TRUE(output_to_notes(g.frames, g.onsets).empty()) << rows;
  }
}

TEST(OutputToNotes, NeedsMoreThanMinimumLength) {
  // Onset at frame 5, then high frames: 11 frames in all is too short, 12 is a note.
  for (auto [high_frames, expect] : {std::pair{11, 0}, std::pair{12, 1}}) {
    Grid g(60);
    g.sound(40, 5, 5 + high_frames);
    g.onset(40, 5);
    auto notes = output_to_notes(g.frames, g.onsets, plain());
    ASSERT_EQ(notes.size(), static_cast<std::size_t>(expect)) << high_frames;
    if (expect) {
      EXPECT_EQ(notes[0], (FrameNote{5, 17, 61, notes[0].amplitude}));
      EXPECT_NEAR(notes[0].amplitude, 0.9, 1e-6);
    }
  }
}

TEST(OutputToNotes, ShortDipDoesNotEndNoteAndLastFrameIsNeverWalked) {
  Grid g(40);
  g.sound(30, 2, 40);
  for (int r = 10; r < 20; ++r) g.frames.at(r, 30) = 0.0f;  // 10 low frames: fewer than the tolerance
  g.onset(30, 2);
  auto notes = output_to_notes(g.frames, g.onsets, plain());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].start, 2);
  EXPECT_EQ(notes[0].end, 39);  // still sounding: ends at the last frame index
}

TEST(OutputToNotes, LaterOnsetClaimsItsFramesFirst) {
  Grid g(80);
  g.sound(50, 5, 70);
  g.onset(50, 5);
  g.onset(50, 30);
  auto notes = output_to_notes(g.frames, g.onsets, plain());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].start, 30);  // found first
  EXPECT_EQ(notes[1].start, 5);
  EXPECT_EQ(notes[1].end, 30);
}

TEST(OutputToNotes, SecondPassSeedsFromLeftOverEnergyButNotInsideNeighbours) {
  Grid g(80);
  g.sound(40, 5, 40);
  g.sound(41, 10, 30, 0.8f);  // a neighbour inside the note: cleared with it
  g.onset(40, 5);
  g.sound(60, 20, 50, 0.7f);  // no onset at all: only the second pass finds it
  NoteCreationOptions o;
  o.infer = false;
  auto notes = output_to_notes(g.frames, g.onsets, o);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].midi, 61);
  EXPECT_EQ(notes[1].midi, 81);
  EXPECT_EQ(notes[1].start, 20);
  EXPECT_EQ(notes[1].end, 49);  // the second pass ends one frame before its last high frame
}

TEST(OutputToNotes, OnlySecondPassWithoutOnsetsOrInference) {
  Grid g(50);
  g.sound(10, 5, 30);
  NoteCreationOptions o;
  o.infer = false;
  EXPECT_EQ(output_to_notes(g.frames, g.onsets, o).size(), 1u);
  EXPECT_TRUE(output_to_notes(g.frames, g.onsets, plain()).empty());
}

TEST(InferOnsets, RisesBecomeOnsetsScaledToLargestOnset) {
  FrameMatrix<double> frames(6, 2), onsets(6, 2);
  frames.at(3, 0) = 0.8;
  frames.at(4, 0) = 0.8;
  onsets.at(1, 1) = 0.5;
  FrameMatrix<double> out = infer_onsets(onsets, frames);
  EXPECT_DOUBLE_EQ(out.at(3, 0), 0.5);  // rise of 0.8 scaled to the largest onset
  EXPECT_DOUBLE_EQ(out.at(4, 0), 0.0);  // rise over one step only
  EXPECT_DOUBLE_EQ(out.at(1, 1), 0.5);
}

TEST(InferOnsets, AStepBetweenTwoModelWindowsIsNoOnset) {
  // The same rise at row 10, once where a window of 10 rows ends there and once inside one.
  for (auto [seam_rows, inferred] : {std::pair{10, false}, std::pair{0, true}, std::pair{16, true}}) {
    FrameMatrix<double> frames(20, 1), onsets(20, 1);
    for (int r = 0; r < 20; ++r) frames.at(r, 0) = r < 10 ? 0.3 : 0.8;
    onsets.at(3, 0) = 0.9;
    const FrameMatrix<double> out = infer_onsets(onsets, frames, 2, seam_rows);
    EXPECT_EQ(out.at(10, 0) > 0.0, inferred) << seam_rows;
    EXPECT_DOUBLE_EQ(out.at(11, 0), 0.0) << seam_rows;
  }
}

TEST(OutputToNotes, CancelIsSeenAtFirstCandidate) {
  Grid g(40);
  g.sound(40, 5, 30);
  g.onset(40, 5);
  Event cancel;
  cancel.set();
  NoteCreationOptions o = plain();
  o.cancel = &cancel;
  try {
    output_to_notes(g.frames, g.onsets, o);
    FAIL();
  } catch (const AudioCancelled& e) {
    EXPECT_EQ(e.phase(), "转谱");
  }
}

TEST(NotesFromOutput, ConvertsFramesToSecondsSortedByStartThenPitch) {
  Grid g(60);
  g.sound(50, 5, 30);
  g.onset(50, 5);
  g.sound(40, 5, 30);
  g.onset(40, 5);
  auto notes = notes_from_output({g.frames, g.onsets}, plain());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].midi, 61);
  EXPECT_EQ(notes[1].midi, 71);
  EXPECT_NEAR(notes[0].start, 5 * 256.0 / 22050, 1e-9);
  EXPECT_NEAR(notes[0].end, 30 * 256.0 / 22050, 1e-9);
}

TEST(FaintNotes, AnEchoFarBelowTheMusicIsDroppedASoftNoteIsKept) {
  // Three seconds of music at 0.3, then a note 20 dB down, then a tail at 0.003 (40 dB down).
  const int rate = 22050;
  std::vector<float> samples(static_cast<std::size_t>(5 * rate), 0.0f);
  auto tone = [&](double from, double to, double amp) {
    for (auto i = static_cast<std::size_t>(from * rate); i < static_cast<std::size_t>(to * rate); ++i)
      samples[i] = static_cast<float>(amp * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
  };
  tone(0.0, 3.0, 0.3);
  tone(3.0, 3.5, 0.03);
  tone(4.0, 4.5, 0.003);
  const std::vector<TimedNote> notes = {{0.5, 1.0, 69, 0.8}, {3.1, 3.4, 69, 0.8}, {4.1, 4.4, 69, 0.8}};
  const auto levels = note_levels(notes, samples, rate);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_NEAR(levels[0], 0.0, 0.5);
  EXPECT_NEAR(levels[1], -20.0, 0.5);
  EXPECT_NEAR(levels[2], -40.0, 0.5);
  const auto kept = drop_faint_notes(notes, samples, rate);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_DOUBLE_EQ(kept[1].start, 3.1);
  // Nothing to measure against: every note stays.
  EXPECT_EQ(drop_faint_notes(notes, std::vector<float>(samples.size(), 0.0f), rate).size(), 3u);
}

TEST(Releases, ANoteHeldIntoTheSamePitchIsDroppedWhereItsSoundDiesAtOnce) {
  const int rate = 22050;
  struct Case {
    const char* what;
    double sound_until;  // the tone sounds from 0.5 s to here
    TimedNote second;
    bool kept;
  };
  const Case cases[] = {
      // The held note ends in a puff taken for the pitch again; the tone stops 40 ms on.
      {"a release", 2.04, {1.99, 2.6, 69, 0.7}, false},
      // The pitch struck again without a gap, sounding on.
      {"a re-strike", 2.6, {1.99, 2.6, 69, 0.7}, true},
      // A short note after a gap, the sound stopping after it: a note of its own.
      {"a note after a gap", 2.3, {2.15, 2.3, 69, 0.7}, true},
      // Another pitch starting as the held one ends and dies away is a note.
      {"another pitch", 2.04, {1.99, 2.6, 71, 0.7}, true},
  };
  for (const Case& c : cases) {
    std::vector<float> samples(static_cast<std::size_t>(3 * rate), 0.0f);
    for (auto i = static_cast<std::size_t>(0.5 * rate); i < static_cast<std::size_t>(c.sound_until * rate); ++i)
      samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
    const std::vector<TimedNote> notes = {{0.5, 2.0, 69, 0.8}, c.second};
    const auto kept = drop_releases(notes, samples, rate);
    EXPECT_EQ(kept.size(), c.kept ? 2u : 1u) << c.what;
    EXPECT_DOUBLE_EQ(kept.front().start, 0.5) << c.what;
  }
}

TEST(Releases, TheLastNoteBackOnAFadedPitchIsDroppedWhereTheSoundStopsAsItBegins) {
  // A plucked note the model lost at 1.5 s as it faded; at 2.0 s it hears the pitch again.
  const int rate = 22050;
  struct Case {
    const char* what;
    double sound_until;  // the tone sounds from 0.5 s to here
    int pitch;           // of the note heard at 2.0 s
    double end;          // and where the model hears it end
    bool later_note;     // a note struck at 3.0 s, sounding from 2.9 s
    bool kept;
  };
  const Case cases[] = {
      {"the damping at the end", 2.04, 69, 2.6, false, false},
      {"the pitch struck again, sounding on", 2.9, 69, 2.6, false, true},
      {"another pitch as the sound stops", 2.04, 71, 2.6, false, true},
      {"a note follows", 2.04, 69, 2.6, true, true},
      // A staccato last note ends by itself.
      {"a short last note", 2.09, 69, 2.09, false, true},
  };
  for (const Case& c : cases) {
    std::vector<float> samples(static_cast<std::size_t>(4 * rate), 0.0f);
    auto tone = [&](double from, double to) {
      for (auto i = static_cast<std::size_t>(from * rate); i < static_cast<std::size_t>(to * rate); ++i)
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
    };
    tone(0.5, c.sound_until);
    std::vector<TimedNote> notes = {{0.5, 1.5, 69, 0.8}, {2.0, c.end, c.pitch, 0.6}};
    if (c.later_note) {
      tone(2.9, 3.5);
      notes.push_back({3.0, 3.5, 69, 0.8});
    }
    const auto kept = drop_releases(notes, samples, rate);
    const bool found = std::any_of(kept.begin(), kept.end(), [](const TimedNote& n) { return n.start == 2.0; });
    EXPECT_EQ(found, c.kept) << c.what;
    EXPECT_EQ(kept.size(), notes.size() - (c.kept ? 0 : 1)) << c.what;
  }
}

TEST(JoinUnattacked, ANoteFadingUnderTheThresholdAndSwellingAgainStaysOneNote) {
  // A struck note at 0.8 fades to `gap` for 30 frames (longer than the energy tolerance) and
  // swells back to 0.7 without an onset: note creation gives the swell a note of its own.
  struct Case {
    const char* what;
    float gap;
    int gap_frames;
    bool struck_again;
    std::size_t notes;
  };
  const Case cases[] = {
      {"sounding on under the threshold", 0.3f, 30, false, 1},
      {"silent in between", 0.05f, 30, false, 2},
      {"struck again", 0.3f, 30, true, 2},
      {"more than a second apart", 0.3f, JOIN_MAX_GAP_FRAMES + 10, false, 2},
  };
  for (const Case& c : cases) {
    const int swell = 40 + c.gap_frames;
    Grid g(static_cast<std::size_t>(swell + 60));
    g.sound(30, 5, 40, 0.8f);
    g.sound(30, 40, swell, c.gap);
    g.sound(30, swell, swell + 40, 0.7f);
    g.onset(30, 5);
    if (c.struck_again) g.onset(30, swell);
    NoteCreationOptions o;
    o.frame_thresh = 0.4;
    o.infer = false;
    EXPECT_EQ(notes_from_output({g.frames, g.onsets}, o).size(), 2u) << c.what;
    o.join_unattacked = true;
    const auto notes = notes_from_output({g.frames, g.onsets}, o);
    ASSERT_EQ(notes.size(), c.notes) << c.what;
    if (c.notes == 1) {
      EXPECT_NEAR(notes[0].start, 5 * 256.0 / 22050, 1e-9);
      EXPECT_GT(notes[0].end, (swell + 30) * 256.0 / 22050);
    }
  }
}

namespace {

// Twelve seconds at 8 kHz: a melody of harmonic tones at MIDI 67 and 72 in phrases with rests,
// with a low layer added by `low` (given the time in seconds).
template <typename Low>
std::vector<float> take_over(Low low) {
  const int rate = 8000;
  std::vector<float> s(static_cast<std::size_t>(12 * rate));
  uint32_t noise = 7;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double in_phrase = std::fmod(t, 3.0);
    double v = 0.0;
    if (t >= 1.0 && in_phrase < 2.0) {
      const double hz = std::fmod(t, 1.0) < 0.5 ? 392.0 : 523.25;
      for (int h = 1; h <= 3; ++h) v += 0.1 / h * std::sin(2 * M_PI * hz * h * t);
    }
    noise = noise * 1664525u + 1013904223u;
    s[i] = static_cast<float>(v + low(t) + 0.0005 * (noise / 4294967296.0 - 0.5));
  }
  return s;
}

}  // namespace

TEST(Hum, ASteadyLowToneThroughTheTakeIsNoNote) {
  const double tuned_flat = std::exp2(36.0 / 1200.0);  // heard 36 cents higher than it sounds
  auto hum = [](double hz) {
    return [hz](double t) { return 0.01 * std::sin(2 * M_PI * hz * t) + 0.006 * std::sin(2 * M_PI * 3 * hz * t + 0.4); };
  };
  // A bass G1 struck in every phrase, sounding for a second and dying away.
  auto bass = [](double t) {
    const double age = std::fmod(t, 3.0);
    return age < 1.0 ? 0.05 * std::exp(-2.0 * age) * std::sin(2 * M_PI * 49.0 * t) : 0.0;
  };
  struct Case {
    const char* what;
    std::vector<float> samples;
    int low_midi;
    double pitch_scale;
    bool dropped;
  } cases[] = {
      {"50 Hz hum", take_over(hum(50.0)), 31, 1.0, true},
      {"60 Hz hum", take_over(hum(60.0)), 35, 1.0, true},
      {"50 Hz hum heard through the retuning", take_over(hum(50.0)), 32, tuned_flat, true},
      {"a bass note that comes and goes", take_over(bass), 31, 1.0, false},
      {"noise only", take_over([](double) { return 0.0; }), 31, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TimedNote> notes = {
        {0.2, 5.0, c.low_midi, 0.5}, {1.0, 1.5, 67, 0.8}, {1.5, 2.0, 72, 0.8}, {5.5, 11.8, c.low_midi, 0.5}};
    const std::vector<TimedNote> kept = drop_hum(notes, c.samples, 8000, c.pitch_scale);
    const auto low = std::count_if(kept.begin(), kept.end(), [&](const TimedNote& n) { return n.midi == c.low_midi; });
    EXPECT_EQ(low, c.dropped ? 0 : 2);
    EXPECT_EQ(kept.size() - static_cast<std::size_t>(low), 2u) << "the melody stays";
  }
}
