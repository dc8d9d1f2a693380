#pragma once
// Limits the score side and the audio side both hold to.

namespace numbra {

// The tempo range a score can be written in; tempos read from audio are brought into it.
inline constexpr int SCORE_BPM_MIN = 30;
inline constexpr int SCORE_BPM_MAX = 300;

}  // namespace numbra
