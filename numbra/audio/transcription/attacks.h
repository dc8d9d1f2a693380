#pragma once
// Where notes begin, beyond what the note creation's onset peaks give.
//
// Re-attacks within a held pitch: a note struck again before its sound has died away leaves
// no gap long enough to end the first note, and its onset may stay below the threshold that
// starts a note of its own, so "1 1 2" would come out as "1- 2". A clear onset peak inside a
// note splits it there.
#include <vector>

#include "numbra/audio/transcription/postprocess.h"

namespace numbra::audio {

// Least onset probability of a re-attack inside a note (the model's own default onset
// threshold; a draft starts notes only from 0.7).
inline constexpr double REATTACK_ONSET = 0.6;
// The onset must have fallen below this share of the re-attack's peak since the last attack.
inline constexpr double REATTACK_DIP = 0.25;
// and the frame probability must rise by this much from just before it to just after it.
inline constexpr double REATTACK_SWELL = 0.05;

// A wind or bowed note tongued or bowed again is heard with a fainter onset; what gives it
// away is the sound: it falls into a trough around the attack and comes back, by far more
// than a held note's vibrato or a chord struck under it moves it. An onset peak of at least
// REATTACK_SOFT_ONSET splits too where the frame probability's lowest point within
// REATTACK_TROUGH_BEFORE frames before the peak to REATTACK_TROUGH_AFTER after it lies
// REATTACK_SOFT_FALL under its highest in the REATTACK_FALL_FRAMES before, and
// REATTACK_SOFT_RISE under its highest in the REATTACK_RISE_FRAMES from it.
inline constexpr double REATTACK_SOFT_ONSET = 0.5;
inline constexpr double REATTACK_SOFT_FALL = 0.35;
inline constexpr double REATTACK_SOFT_RISE = 0.3;
inline constexpr int REATTACK_TROUGH_BEFORE = 8;
inline constexpr int REATTACK_TROUGH_AFTER = 4;
inline constexpr int REATTACK_FALL_FRAMES = 16;
inline constexpr int REATTACK_RISE_FRAMES = 14;

// Splits every note at the onset peaks of its pitch column that are at least REATTACK_ONSET
// with the sound swelling after them (REATTACK_SWELL), or at least REATTACK_SOFT_ONSET with
// the sound falling and swelling around them, that stand clear of the previous attack
// (REATTACK_DIP) and leave both pieces longer than `min_note_len` frames. Amplitudes are the
// mean frame probability of each piece.
std::vector<FrameNote> split_reattacks(const std::vector<FrameNote>& notes, const FrameMatrix<float>& frames,
                                       const FrameMatrix<float>& onsets, int min_note_len);

// Slow attacks (flute, bowed strings): the onset probability climbs for several frames and
// peaks when the tone is already sounding, so a note started at the peak begins 50-80 ms
// late. A note starts instead at the earliest frame before its peak where the onset still
// holds ATTACK_RISE of the peak and the tone already sounds (frame probability at least
// `frame_thresh`), at most ATTACK_MAX_FRAMES earlier.
inline constexpr double ATTACK_RISE = 0.6;
inline constexpr int ATTACK_MAX_FRAMES = 8;
std::vector<FrameNote> start_at_rise(const std::vector<FrameNote>& notes, const FrameMatrix<float>& frames,
                                     const FrameMatrix<float>& onsets, double frame_thresh);

}  // namespace numbra::audio
