#pragma once
// Whether a recording is one line alone, and whether such a line outlines chords: a bare
// melody covers three pitch classes in most bars with its passing tones, which says nothing
// about harmony.
#include <vector>

#include "numbra/audio/types.h"

namespace numbra::audio {

// Below this many pitch classes per bar outside the melody a recording is one line alone.
inline constexpr double LONE_LINE_CLASSES = 0.6;
// A lone line gets chords only when this share of its sounding time lies on one triad per bar.
inline constexpr double LONE_LINE_TRIAD_SHARE = 0.9;

// Distinct pitch classes per bar, on average, of the notes outside the melody that lie below
// the bar's lowest melody note: what an accompaniment adds. The overtones of a lone line lie
// above it. `starts` are the bars' starts in seconds, `bar` their length.
double accompaniment_classes(const std::vector<NoteEvent>& notes, const std::vector<NoteEvent>& melody,
                             const std::vector<double>& starts, double bar);

// Share of the melody's sounding time, over its sounding bars, on the tones of the major or
// minor triad that fits each bar best: 1.0 for an arpeggio, far less for a tune with passing tones.
double triad_share(const std::vector<NoteEvent>& melody, const std::vector<double>& starts, double bar);

}  // namespace numbra::audio
