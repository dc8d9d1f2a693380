#pragma once
// Note creation from the light engine's frame probabilities: inferred onsets, a walk from
// each onset peak until the energy stays low, and a second pass seeded from left-over energy.
#include "numbra/audio/event.h"
#include <cstddef>
#include <vector>

namespace numbra::audio {

inline constexpr int MODEL_SAMPLE_RATE = 22050;
inline constexpr int FFT_HOP = 256;
inline constexpr int AUDIO_N_SAMPLES = 43844;
inline constexpr int ANNOT_FPS = 86;
inline constexpr int ANNOT_N_FRAMES = 172;
inline constexpr int N_FREQ_BINS = 88;
inline constexpr int MAX_FREQ_IDX = 87;
inline constexpr int MIDI_OFFSET = 21;

// Row-major frames x pitch columns.
template <typename T>
struct FrameMatrix {
  std::size_t rows = 0;
  std::size_t cols = N_FREQ_BINS;
  std::vector<T> data;

  FrameMatrix() = default;
  FrameMatrix(std::size_t r, std::size_t c, T fill = T{}) : rows(r), cols(c), data(r * c, fill) {}
  T& at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  const T& at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// The model's unwrapped "note" and "onset" outputs.
struct ModelOutput {
  FrameMatrix<float> note;
  FrameMatrix<float> onset;
};

// A note in frames (end exclusive).
struct FrameNote {
  int start = 0;
  int end = 0;
  int midi = 0;
  double amplitude = 0.0;
  // Started by an onset; false for a note the melodia trick found in the energy left over.
  bool attacked = true;
  bool operator==(const FrameNote&) const = default;
};

// A note in seconds.
struct TimedNote {
  double start = 0.0;
  double end = 0.0;
  int midi = 0;
  double amplitude = 0.0;
};

struct NoteCreationOptions {
  double onset_thresh = 0.5;
  double frame_thresh = 0.3;
  int min_note_len = 11;
  bool infer = true;
  bool melodia_trick = true;
  int energy_tol = 11;
  // Split notes where their pitch is struck again (split_reattacks); the light engine sets it.
  bool split_reattacks = false;
  // Start notes where their onset rises rather than where it peaks (start_at_rise); likewise.
  bool start_at_rise = false;
  // Join a note found without an onset to its pitch's note before it (join_unattacked); likewise.
  bool join_unattacked = false;
  // Rows per model window in the unwrapped output (0: not known); see infer_onsets.
  int seam_rows = 0;
  const Event* cancel = nullptr;
};

std::vector<double> frames_to_time(std::size_t n_frames);

// `seam_rows` > 0: the rows are unwrapped from model windows of that many rows each, and a
// frame difference across a window seam is not taken for an onset.
FrameMatrix<double> infer_onsets(const FrameMatrix<double>& onsets, const FrameMatrix<double>& frames,
                                 int n_diff = 2, int seam_rows = 0);

// Clears the column of max_freq and above and the columns below min_freq (Hz, <= 0 = no limit).
void constrain_frequency(FrameMatrix<double>& onsets, FrameMatrix<double>& frames, double max_freq = 0.0,
                         double min_freq = 0.0);

std::vector<FrameNote> output_to_notes(const FrameMatrix<float>& frames, const FrameMatrix<float>& onsets,
                                       const NoteCreationOptions& options = {});

// A held note that fades under the frame threshold and swells again, with no onset, comes out
// as the note and a second one of the same pitch found by the melodia trick. Where the pitch's
// frame probability never fell below JOIN_FLOOR_SHARE of the threshold between them, nor for
// longer than JOIN_MAX_GAP_FRAMES, it is one note sounding on: the first takes the second's end.
inline constexpr double JOIN_FLOOR_SHARE = 0.5;
inline constexpr int JOIN_MAX_GAP_FRAMES = 86;  // one second
std::vector<FrameNote> join_unattacked(const std::vector<FrameNote>& notes, const FrameMatrix<float>& frames,
                                       double frame_thresh);

std::vector<TimedNote> notes_from_output(const ModelOutput& output, const NoteCreationOptions& options = {});

// The model hears every two-second window on a loudness scale of its own, so where the music
// has stopped, the faint echo of the last note (a room's reverberation dying away, far below
// the music) can come out as the note struck again. A note is faint when the loudest stretch
// of FAINT_STEP_SECONDS within it lies more than FAINT_NOTE_DB below the recording's loud
// level (its FAINT_LOUD_PERCENTILE of those stretches).
inline constexpr double FAINT_NOTE_DB = 30.0;
inline constexpr double FAINT_STEP_SECONDS = 0.05;
inline constexpr double FAINT_LOUD_PERCENTILE = 90.0;
// The level of each note in dB against the recording's loud level (0 or below).
std::vector<double> note_levels(const std::vector<TimedNote>& notes, const std::vector<float>& samples, int rate);
// The notes without the faint ones.
std::vector<TimedNote> drop_faint_notes(const std::vector<TimedNote>& notes, const std::vector<float>& samples,
                                        int rate);

// A wind player's release ends a held note with a puff the model can take for the pitch struck
// again: a note of the same pitch that the held one runs into without a gap, whose sound dies
// at once. A note struck anew sounds on; one that begins as its pitch's note ends, and is
// RELEASE_DROP_DB quieter RELEASE_AFTER_SECONDS on than just before it began, is the release.
inline constexpr double RELEASE_DROP_DB = 10.0;
inline constexpr double RELEASE_AFTER_SECONDS = 0.1;
inline constexpr double RELEASE_GAP_SECONDS = 0.03;
// For each note that continues its pitch's held note, how many dB its sound falls from just
// before it began to RELEASE_AFTER_SECONDS on; NaN for the other notes.
std::vector<double> release_drops(const std::vector<TimedNote>& notes, const std::vector<float>& samples, int rate);
// A plucked or struck note fades under the model's threshold before the player damps it, so at
// the end of a recording its release can come after a gap: a last note that follows a note of
// its pitch by less than that note's length, is heard on for longer than the span measured,
// and whose sound dies at once the same way is a release too.
// The notes without the releases.
std::vector<TimedNote> drop_releases(const std::vector<TimedNote>& notes, const std::vector<float>& samples, int rate);

// Mains hum under a quiet take (50 or 60 Hz) comes out as a low note held through it. A played
// note comes and goes; the hum sounds on at one level in the rests and before the first note.
// A pitch below HUM_MAX_MIDI whose level, in frames of HUM_FRAME_SECONDS over the whole
// recording, falls more than HUM_DIP_DB under its median in fewer than HUM_DIP_SHARE of them
// is hum, and its notes are dropped. `pitch_scale`: how much higher the notes' pitches are
// heard than the samples sound (the light engine's retuning; 1 for none).
inline constexpr int HUM_MAX_MIDI = 48;
inline constexpr double HUM_FRAME_SECONDS = 0.25;
inline constexpr double HUM_DIP_DB = 6.0;
inline constexpr double HUM_DIP_SHARE = 0.05;
std::vector<TimedNote> drop_hum(const std::vector<TimedNote>& notes, const std::vector<float>& samples, int rate,
                                double pitch_scale = 1.0);

}  // namespace numbra::audio
