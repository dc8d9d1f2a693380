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

}  // namespace numbra::audio
