#pragma once

#include <vector>

#include "numbra/audio/types.h"

namespace numbra::audio {

// An accompaniment with its bass on beats 1 and 3 can accent beat 3 more, which puts every
// 4/4 bar line two beats off. Chords change at the bar line, not in its middle: when the
// pitch classes under the melody change clearly more often at the half bars than at the bar
// lines, the downbeat moves by half a bar. Anything else (solo lines, other metres, too
// little accompaniment, no clear verdict) leaves it as it is.
double settle_half_bar(const std::vector<NoteEvent>& accompaniment, double downbeat, double beats_per_bar,
                       double seconds_per_beat);

// A tune that opens with a pickup gives its first note the accent of a downbeat, and the bar
// lines land a beat or two early. The melody says where its bars begin: long notes and the
// final note fall on the strong beats, and the accompaniment changes chord at the bar line.
// The downbeat moves by whole beats to the phase these clearly favour; without a clear
// verdict (too few notes, evenly spread evidence) it stays.
double settle_bar_phase(const std::vector<NoteEvent>& melody, const std::vector<NoteEvent>& accompaniment,
                        double downbeat, double beats_per_bar, double seconds_per_beat);

}  // namespace numbra::audio
