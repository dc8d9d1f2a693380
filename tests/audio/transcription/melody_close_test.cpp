#include "numbra/audio/transcription/melody_close.h"

#include <gtest/gtest.h>

#include <string>

#include "numbra/audio/transcription/melody.h"

using namespace numbra::audio;

namespace {
NoteEvent note(double s, double e, int midi, double v = 0.8, double c = 0.8) { return {s, e, midi, v, c}; }
std::vector<int> pitches(const std::vector<NoteEvent>& notes) {
  std::vector<int> out;
  for (const auto& n : notes) out.push_back(n.midi);
  return out;
}
// The line chosen from the notes, closed by the rules that need no grid.
std::vector<NoteEvent> closed(const std::vector<NoteEvent>& notes, std::vector<TraceEntry>* trace = nullptr) {
  return close_line(extract_melody(notes), notes, trace);
}
}  // namespace

TEST(CloseLine, ChordsUnderAHeldLastNoteDoNotCloseTheLine) {
  auto plus = [](std::vector<NoteEvent> notes, std::initializer_list<NoteEvent> more) {
    notes.insert(notes.end(), more);
    return notes;
  };
  // A guitar's held note lost as it fades, the chords struck under it and after it.
  const std::vector<NoteEvent> plucked = {
      note(0, 0.5, 64, 0.72, 0.72), note(0.5, 1.52, 62, 0.64, 0.64), note(0.5, 1.2, 38, 0.68, 0.68),
      note(1.0, 1.5, 54, 0.64, 0.64), note(1.0, 1.5, 57, 0.58, 0.58), note(1.02, 1.49, 50, 0.53, 0.53),
      note(1.48, 1.95, 57, 0.63, 0.63), note(1.49, 1.96, 50, 0.57, 0.57), note(1.49, 1.94, 54, 0.67, 0.67),
      note(1.73, 2.0, 38, 0.49, 0.49), note(1.95, 2.7, 38, 0.7, 0.7), note(2.51, 3.0, 54, 0.63, 0.63),
      note(2.51, 3.0, 57, 0.61, 0.61), note(2.53, 3.0, 50, 0.52, 0.52)};
  // A long held note over a chord struck three times, and the first note of the chord after it.
  const std::vector<NoteEvent> long_held = {
      note(0, 0.5, 58, 0.73, 0.73), note(0.5, 4.2, 56, 0.72, 0.72), note(1.0, 1.4, 44, 0.57, 0.57),
      note(1.01, 1.4, 48, 0.5, 0.5), note(1.01, 1.4, 51, 0.42, 0.42), note(2.0, 2.4, 44, 0.59, 0.59),
      note(2.02, 2.4, 48, 0.57, 0.57), note(2.03, 2.4, 51, 0.5, 0.5), note(3.0, 3.4, 44, 0.54, 0.54),
      note(3.0, 3.4, 48, 0.51, 0.51), note(3.03, 3.4, 51, 0.46, 0.46), note(3.95, 4.5, 44, 0.6, 0.6)};
  // A held note, the chord struck as it ends, the bass, and the chord again.
  const std::vector<NoteEvent> closing_chord = {
      note(0, 0.5, 69, 0.7, 0.7), note(0.5, 1.2, 66, 0.68, 0.68), note(0.48, 1.3, 38, 0.7, 0.7),
      note(1.15, 1.7, 57, 0.62, 0.62), note(1.16, 1.7, 54, 0.63, 0.63), note(1.17, 1.7, 50, 0.56, 0.56),
      note(1.7, 2.3, 45, 0.78, 0.78), note(2.4, 3.25, 50, 0.61, 0.61), note(2.4, 3.1, 54, 0.68, 0.68),
      note(2.39, 3.2, 57, 0.66, 0.66)};
  struct Case {
    const char* what;
    std::vector<NoteEvent> notes;
    std::vector<int> melody;
  };
  const Case cases[] = {
      // A waltz closing on a low held note, the chords of its last bars above it on the
      // second and third beats: nothing leads back from them, yet they are not the tune.
      {"chords above a held last note",
       {note(0, 0.5, 63), note(0.5, 3.6, 58), note(1.0, 1.4, 62, 0.6, 0.6), note(1.05, 1.2, 65, 0.4, 0.4),
        note(1.5, 1.9, 62, 0.6, 0.6), note(2.5, 2.9, 62, 0.6, 0.6), note(3.0, 3.4, 62, 0.6, 0.6)},
       {63, 58}},
      // The chords of the last bar below the held note, each group's top taken for a step on.
      {"chords below a held last note",
       {note(0, 0.5, 57), note(0.5, 2.2, 59), note(0.98, 1.4, 35), note(1.0, 1.4, 47, 0.5, 0.5),
        note(1.0, 1.4, 50, 0.55, 0.55), note(1.0, 1.5, 54, 0.45, 0.45), note(1.5, 2.0, 47, 0.6, 0.6),
        note(1.5, 2.0, 50, 0.6, 0.6), note(1.5, 2.0, 54, 0.6, 0.6)},
       {57, 59}},
      // The accompaniment strikes the held note's own pitch as the model loses it, and the
      // chords above it go on: the held note sounds on through that note.
      {"the held pitch struck again by the accompaniment",
       {note(0, 0.5, 61), note(0.5, 2.6, 56), note(1.0, 1.4, 60, 0.6, 0.6), note(1.1, 1.3, 63, 0.4, 0.4),
        note(1.5, 1.9, 60, 0.6, 0.6), note(2.0, 2.5, 44, 0.7, 0.7), note(2.58, 3.66, 56, 0.7, 0.7),
        note(2.58, 2.96, 60, 0.55, 0.55), note(3.1, 3.55, 60, 0.6, 0.6), note(3.2, 3.5, 63, 0.45, 0.45)},
       {61, 56}},
      // The chord under the held note struck again just before it ends: the second strike
      // rings on past it, yet it is the same chord.
      {"a chord struck twice under a held last note",
       {note(0, 0.5, 60), note(0.5, 1.57, 62, 0.64, 0.64), note(1.0, 1.47, 50, 0.54, 0.54),
        note(1.0, 1.47, 53, 0.62, 0.62), note(1.0, 1.47, 57, 0.61, 0.61), note(1.46, 1.93, 50, 0.57, 0.57),
        note(1.46, 1.93, 53, 0.63, 0.63), note(1.46, 1.93, 57, 0.64, 0.64)},
       {60, 62}},
      // The held note fades out of hearing before the chord struck under it comes again: that
      // chord's top is no step down.
      {"the chord under a held last note struck again as it fades",
       {note(0, 0.5, 58), note(0.5, 2.2, 56), note(1.1, 1.5, 44, 0.6, 0.6), note(1.11, 1.5, 48, 0.6, 0.6),
        note(1.12, 1.5, 51, 0.55, 0.55), note(1.7, 2.1, 39, 0.7, 0.7), note(2.3, 2.8, 44, 0.6, 0.6), note(2.31, 2.8, 48, 0.6, 0.6),
        note(2.33, 2.8, 51, 0.6, 0.6)},
       {58, 56}},
      // The same, with the chord's first strike coming as the held note dies.
      {"a chord struck as a held last note dies and struck again",
       {note(0, 0.5, 66), note(0.5, 1.1, 64, 0.73, 0.73), note(0.5, 1.2, 40, 0.67, 0.67), note(1.03, 1.55, 55, 0.66, 0.66),
        note(1.04, 1.55, 52, 0.6, 0.6), note(1.04, 1.55, 59, 0.58, 0.58), note(1.55, 2.5, 52, 0.56, 0.56),
        note(1.56, 2.5, 55, 0.63, 0.63), note(1.56, 2.5, 59, 0.62, 0.62)},
       {66, 64}},
      // The chord struck with the held note, under it, and again once the model lost it.
      {"a chord struck with a held last note and again after it",
       {note(0, 0.5, 64), note(0.5, 1.5, 60), note(0.51, 1.0, 48, 0.6, 0.6), note(0.51, 1.0, 52, 0.6, 0.6),
        note(0.52, 1.0, 55, 0.6, 0.6), note(1.75, 2.2, 48, 0.6, 0.6), note(1.75, 2.2, 52, 0.6, 0.6),
        note(1.76, 2.2, 55, 0.6, 0.6)},
       {64, 60}},
      // The bass struck with the chord under the held note puts it in another group.
      {"a chord under a held last note struck with its bass",
       {note(0, 0.5, 62), note(0.5, 1.5, 64), note(1.0, 1.4, 40, 0.7, 0.7), note(1.02, 1.4, 52, 0.6, 0.6),
        note(1.02, 1.4, 56, 0.6, 0.6), note(1.03, 1.4, 59, 0.6, 0.6), note(2.0, 2.4, 52, 0.6, 0.6),
        note(2.0, 2.4, 56, 0.6, 0.6), note(2.01, 2.4, 59, 0.6, 0.6)},
       {62, 64}},
      // The model ends the held note at the chord's attack.
      {"a chord whose attack ends a held last note, struck again",
       {note(0, 0.5, 62), note(0.5, 1.0, 64), note(1.01, 1.4, 52, 0.6, 0.6), note(1.01, 1.4, 56, 0.6, 0.6),
        note(1.02, 1.4, 59, 0.6, 0.6), note(2.0, 2.4, 52, 0.6, 0.6), note(2.0, 2.4, 56, 0.6, 0.6),
        note(2.01, 2.4, 59, 0.6, 0.6)},
       {62, 64}},
      // The chord struck under the note before the held one, and again as the held note dies.
      {"a chord under the last two notes",
       {note(0, 0.5, 67), note(0.5, 1.0, 65), note(0.48, 1.0, 51, 0.6, 0.6), note(0.49, 1.0, 55, 0.6, 0.6),
        note(0.49, 1.0, 58, 0.6, 0.6), note(1.0, 1.8, 63), note(1.72, 2.2, 51, 0.6, 0.6), note(1.72, 2.2, 55, 0.6, 0.6),
        note(1.73, 2.2, 58, 0.6, 0.6), note(1.85, 2.1, 39, 0.5, 0.5)},
       {67, 65, 63}},
      // The held note heard again, faint and short, as the chord under it is struck again.
      {"a chord struck again with the held note's faint return",
       {note(0, 0.5, 64), note(0.5, 1.5, 60), note(0.8, 1.2, 48, 0.6, 0.6), note(0.8, 1.2, 52, 0.6, 0.6),
        note(0.81, 1.2, 55, 0.6, 0.6), note(1.75, 2.5, 48, 0.6, 0.6), note(1.75, 2.5, 52, 0.6, 0.6),
        note(1.76, 2.5, 55, 0.6, 0.6), note(1.76, 1.94, 60, 0.4, 0.4), note(2.3, 2.6, 36, 0.5, 0.5)},
       {64, 60}},
      // A piano's held last note fades out of the model's hearing and comes back as a fragment;
      // the chord under it, struck as it faded and again, is still the accompaniment.
      {"a held last note lost and heard again, the chord under it struck twice",
       {note(0, 0.7, 66), note(0.75, 1.5, 64, 0.69, 0.69), note(0.73, 1.7, 40, 0.66, 0.66),
        note(1.48, 2.08, 56, 0.63, 0.63), note(1.48, 2.08, 59, 0.57, 0.57), note(1.49, 2.14, 52, 0.64, 0.64),
        note(2.03, 2.21, 64, 0.6, 0.6), note(2.21, 2.95, 47, 0.74, 0.74), note(2.97, 4.0, 52, 0.62, 0.62),
        note(2.98, 3.87, 56, 0.59, 0.59), note(2.98, 3.8, 59, 0.58, 0.58)},
       {66, 64, 64}},
      // A closing note over the same chord struck again is a pitch of its own.
      {"a last note over the chord struck again",
       {note(0, 0.5, 60), note(0.5, 2.2, 64), note(1.1, 1.5, 48, 0.6, 0.6), note(1.1, 1.5, 52, 0.6, 0.6),
        note(1.1, 1.5, 55, 0.6, 0.6), note(2.25, 2.8, 48, 0.6, 0.6), note(2.25, 2.8, 52, 0.6, 0.6),
        note(2.25, 2.8, 55, 0.6, 0.6), note(2.26, 3.4, 60)},
       {60, 64, 60}},
      // The plucked line struck back as hard as the held note is the tune coming back to it.
      {"a last note back on the held pitch, struck as hard", plus(plucked, {note(2.44, 3.0, 62, 0.64, 0.64)}),
       {64, 62, 57, 57, 62}},
      // The line moving down as the held note ends, and coming back softly.
      {"steps down after the held note and back softly",
       {note(0, 0.5, 64, 0.72, 0.72), note(0.5, 1.02, 62, 0.64, 0.64), note(1.0, 1.5, 57, 0.64, 0.64),
        note(1.0, 1.5, 54, 0.58, 0.58), note(1.02, 1.49, 50, 0.53, 0.53), note(1.5, 1.95, 57, 0.63, 0.63),
        note(1.5, 1.96, 50, 0.57, 0.57), note(1.5, 1.94, 54, 0.67, 0.67), note(2.0, 3.0, 62, 0.4, 0.4)},
       {64, 62, 57, 57, 62}},
      // The chord struck under a long held note, and again as it ends with its lowest note a
      // little early, so the model hears it one note short.
      {"the chord under a held last note heard one note short",
       plus(long_held, {note(3.985, 4.5, 48, 0.55, 0.55), note(4.01, 4.6, 51, 0.52, 0.52)}), {58, 56}},
      // Over another chord it is a closing note of its own.
      {"a last note over another chord after a held one",
       plus(long_held, {note(3.985, 4.5, 47, 0.55, 0.55), note(4.01, 4.6, 51, 0.52, 0.52)}), {58, 56, 51}},
      // The chord after a held last note, its root's octave heard faintly on top of it.
      {"the overtone of a chord's root after a held last note", plus(closing_chord, {note(2.4, 2.72, 62, 0.5, 0.5)}),
       {69, 66}},
      // Struck as hard as the line, that octave is the closing note.
      {"a closing note an octave above the chord's root", plus(closing_chord, {note(2.4, 3.2, 62, 0.68, 0.68)}),
       {69, 66, 62}},
      // A line played alone that steps down while its note rings and comes back softly.
      {"a lone line stepping down and back softly",
       {note(0, 0.5, 72, 0.7, 0.7), note(0.5, 1.25, 67, 0.7, 0.7), note(1.0, 1.5, 64, 0.7, 0.7),
        note(1.5, 2.0, 62, 0.7, 0.7), note(2.0, 2.5, 60, 0.7, 0.7), note(2.5, 3.0, 67, 0.55, 0.55)},
       {72, 67, 64, 62, 60, 67}},
      // A soft last note over its octave in the bass is no chord's overtone.
      {"a soft last note over its octave",
       {note(0, 0.5, 67), note(0.5, 1.0, 64), note(1.0, 2.0, 60, 0.5, 0.5), note(1.0, 2.2, 48, 0.7, 0.7)},
       {67, 64, 60}},
      // A melody note that outlasts the one before it is the line moving on.
      {"a last note sounding past the held one", {note(0, 1.5, 60), note(1.0, 2.5, 64)}, {60, 64}},
  };
  for (const Case& c : cases) EXPECT_EQ(pitches(closed(c.notes)), c.melody) << c.what;
}

TEST(CloseOnGrid, AHeldLastNoteHeardAgainOffTheBeatIsOneNote) {
  // Beats every 0.5 s from 0.
  struct Case {
    const char* what;
    std::vector<NoteEvent> notes;
    std::vector<int> melody;
    double last_end;
  };
  const Case cases[] = {
      // A real last repeat is played on a beat.
      {"a repeat on the beat", {note(0, 0.5, 60), note(0.5, 0.99, 62), note(1.0, 3.0, 62)}, {60, 62, 62}, 3.0},
      {"a repeat off the beat after a rest", {note(0, 0.5, 60), note(0.5, 1.0, 62), note(1.31, 3.0, 62)},
       {60, 62, 62}, 3.0},
      // Where the held note itself lies off the beat, the grid is not the tune's.
      {"a grid half a beat off the tune", {note(0.25, 0.75, 60), note(0.75, 1.26, 62), note(1.25, 3.0, 62)},
       {60, 62, 62}, 3.0},
      {"a short last note of another pitch", {note(0, 0.5, 60), note(0.5, 1.5, 62), note(1.5, 1.65, 64)},
       {60, 62, 64}, 1.65},
      // A plucked note dying away comes back fainter between beats, after a gap.
      {"a faint tail between beats", {note(0, 0.5, 60), note(0.5, 1.3, 62, 0.7), note(1.35, 1.75, 62, 0.5)},
       {60, 62}, 1.75},
      {"a faint tail nearly two beats on", {note(0, 0.5, 60), note(0.5, 1.3, 62, 0.7), note(2.15, 2.45, 62, 0.45)},
       {60, 62}, 2.45},
      {"a repeat as hard between beats", {note(0, 0.5, 60), note(0.5, 1.3, 62, 0.7), note(1.35, 1.75, 62, 0.7)},
       {60, 62, 62}, 1.75},
      {"a faint repeat on the beat", {note(0, 0.5, 60), note(0.5, 1.3, 62, 0.7), note(1.5, 2.5, 62, 0.5)},
       {60, 62, 62}, 2.5},
  };
  for (const Case& c : cases) {
    const std::vector<NoteEvent> out = close_on_grid(c.notes, {0.0, 0.5, 4.0});
    EXPECT_EQ(pitches(out), c.melody) << c.what;
    EXPECT_DOUBLE_EQ(out.back().end, c.last_end) << c.what;
  }
}

TEST(CloseOnGrid, ARestrikeOnAWeakBeatAfterAStrongOneIsTheHeldNote) {
  // Beats every 0.5 s, a bar starting at 0.
  struct Case {
    const char* what;
    double bar;
    std::vector<NoteEvent> notes;
    std::vector<int> melody;
  };
  const Case cases[] = {
      // The accompaniment's chord on the second beat of the closing bar strikes the held note again.
      {"struck again on a weak beat", 4, {note(1.5, 2.0, 64), note(2.0, 2.51, 62), note(2.5, 4.0, 62)}, {64, 62}},
      {"struck again in a waltz", 3, {note(0, 0.5, 64), note(1.5, 2.51, 62), note(2.5, 3.5, 62)}, {64, 62}},
      {"the third beat of three is weak", 3, {note(-0.5, 0, 64), note(0, 1.01, 62), note(1.0, 2.5, 62)}, {64, 62}},
      // A tune's real last repeat comes on a strong beat.
      {"the middle beat of four is strong", 4, {note(-0.5, 0, 64), note(0, 1.01, 62), note(1.0, 2.5, 62)},
       {64, 62, 62}},
      {"a repeat on the downbeat after a weak beat", 3,
       {note(0, 0.5, 64), note(0.5, 1.0, 62), note(1.0, 1.51, 60), note(1.5, 3.0, 60)},
       {64, 62, 60, 60}},
      {"a repeat on a weak beat after a rest", 3, {note(0, 0.5, 64), note(0.5, 0.9, 62), note(1.0, 2.5, 62)},
       {64, 62, 62}},
      {"struck again on a weak beat after a split between beats", 4,
       {note(-0.5, 0, 64), note(0, 0.72, 62), note(0.7, 1.52, 62), note(1.5, 2.5, 62)}, {64, 62}},
      // A held note the model lost, heard again fainter where the accompaniment strikes a weak beat.
      {"heard again faint on a weak beat", 4, {note(-0.5, 0, 64), note(0, 1.0, 62, 0.7), note(1.45, 2.0, 62, 0.45)},
       {64, 62}},
      {"a repeat as hard on a weak beat", 4, {note(-0.5, 0, 64), note(0, 1.0, 62, 0.7), note(1.45, 2.0, 62, 0.7)},
       {64, 62, 62}},
      {"a faint repeat on a strong beat", 4, {note(-0.5, 0, 64), note(0, 0.6, 62, 0.7), note(1.0, 2.0, 62, 0.45)},
       {64, 62, 62}},
  };
  for (const Case& c : cases) EXPECT_EQ(pitches(close_on_grid(c.notes, {0.0, 0.5, c.bar})), c.melody) << c.what;
}

TEST(CloseTrace, EachChangeNamesTheNoteItsRuleAndWhy) {
  // Beats every 0.5 s from 0 for the rules on the grid.
  struct Change {
    int midi;
    double start;
    std::string rule;
  };
  struct Case {
    const char* what;
    double bar;  // beats a bar on the grid; 0: the rules that need none
    std::vector<NoteEvent> notes;
    std::vector<Change> changes;
  };
  const Case cases[] = {
      {"a chord whose attack ends a held last note, struck again", 0,
       {note(0, 0.5, 62), note(0.5, 1.0, 64), note(1.01, 1.4, 52, 0.6, 0.6), note(1.01, 1.4, 56, 0.6, 0.6),
        note(1.02, 1.4, 59, 0.6, 0.6), note(2.0, 2.4, 52, 0.6, 0.6), note(2.0, 2.4, 56, 0.6, 0.6),
        note(2.01, 2.4, 59, 0.6, 0.6)},
       {{59, 2.01, "restrikes_chord_under"}, {59, 1.02, "restrikes_chord_under"}}},
      {"a chord's overtone", 0,
       {note(0, 0.5, 69, 0.7, 0.7), note(0.5, 1.2, 66, 0.68, 0.68), note(0.48, 1.3, 38, 0.7, 0.7),
        note(1.15, 1.7, 57, 0.62, 0.62), note(1.16, 1.7, 54, 0.63, 0.63), note(1.17, 1.7, 50, 0.56, 0.56),
        note(1.7, 2.3, 45, 0.78, 0.78), note(2.4, 3.25, 50, 0.61, 0.61), note(2.4, 3.1, 54, 0.68, 0.68),
        note(2.39, 3.2, 57, 0.66, 0.66), note(2.4, 2.72, 62, 0.5, 0.5)},
       {{62, 2.4, "overtone"}}},
      {"a restrike on a waltz's weak beat", 3, {note(0, 0.5, 64), note(1.5, 2.51, 62), note(2.5, 3.5, 62)},
       {{62, 2.5, "weak_beat_restrike"}}},
      {"a faint tail between beats", 4, {note(0, 0.5, 60), note(0.5, 1.3, 62, 0.7), note(1.35, 1.75, 62, 0.5)},
       {{62, 1.35, "faint_tail"}}},
      {"a repeat on the beat changes nothing", 4, {note(0, 0.5, 60), note(0.5, 0.99, 62), note(1.0, 3.0, 62)}, {}},
  };
  for (const Case& c : cases) {
    std::vector<TraceEntry> trace;
    if (c.bar > 0)
      close_on_grid(c.notes, {0.0, 0.5, c.bar}, &trace);
    else
      closed(c.notes, &trace);
    ASSERT_EQ(trace.size(), c.changes.size()) << c.what;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      EXPECT_EQ(trace[i].note.midi, c.changes[i].midi) << c.what;
      EXPECT_DOUBLE_EQ(trace[i].note.start, c.changes[i].start) << c.what;
      EXPECT_EQ(trace[i].rule, c.changes[i].rule) << c.what;
      EXPECT_FALSE(trace[i].reason.empty()) << c.what;
    }
  }
}
