#pragma once
// Round trip of the transcription line: score-like melodies rendered to audio, drafted with
// the light engine, and the drafted notes compared with the source notes.
#include <string>
#include <vector>

#include "numbra/audio/types.h"

namespace numbra::eval {

struct SourceNote {
  double start = 0.0;  // seconds
  double duration = 0.0;
  int midi = 0;
};

struct Melody {
  std::string name;
  int bpm = 120;
  int tonic_pc = 0;
  std::string mode = "major";
  std::string time_signature = "4/4";
  std::vector<SourceNote> notes;
  std::vector<SourceNote> accompaniment;  // rendered, not scored
  std::string timbre;                      // empty: the reed-like tone below; else a project timbre name
};

// Melodies written as (MIDI or -1 for a rest, beats) pairs at a tempo.
Melody melody_of(std::string name, int bpm, const std::vector<std::pair<int, double>>& notes, int tonic_pc = 0,
                 std::string mode = "major", std::string time_signature = "4/4");
std::vector<Melody> score_melodies();
// The same melodies played less cleanly: onsets shifted by up to +-30 ms, and with an
// accompaniment of low sustained chord tones under every bar.
std::vector<Melody> humanised(const std::vector<Melody>& melodies);
std::vector<Melody> accompanied(const std::vector<Melody>& melodies);
// The same melodies rendered with one of the project's timbres ("osc", "sample", "auto").
std::vector<Melody> with_timbre(const std::vector<Melody>& melodies, const std::string& timbre);

// A reed-like tone: harmonics with a soft attack and release, a little breath noise.
std::vector<float> render(const std::vector<SourceNote>& notes, int sample_rate = 22050, double tail = 0.5);

struct DraftedNote {
  double onset = 0.0;  // grid time in seconds
  int midi = 0;
};
// The drafted notes at their grid times, one per source note (tied pieces joined).
std::vector<DraftedNote> drafted_notes(const audio::NumbraDraft& draft, double seconds_per_beat,
                                       double beats_per_bar);

struct Scores {
  int source = 0;
  int drafted = 0;
  int matched = 0;
  double precision() const { return drafted ? static_cast<double>(matched) / drafted : 0.0; }
  double recall() const { return source ? static_cast<double>(matched) / source : 0.0; }
  double f1() const {
    const double p = precision(), r = recall();
    return p + r > 0 ? 2 * p * r / (p + r) : 0.0;
  }
};
// One-to-one matches with the same pitch and onsets within `tolerance` seconds.
Scores compare(const std::vector<SourceNote>& source, const std::vector<DraftedNote>& drafted, double tolerance);

struct RoundTrip {
  Scores scores;
  audio::NumbraDraft draft;
  double seconds = 0.0;
};
// Renders the melody to a WAV in `folder`, drafts it with the light engine (the melody's own
// key, tempo and metre, downbeat 0, eighth grid, no trimming) and scores the result.
RoundTrip round_trip(const Melody& melody, const std::string& folder);

}  // namespace numbra::eval
