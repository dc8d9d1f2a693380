#pragma once
// The close of a tune: once the line is chosen, rules that tell whether its closing notes are
// notes of their own or what a held last note leaves behind (another voice's notes, the held
// note heard again, a chord's overtone). The rules are tried from one ordered list, the first
// that applies changes the line's end and the list starts again; each change goes into the
// trace with its note, its rule and its reason. Rules that read the beat grid come last and run
// once the bars are laid.
#include <vector>

#include "numbra/audio/types.h"

namespace numbra::audio {

// The beat grid of the bars laid for the line: `downbeat` is a bar's first beat.
struct CloseGrid {
  double downbeat = 0.0;
  double seconds_per_beat = 0.5;
  double beats_per_bar = 4.0;
};

// The names of the closing rules in the order they are tried.
std::vector<const char*> close_rule_names();

// The rules that need no beat grid, on a line chosen by `extract_melody` from `notes` (the notes
// as given to it): notes after the held last note that belong to another voice or to the held
// note. Each change is added to `trace` when one is given.
std::vector<NoteEvent> close_line(std::vector<NoteEvent> line, const std::vector<NoteEvent>& notes,
                                  std::vector<TraceEntry>* trace = nullptr);

// The rules told on the beat grid: the line's closing notes that are its held note heard again
// rather than notes of their own are joined into it, where the run of that pitch begins on a
// beat of the grid.
std::vector<NoteEvent> close_on_grid(std::vector<NoteEvent> line, const CloseGrid& grid,
                                     std::vector<TraceEntry>* trace = nullptr);

}  // namespace numbra::audio
