#pragma once

#include <vector>

#include "numbra/audio/types.h"

namespace numbra::audio {

// The analysis hears a tempo and the levels beside it, and cannot tell them apart by ear: a
// slow tune of quarter notes is heard at twice its pace, every value then written doubled;
// a tune that moves in dotted quarters is heard at three halves of its pace, and its notes fit
// no beat of the grid. The melody says which level it is written at: the one at which its
// notes read as written music, most of them quarters and eighths on the beat grid.
//
// `candidates` are the analysis's other levels (its half and double tempo, the rate of its
// strong onsets); three halves of the tempo too fast is looked for beside them, and where the
// grid fits hardly any note, the level offered that the notes fit. The level stays the given one unless another
// reads clearly better; `bpm` is then that level's tempo, rounded for a score header.
struct TempoLevel {
  int bpm;
  double factor;  // the chosen level against the given tempo: 0.5, 2/3, 1, 2 or another offered
};
TempoLevel written_tempo_level(const std::vector<NoteEvent>& melody, int bpm, const std::vector<double>& candidates);

}  // namespace numbra::audio
