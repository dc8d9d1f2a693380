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

// Cost of a leap between two pitches, in semitones.
double leap_cost(int interval);

}  // namespace numbra::audio
