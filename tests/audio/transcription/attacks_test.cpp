#include "numbra/audio/transcription/attacks.h"

#include <gtest/gtest.h>

using namespace numbra::audio;

namespace {

// One pitch column of model output: frame probabilities with a small swell at each attack, as
// a struck note gives them, and onset peaks of a chosen height.
struct Column {
  static constexpr int COL = 39;  // MIDI 60
  FrameMatrix<float> frames{120, N_FREQ_BINS}, onsets{120, N_FREQ_BINS};
  void hold(int from, int to, float v = 0.8f) {
    for (int r = from; r < to; ++r) frames.at(r, COL) = v;
  }
  // An attack at `frame`: onset peak `peak` with falling sides, the sound dipping just before it.
  void attack(int frame, float peak, bool swell = true) {
    onsets.at(frame - 1, COL) = peak * 0.5f;
    onsets.at(frame, COL) = peak;
    onsets.at(frame + 1, COL) = peak * 0.5f;
    if (swell)
      for (int r = frame - 3; r <= frame; ++r) frames.at(r, COL) = 0.7f;
  }
};

NoteCreationOptions drafting() {
  NoteCreationOptions o;
  o.onset_thresh = 0.7;
  o.frame_thresh = 0.4;
  o.melodia_trick = false;
  return o;
}

}  // namespace

TEST(SplitReattacks, ARepeatedPitchStruckWithAWeakOnsetBecomesTwoNotes) {
  // "1 1": the second attack's onset (0.65) is below the draft's threshold of 0.7, and the
  // sound never falls low for long enough to end the first note.
  Column c;
  c.hold(10, 90);
  c.attack(10, 0.95f, false);
  c.attack(50, 0.65f);
  NoteCreationOptions o = drafting();
  ASSERT_EQ(output_to_notes(c.frames, c.onsets, o).size(), 1u);
  o.split_reattacks = true;
  const auto notes = notes_from_output({c.frames, c.onsets}, o);
  ASSERT_EQ(notes.size(), 2u);
  const auto times = frames_to_time(120);
  EXPECT_DOUBLE_EQ(notes[0].start, times[10]);
  EXPECT_DOUBLE_EQ(notes[0].end, times[50]);
  EXPECT_DOUBLE_EQ(notes[1].start, times[50]);
  EXPECT_EQ(notes[1].midi, 60);
  // Off by default: the note creation as the model's own.
  o.split_reattacks = false;
  EXPECT_EQ(notes_from_output({c.frames, c.onsets}, o).size(), 1u);
}

TEST(SplitReattacks, OnlyClearAttacksSplit) {
  struct Case {
    const char* what;
    int frame;
    float peak;
    bool swell;
    std::size_t notes;
  };
  const Case cases[] = {
      {"a clear re-attack", 50, 0.65f, true, 2},
      {"an onset ripple below the re-attack level", 50, 0.5f, true, 1},
      {"a peak without the sound swelling again", 50, 0.8f, false, 1},
      {"too close to the note's start for a note of its own", 18, 0.9f, true, 1},
      {"too close to the note's end", 84, 0.9f, true, 1},
  };
  for (const Case& k : cases) {
    Column c;
    c.hold(10, 90);
    c.attack(10, 0.95f, false);
    c.attack(k.frame, k.peak, k.swell);
    const std::vector<FrameNote> one = {{10, 90, 60, 0.8}};
    EXPECT_EQ(split_reattacks(one, c.frames, c.onsets, 11).size(), k.notes) << k.what;
  }
}

TEST(SplitReattacks, ASofterOnsetSplitsWhereTheSoundFallsAndSwellsBack) {
  // A note tongued or bowed again: its onset (0.5) is below the re-attack level, but the sound
  // falls into a trough around it and comes back. Held notes move the sound far less.
  struct Case {
    const char* what;
    float peak;
    float trough;  // frame probability at the attack, the note held at 0.8 before it
    float back;    // and after it
    std::size_t notes;
  };
  const Case cases[] = {
      {"a note tongued again", 0.5f, 0.4f, 0.8f, 2},
      {"a deeper trough, a stronger swell", 0.55f, 0.3f, 0.9f, 2},
      {"vibrato: a shallow dip", 0.55f, 0.65f, 0.8f, 1},
      {"a fading note: no swell back", 0.55f, 0.4f, 0.5f, 1},
      {"an onset ripple too faint", 0.45f, 0.4f, 0.8f, 1},
  };
  for (const Case& k : cases) {
    Column c;
    c.hold(10, 47);
    c.hold(47, 52, k.trough);
    c.hold(52, 90, k.back);
    c.attack(10, 0.95f, false);
    c.attack(50, k.peak, false);
    const auto notes = split_reattacks({{10, 90, 60, 0.8}}, c.frames, c.onsets, 11);
    ASSERT_EQ(notes.size(), k.notes) << k.what;
    if (k.notes == 2) {
      EXPECT_EQ(notes[0].end, 50) << k.what;
      EXPECT_EQ(notes[1].start, 50) << k.what;
    }
  }
}

TEST(StartAtRise, ASlowAttackStartsWhereItsOnsetRises) {
  struct Case {
    const char* what;
    std::vector<float> onset_ramp;  // onset values on the frames before the peak, earliest first
    int start;
  };
  // The peak (0.8) lies on frame 40; the tone sounds from frame 30.
  const Case cases[] = {
      {"a slow attack", {0.2f, 0.5f, 0.6f, 0.55f, 0.7f}, 36},
      {"a sharp attack", {0.0f, 0.0f, 0.0f, 0.1f, 0.3f}, 40},
      {"a very long rise, at most eight frames back", std::vector<float>(10, 0.7f), 32},
  };
  for (const Case& k : cases) {
    Column c;
    c.hold(30, 90);
    const int first = 40 - static_cast<int>(k.onset_ramp.size());
    for (std::size_t i = 0; i < k.onset_ramp.size(); ++i) c.onsets.at(first + i, Column::COL) = k.onset_ramp[i];
    c.onsets.at(40, Column::COL) = 0.8f;
    const auto notes = start_at_rise({{40, 90, 60, 0.8}}, c.frames, c.onsets, 0.4);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].start, k.start) << k.what;
    EXPECT_EQ(notes[0].end, 90) << k.what;
  }
  // Not before the tone sounds.
  Column c;
  c.hold(38, 90);
  for (int r = 30; r < 40; ++r) c.onsets.at(r, Column::COL) = 0.7f;
  c.onsets.at(40, Column::COL) = 0.8f;
  EXPECT_EQ(start_at_rise({{40, 90, 60, 0.8}}, c.frames, c.onsets, 0.4)[0].start, 38);
}
