#pragma once
// One monophonic melody line out of polyphonic notes: cleaning, candidates per onset group,
// and a global choice by dynamic programming with a HOLD state that lets a long melody
// note sound on through accompaniment notes.
#include <utility>
#include <vector>

#include "numbra/audio/types.h"

namespace numbra::audio {

inline constexpr double MIN_NOTE_SECONDS = 0.08;
inline constexpr double ONSET_CLUSTER_SECONDS = 0.05;

struct MelodyOptions {
  int top_k = 3;
  double min_seconds = MIN_NOTE_SECONDS;
};

// The notes a line is chosen from: double reports merged, fragments dropped, in order of start.
std::vector<NoteEvent> line_notes(const std::vector<NoteEvent>& notes, double min_seconds = MIN_NOTE_SECONDS);
std::vector<NoteEvent> extract_melody(const std::vector<NoteEvent>& notes, const MelodyOptions& options = {});
std::vector<NoteEvent> dedupe_notes(const std::vector<NoteEvent>& notes);
std::pair<std::vector<NoteEvent>, int> drop_fragments(const std::vector<NoteEvent>& notes,
                                                      double min_seconds = MIN_NOTE_SECONDS);
std::vector<NoteEvent> merge_legato(const std::vector<NoteEvent>& notes);

// A note of the line heard this long after a chord struck under it (two notes or more within
// the spread, none of them the line's), with no other note of the line between, began with
// that chord: a bowed or blown note speaks late, and its onset is the chord's.
inline constexpr double CHORD_LEAD_MIN_SECONDS = 0.05;
inline constexpr double CHORD_LEAD_MAX_SECONDS = 0.12;
inline constexpr double CHORD_SPREAD_SECONDS = 0.03;
inline constexpr int CHORD_MIN_NOTES = 2;
std::vector<NoteEvent> start_with_chord(std::vector<NoteEvent> line, const std::vector<NoteEvent>& notes);

// Cost of a leap between two pitches, in semitones.
double leap_cost(int interval);

}  // namespace numbra::audio
