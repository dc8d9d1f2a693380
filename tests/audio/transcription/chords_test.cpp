/*
 * Tests of detect_chords and chord_name built from hand-made NoteEvent lists over time windows.
 * Each test passes notes and windows, sometimes with window groups, and checks the chord name, the
 * score and the changed flag of each guess; the comments trace expected scores from their parts.
 */
#include "numbra/audio/transcription/chords.h"

#include <gtest/gtest.h>

using namespace numbra::audio;

namespace {
// Both trailing fields are fixed at 0.8, so only timing and pitch differ between the notes of a
// test.
NoteEvent note(double s, double e, int midi) { return {s, e, midi, 0.8, 0.8}; }
// Collects names in window order so that a whole chord sequence can be checked in one assertion.
std::vector<std::string> names(const std::vector<ChordGuess>& g) {
  std::vector<std::string> out;
  for (const auto& c : g) out.push_back(c.name);
  return out;
}
}  // namespace

TEST(DetectChords, NoWindowsOrSilenceGiveNoChords) {
  EXPECT_TRUE(detect_chords({note(0, 1, 60)}, {}).empty());
  // One guess still comes back per window: the 0.04 s note leaves both windows empty, and neither
  // is marked changed.
  auto g = detect_chords({note(0, 0.04, 60)}, {{0, 2}, {2, 4}});
  ASSERT_EQ(g.size(), 2u);
  for (const auto& c : g) {
    EXPECT_TRUE(c.is_empty());
    EXPECT_FALSE(c.changed);
  }
}

TEST(DetectChords, TriadScoresAsTheSpecExample) {
  auto g = detect_chords({note(0, 2, 60), note(0, 2, 64), note(0, 2, 67)}, {{0, 2}});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].name, "C");
  EXPECT_DOUBLE_EQ(g[0].score, 8.6);
  // E struck lowest inside the window: still C.
  g = detect_chords({note(0, 2, 52), note(0, 2, 60), note(0, 2, 67)}, {{0, 2}});
  EXPECT_EQ(g[0].name, "C");
  EXPECT_DOUBLE_EQ(g[0].score, 8.0);
}

TEST(DetectChords, SeventhNeedsItsShareAndPays) {
  // Bb with 1.0 s of 7 s total (14 %): not considered.
  auto g = detect_chords({note(0, 2, 60), note(0, 2, 64), note(0, 2, 67), note(0, 1, 70)}, {{0, 2}});
  EXPECT_EQ(g[0].name, "C");
  // Bb sounding the whole window (25 %): C7 scores 8.0 + 1.6 + 0.3 + 0.5 + 0.6 - 0.5 = 10.5.
  g = detect_chords({note(0, 2, 60), note(0, 2, 64), note(0, 2, 67), note(0, 2, 70)}, {{0, 2}});
  EXPECT_EQ(g[0].name, "C7");
  EXPECT_DOUBLE_EQ(g[0].score, 10.5);
}

TEST(DetectChords, SmallGainDoesNotPayForAChange) {
  // Second measure alone: Am 6.20 against C 6.04; after a clear C the change costs more than it gains.
  std::vector<NoteEvent> notes = {note(0, 2, 48), note(0, 2, 64), note(0, 2, 67),
                                  note(2, 4, 48), note(2, 4, 64), note(2, 2.2, 69)};
  auto alone = detect_chords(notes, {{2, 4}});
  EXPECT_EQ(alone[0].name, "Am");
  EXPECT_DOUBLE_EQ(alone[0].score, 6.2);
  // With the first window read as C, the second keeps C at 6.04 and is not marked changed.
  auto both = detect_chords(notes, {{0, 2}, {2, 4}});
  EXPECT_EQ(names(both), (std::vector<std::string>{"C", "C"}));
  EXPECT_DOUBLE_EQ(both[1].score, 6.04);
  EXPECT_FALSE(both[1].changed);
}

TEST(DetectChords, SustainedNoteIsWeakAndNotTheBass) {
  // G2 held from the previous window; C, E, G struck inside: root C in the bass.
  auto g = detect_chords({note(0, 4, 43), note(2, 4, 48), note(2, 4, 52), note(2, 4, 55)}, {{2, 4}});
  EXPECT_EQ(g[0].name, "C");
}

TEST(DetectChords, GroupsShareOnePooledChord) {
  std::vector<NoteEvent> notes = {note(0, 2, 57), note(0, 2, 60), note(0, 2, 64),   // Am
                                  note(2, 4, 60), note(2, 4, 64), note(2, 4, 67),   // C
                                  note(4, 6, 55), note(4, 6, 59), note(4, 6, 62)};  // G
  std::vector<std::pair<double, double>> windows = {{0, 2}, {2, 4}, {4, 6}};
  DetectOptions grouped;
  // Windows 0 and 1 share group 0 and one pooled chord; window 2 is its own group and matches
  // detecting it alone.
  grouped.groups = std::vector<int>{0, 0, 2};
  auto g = detect_chords(notes, windows, grouped);
  EXPECT_EQ(g[0].name, g[1].name);
  auto alone = detect_chords(notes, {{4, 6}});
  EXPECT_EQ(g[2].name, alone[0].name);
  EXPECT_EQ(g[2].name, "G");
}

TEST(DetectChords, ChangedFollowsTheLastChord) {
  std::vector<NoteEvent> notes = {note(0, 2, 48), note(0, 2, 52), note(0, 2, 55),  note(4, 6, 48), note(4, 6, 52),
                                  note(4, 6, 55), note(6, 8, 43), note(6, 8, 47), note(6, 8, 50), note(6, 8, 55)};
  // The empty window 2–4 gives "" and does not count as the last chord: C after it is unchanged,
  // and G is the first change.
  auto g = detect_chords(notes, {{0, 2}, {2, 4}, {4, 6}, {6, 8}});
  EXPECT_EQ(names(g), (std::vector<std::string>{"C", "", "C", "G"}));
  std::vector<bool> changed;
  for (const auto& c : g) changed.push_back(c.changed);
  EXPECT_EQ(changed, (std::vector<bool>{false, false, false, true}));
}

TEST(ChordName, UsesSharpRootsAndWrapsPitchClass) {
  // Pitch class 13 wraps to 1; class 10 is spelled bB, not with a sharp.
  EXPECT_EQ(chord_name(1, "m"), "#Cm");
  EXPECT_EQ(chord_name(13, ""), "#C");
  EXPECT_EQ(chord_name(6, "7"), "#F7");
  EXPECT_EQ(chord_name(10, "dim"), "bBdim");
}
