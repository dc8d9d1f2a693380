#include "numbra/audio/transcription/melody.h"

#include <gtest/gtest.h>

using namespace numbra::audio;

namespace {
NoteEvent note(double s, double e, int midi, double v = 0.8, double c = 0.8) { return {s, e, midi, v, c}; }
std::vector<int> pitches(const std::vector<NoteEvent>& notes) {
  std::vector<int> out;
  for (const auto& n : notes) out.push_back(n.midi);
  return out;
}
}  // namespace

TEST(ExtractMelody, NothingOrOnlyFragmentsGiveEmptyMelody) {
  EXPECT_TRUE(extract_melody({}).empty());
  EXPECT_TRUE(extract_melody({note(0, 0.05, 60), note(1, 1.07, 62)}).empty());
}

TEST(DedupeNotes, MergesDoubleReportsOnly) {
  auto merged = dedupe_notes({note(0.0, 1.0, 67, 0.5), note(0.03, 0.93, 67, 0.9)});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_DOUBLE_EQ(merged[0].start, 0.0);
  EXPECT_DOUBLE_EQ(merged[0].end, 1.0);
  EXPECT_DOUBLE_EQ(merged[0].velocity, 0.9);
  EXPECT_EQ(dedupe_notes({note(0.0, 1.0, 67), note(0.06, 0.96, 67)}).size(), 2u);
}

TEST(ExtractMelody, PrefersHighNotesOverBass) {
  EXPECT_EQ(pitches(extract_melody({note(0, 1, 72), note(0, 1, 64), note(0, 1, 48)})), (std::vector<int>{72}));
  EXPECT_EQ(pitches(extract_melody({note(0, 1, 50), note(0, 1, 70)})), (std::vector<int>{70}));
  // Notes too low for a tune still make a line rather than none.
  EXPECT_FALSE(extract_melody({note(0, 0.5, 28), note(0.5, 1.0, 30), note(1.0, 1.5, 28)}).empty());
}

TEST(LeapCost, GrowsWithTheInterval) {
  EXPECT_DOUBLE_EQ(leap_cost(12), 1.9);
  EXPECT_DOUBLE_EQ(leap_cost(11), 1.5);
  EXPECT_DOUBLE_EQ(leap_cost(-13), 2.5);
  EXPECT_DOUBLE_EQ(leap_cost(2), 0.0);
  EXPECT_DOUBLE_EQ(leap_cost(3), 0.3);
}

TEST(ExtractMelody, HoldsALongNoteThroughAnAccompanimentNote) {
  EXPECT_EQ(pitches(extract_melody({note(0, 2.0, 76), note(0.5, 1.0, 60), note(2.5, 3.0, 77)})),
            (std::vector<int>{76, 77}));
  EXPECT_EQ(pitches(extract_melody({note(0, 2.0, 76), note(0.5, 1.0, 74), note(2.5, 3.0, 77)})),
            (std::vector<int>{76, 74, 77}));
}

TEST(ExtractMelody, NoteEndingAtNextGroupStartStillHolds) {
  // 76 ends exactly where 60 starts: holding it is allowed and cheaper than a wide leap.
  EXPECT_EQ(pitches(extract_melody({note(0, 0.5, 76), note(0.5, 1.0, 60), note(1.5, 2.0, 77)})),
            (std::vector<int>{76, 77}));
}

TEST(ExtractMelody, AccompanimentAloneWhereTheMelodyRestsOrMovesOnStaysOut) {
  struct Case {
    const char* what;
    std::vector<NoteEvent> notes;
    std::vector<int> melody;
  };
  const Case cases[] = {
      // The melody has ended; a bass note starts alone before the melody comes back.
      {"a bass note in a melody rest", {note(0, 0.45, 72), note(0.5, 0.9, 40), note(1.0, 1.45, 74)}, {72, 74}},
      // Two bass notes alone in a row, then the tune again.
      {"two bass notes in a melody rest",
       {note(0, 0.45, 72), note(0.5, 0.7, 40), note(0.75, 0.95, 43), note(1.0, 1.45, 74)},
       {72, 74}},
      // The bass struck a moment before the tune's first note, in a group of its own.
      {"a bass note just before the first note",
       {note(0, 0.6, 36), note(0.06, 0.55, 64), note(0.6, 1.1, 67), note(0.6, 1.2, 43)},
       {64, 67}},
      // A low opening note of the tune itself still opens the line.
      {"a low first note", {note(0, 0.45, 50), note(0.5, 0.95, 53), note(1.0, 1.45, 55)}, {50, 53, 55}},
      // A legato step up a fourth: the first note still sounds 10 ms into the next one, which
      // is the melody moving on, not accompaniment under a held note.
      {"a legato fourth", {note(0, 0.51, 60, 0.68, 0.68), note(0.5, 1.0, 65, 0.68, 0.68)}, {60, 65}},
  };
  for (const Case& c : cases) EXPECT_EQ(pitches(extract_melody(c.notes)), c.melody) << c.what;
}

TEST(MergeLegato, JoinsTouchingSamePitchNotes) {
  auto out = merge_legato({note(0, 1.0, 60, 0.3), note(1.03, 2.0, 60, 0.7), note(2.1, 3.0, 60)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_DOUBLE_EQ(out[0].end, 2.0);
  EXPECT_DOUBLE_EQ(out[0].velocity, 0.7);
}

TEST(ExtractMelody, ANoteStartingAsAHeldOneDiesAwayIsTheMelodyMovingOn) {
  struct Case {
    const char* what;
    std::vector<NoteEvent> notes;
    std::vector<int> melody;
  };
  const Case cases[] = {
      // A held G, a D a fourth below and the G again: the held note rings 90 ms into the D,
      // which is the next note of the line, not accompaniment under it.
      {"a low note between two others",
       {note(5.10, 6.02, 55), note(5.93, 6.49, 50), note(6.32, 6.84, 55), note(6.76, 7.19, 57)},
       {55, 50, 55, 57}},
      // The same upwards: a fourth above, struck as the held note fades.
      {"a high note between two others", {note(0, 1.05, 60), note(0.95, 1.5, 65), note(1.5, 2.0, 60)}, {60, 65, 60}},
      // The bass doubling the next note an octave down makes no chord of it.
      {"a low note struck with its octave in the bass",
       {note(0, 0.42, 57), note(0.38, 0.9, 40), note(0.4, 1.2, 52), note(1.2, 1.6, 55)},
       {57, 52, 55}},
      // Played alone, the held note's tail rings well into the next one, which outlasts it.
      {"a note the held one rings into", {note(0, 0.77, 66), note(0.455, 0.954, 70), note(0.931, 2.8, 65)},
       {66, 70, 65}},
      // The same over a bass note that sounds with both: the costs decide, and hold.
      {"the same over a bass note",
       {note(0, 0.77, 66), note(0, 1.0, 50), note(0.455, 0.954, 70), note(0.931, 2.8, 65)},
       {66, 65}},
      // Played alone, a fifth down from a note that still sounds, then a leap back up: the
      // leaps in and out cost more than a rest, but the line has nothing else to rest on.
      {"a low note leapt to and from",
       {note(0, 0.46, 54, 0.78), note(0.5, 1.22, 57, 0.78), note(1.0, 1.685, 50, 0.77), note(1.5, 3.6, 59, 0.84)},
       {54, 57, 50, 59}},
      // The same with a chord note sounding through it: the costs decide, and rest.
      {"the same over a chord note",
       {note(0, 0.46, 54, 0.78), note(0.5, 1.22, 57, 0.78), note(0.5, 1.8, 43, 0.6), note(1.0, 1.685, 50, 0.77),
        note(1.5, 3.6, 59, 0.84)},
       {54, 57, 59}},
      // A chord within an octave under a held note that sounds on through it stays out.
      {"a chord under a held note",
       {note(0, 2.0, 67), note(1.0, 1.35, 60), note(1.0, 1.35, 64), note(2.1, 2.5, 69)},
       {67, 69}},
  };
  for (const Case& c : cases) EXPECT_EQ(pitches(extract_melody(c.notes)), c.melody) << c.what;
}

TEST(ExtractMelody, AChordUnderAHeldNoteThatSoundsOnStaysOut) {
  struct Case {
    const char* what;
    std::vector<NoteEvent> notes;
    std::vector<int> melody;
  };
  const Case cases[] = {
      // A held G, the G chord struck under it on its second beat, then the E: the leap on
      // from the chord's D is smaller, yet the G sounds past the chord.
      {"a chord under a held note, the next note near its top",
       {note(0, 1.14, 67), note(0.57, 1.0, 59, 0.6, 0.6), note(0.58, 1.0, 62, 0.6, 0.6), note(0.58, 1.0, 55, 0.6, 0.6),
        note(1.17, 1.7, 64)},
       {67, 64}},
      // The line moving down to the chord's top: the held note ends as the chord comes.
      {"the line moving down into a chord",
       {note(0, 0.62, 67), note(0.57, 1.1, 59, 0.6, 0.6), note(0.58, 1.1, 62), note(0.58, 1.1, 55, 0.6, 0.6),
        note(1.17, 1.7, 64)},
       {67, 62, 64}},
  };
  for (const Case& c : cases) EXPECT_EQ(pitches(extract_melody(c.notes)), c.melody) << c.what;
}

TEST(StartWithChord, ALateNoteOverAChordBeginsWithIt) {
  struct Case {
    const char* what;
    std::vector<NoteEvent> others;  // besides the line
    double start;                   // of the line's second note, heard at 1.09
    double before = 0.5;            // the start of the line's note before it
  };
  const Case cases[] = {
      {"a chord struck 90 ms before", {note(1.0, 1.5, 55), note(1.01, 1.5, 59)}, 1.0},
      {"a lone bass note 90 ms before", {note(1.0, 1.5, 43)}, 1.09},
      {"a chord struck with it", {note(1.06, 1.5, 55), note(1.07, 1.5, 59)}, 1.09},
      {"a chord a sixteenth before", {note(0.9, 1.5, 55), note(0.9, 1.5, 59)}, 1.09},
      {"a chord above it", {note(1.0, 1.5, 76), note(1.01, 1.5, 79)}, 1.09},
      {"a chord under the note before", {note(1.0, 1.5, 55), note(1.01, 1.5, 59)}, 1.09, 0.98},
  };
  for (const Case& c : cases) {
    const std::vector<NoteEvent> line = {note(c.before, 1.0, 62), note(1.09, 1.6, 64)};
    std::vector<NoteEvent> all = line;
    all.insert(all.end(), c.others.begin(), c.others.end());
    const std::vector<NoteEvent> out = start_with_chord(line, all);
    ASSERT_EQ(out.size(), 2u) << c.what;
    EXPECT_DOUBLE_EQ(out[0].start, line[0].start) << c.what;
    EXPECT_DOUBLE_EQ(out[1].start, c.start) << c.what;
    EXPECT_DOUBLE_EQ(out[1].end, 1.6) << c.what;
  }
}

TEST(ExtractMelody, TheSofterChordUnderALouderNoteStaysOut) {
  struct Case {
    const char* what;
    std::vector<NoteEvent> notes;
    std::vector<int> melody;
  };
  const Case cases[] = {
      // C D Eb C over a chord's Bb struck with each note: the Bb path leaps less into the C.
      {"a softer note struck under the tune's note",
       {note(0, 0.57, 60, 0.7, 0.7), note(0.56, 1.15, 62, 0.77, 0.77), note(0.57, 1.13, 58, 0.55, 0.55),
        note(1.12, 1.55, 58, 0.58, 0.58), note(1.14, 1.67, 63, 0.73, 0.73), note(1.64, 2.3, 41, 0.71, 0.71),
        note(1.67, 2.8, 60, 0.71, 0.71)},
       {60, 62, 63, 60}},
      {"as loud as the note above it, the lower one is a second voice the leaps choose",
       {note(0, 0.57, 60, 0.7, 0.7), note(0.56, 1.15, 62, 0.7, 0.7), note(0.57, 1.13, 58, 0.65, 0.65),
        note(1.12, 1.55, 58, 0.65, 0.65), note(1.14, 1.67, 63, 0.7, 0.7), note(1.64, 2.3, 41, 0.71, 0.71),
        note(1.67, 2.8, 60, 0.71, 0.71)},
       {60, 58, 58, 60}},
      {"a softer note above the tune's note does not take it",
       {note(0, 0.5, 62), note(0.5, 1.0, 64), note(0.5, 1.0, 67, 0.6, 0.6), note(1.0, 1.5, 65)},
       {62, 64, 65}},
      // A held C, the Ab chord struck softly under it and let go with it, then Eb and Bb.
      {"a softer chord under a held note, let go with it",
       {note(0, 1.12, 60, 0.71, 0.71), note(0.56, 1.12, 53, 0.56, 0.56), note(0.56, 1.1, 56, 0.51, 0.51),
        note(1.09, 1.57, 53, 0.57, 0.57), note(1.1, 1.53, 56, 0.56, 0.56), note(1.1, 1.51, 60, 0.53, 0.53),
        note(1.12, 1.67, 63, 0.73, 0.73), note(1.66, 3.0, 58, 0.77, 0.77)},
       {60, 63, 58}},
      {"a softer chord above a held note, let go with it",
       {note(0, 1.2, 58, 0.77, 0.77), note(0.6, 1.15, 62, 0.57, 0.57), note(0.6, 1.15, 65, 0.55, 0.55),
        note(1.25, 1.8, 58, 0.75, 0.75)},
       {58, 58}},
      {"the line moving down onto a chord as loud as its note",
       {note(0, 1.12, 60, 0.71, 0.71), note(0.56, 1.12, 53, 0.7, 0.7), note(0.56, 1.1, 56, 0.7, 0.7),
        note(1.2, 1.6, 55, 0.7, 0.7)},
       {60, 56, 55}},
  };
  for (const Case& c : cases) EXPECT_EQ(pitches(extract_melody(c.notes)), c.melody) << c.what;
}
