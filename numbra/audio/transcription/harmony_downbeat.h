#pragma once

#include <vector>

#include "numbra/audio/types.h"

namespace numbra::audio {

// The analysed tempo can be a few percent off the playing, and over a tune of fifty beats the
// grid then drifts half a beat from the notes. The beat's period that the melody's onsets agree
// on best within four percent either way, where they agree on it clearly better than on the given
// one; otherwise the given period.
double fit_beat_period(const std::vector<NoteEvent>& melody, double downbeat, double seconds_per_beat);

// The analysed beats come from the sound's accents, which swell after a note begins (a slow
// attack, a legato line), so the grid can lie a fifth of a beat or more after the notes, or
// on their half beats, and every note is then written off the beat. The melody's onsets say
// where the beats are: when they agree on a phase within the half beat (eighth notes start on
// both halves), the grid moves there; it moves by half a beat more only where clearly more
// notes would then start on the half beat than on the beat, never by more than half a beat.
double align_beats_to_onsets(const std::vector<NoteEvent>& melody, double downbeat, double seconds_per_beat);

// The bar of a line the analysis heard little accent in (a solo played evenly): the melody's
// long notes start on the strong beats, every third beat in 3/4 and every second in 4/4.
// Where the beats held beyond the first by the notes of a beat and a half or more fall clearly
// on one beat in three and not on one in two, the bar has three beats, its downbeat on that
// beat; where they fall on one beat in two and not in three, it has four, its downbeat on that
// beat. Anything else (too few long notes, evidence for both or neither) keeps the metre given.
struct BarMetre {
  int beats_per_bar;
  double downbeat;
};
BarMetre settle_metre(const std::vector<NoteEvent>& melody, double downbeat, int beats_per_bar,
                      double seconds_per_beat);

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
