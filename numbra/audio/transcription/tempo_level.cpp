#include "numbra/audio/transcription/tempo_level.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "numbra/support/format.h"

namespace numbra::audio {

namespace {

// Least notes for a verdict.
constexpr int LEVEL_MIN_NOTES = 16;
// An interval between onsets reads as a written value when it lies within this share of a
// beat of one (a multiple of half a beat).
constexpr double WRITTEN_TOLERANCE = 0.15;
// Level ratios are told apart within this much.
constexpr double RATIO_TOLERANCE = 0.03;
// Read too fast: most intervals are two beats or more (the commonest value at least two
// beats, held by at least this share of the notes), hardly any a beat or less.
constexpr double SLOW_COMMON_SHARE = 0.4;
constexpr double SLOW_MAX_SHORT_SHARE = 0.2;
// Read too slow: most intervals are a quarter beat (sixteenths on the written grid), or half
// a beat at a slow tempo with hardly any longer than a beat (a written tune holds the ends of
// its phrases).
constexpr double FAST_COMMON_SHARE = 0.4;
constexpr double FAST_EIGHTHS_SHARE = 0.45;
constexpr double FAST_MIN_SHORT_SHARE = 0.9;
constexpr double FAST_EIGHTHS_BPM_MAX = 80.0;
// Read at three halves: the commonest value a beat and a half, held by this share of the
// notes (a written dotted quarter comes with its eighth, and is never commoner than it), and
// at two thirds of the tempo at least this share of the intervals written values.
constexpr double THIRDS_COMMON_SHARE = 0.35;
constexpr double THIRDS_MIN_WRITTEN = 0.8;
// The grid fits no note: fewer than this share of the intervals are written values at the
// given tempo, and at least the second share at a level offered beside it, its commonest
// value a quarter or an eighth.
constexpr double MISFIT_MAX_WRITTEN = 0.5;
constexpr double MISFIT_MIN_WRITTEN = 0.85;
// The tempi a level may land on.
constexpr double LEVEL_BPM_MIN = 40.0;
constexpr double LEVEL_BPM_MAX = 200.0;

// How the melody's onset intervals read at a beat of `seconds_per_beat`.
struct Reading {
  int intervals = 0;
  double written = 0.0;  // share on a multiple of half a beat
  double common = 0.0;   // the commonest value, to a quarter beat
  double common_share = 0.0;
  double short_share = 0.0;  // a beat or less
};

Reading read_at(const std::vector<double>& onsets, double seconds_per_beat) {
  Reading r;
  std::map<long, int> counts;  // quarter beats
  int written = 0, short_ones = 0;
  for (std::size_t i = 0; i + 1 < onsets.size(); ++i) {
    const double beats = (onsets[i + 1] - onsets[i]) / seconds_per_beat;
    if (beats <= 0.0) continue;
    ++r.intervals;
    written += std::abs(beats - 0.5 * std::round(beats * 2.0)) <= WRITTEN_TOLERANCE;
    short_ones += beats <= 1.0 + WRITTEN_TOLERANCE;
    ++counts[std::lround(beats * 4.0)];
  }
  if (r.intervals == 0) return r;
  long best = 0;
  int best_count = -1;
  for (const auto& [quarters, n] : counts)
    if (n > best_count) best = quarters, best_count = n;
  r.written = static_cast<double>(written) / r.intervals;
  r.common = best / 4.0;
  r.common_share = static_cast<double>(best_count) / r.intervals;
  r.short_share = static_cast<double>(short_ones) / r.intervals;
  return r;
}

bool near(double a, double b) { return std::abs(a - b) <= 1e-9; }

}  // namespace

TempoLevel written_tempo_level(const std::vector<NoteEvent>& melody, int bpm, const std::vector<double>& candidates) {
  const TempoLevel given{bpm, 1.0};
  if (static_cast<int>(melody.size()) < LEVEL_MIN_NOTES || bpm <= 0) return given;
  std::vector<double> onsets;
  for (const NoteEvent& n : melody) onsets.push_back(n.start);
  std::sort(onsets.begin(), onsets.end());
  const double beat = 60.0 / bpm;
  const Reading here = read_at(onsets, beat);
  if (here.intervals < LEVEL_MIN_NOTES - 1) return given;
  auto level_of = [&](double factor) -> const double* {
    for (const double& c : candidates)
      if (c > 0.0 && std::abs(c / bpm - factor) <= RATIO_TOLERANCE * factor) return &c;
    return nullptr;
  };
  auto chosen = [&](double tempo, double factor) -> TempoLevel {
    if (tempo < LEVEL_BPM_MIN || tempo > LEVEL_BPM_MAX) return given;
    return {static_cast<int>(fmtx::round_half_even(tempo)), factor};
  };
  // Every value doubled: the half tempo, where the commonest value is a beat.
  if (const double* half = level_of(0.5);
      half && here.common >= 2.0 && here.common_share >= SLOW_COMMON_SHARE && here.short_share <= SLOW_MAX_SHORT_SHARE) {
    const Reading there = read_at(onsets, 60.0 / *half);
    if (near(there.common, 1.0) && there.written >= here.written - RATIO_TOLERANCE) return chosen(*half, 0.5);
  }
  // Every value halved: the double tempo, where the sixteenths are eighths.
  const bool sixteenths = near(here.common, 0.25) && here.common_share >= FAST_COMMON_SHARE;
  const bool slow_eighths = near(here.common, 0.5) && here.common_share >= FAST_EIGHTHS_SHARE &&
                            here.short_share >= FAST_MIN_SHORT_SHARE && bpm < FAST_EIGHTHS_BPM_MAX;
  if (const double* twice = level_of(2.0); twice && (sixteenths || slow_eighths)) {
    const Reading there = read_at(onsets, 60.0 / *twice);
    if (there.common >= (sixteenths ? 0.5 : 1.0) - 1e-9 && there.written >= here.written - RATIO_TOLERANCE)
      return chosen(*twice, 2.0);
  }
  // Quarters heard as a beat and a half: two thirds of the tempo puts them on the beats.
  if (near(here.common, 1.5) && here.common_share >= THIRDS_COMMON_SHARE) {
    const Reading there = read_at(onsets, 1.5 * beat);
    if (near(there.common, 1.0) && there.written >= THIRDS_MIN_WRITTEN && there.written >= here.written)
      return chosen(bpm * 2.0 / 3.0, 2.0 / 3.0);
  }
  // A tempo at an odd ratio to the playing: the level offered that the notes fit best.
  if (here.written < MISFIT_MAX_WRITTEN) {
    const double* best = nullptr;
    double best_written = MISFIT_MIN_WRITTEN;
    for (const double& c : candidates) {
      if (!(c > 0.0)) continue;
      const Reading there = read_at(onsets, 60.0 / c);
      if ((near(there.common, 1.0) || near(there.common, 0.5)) && there.written >= best_written)
        best = &c, best_written = there.written;
    }
    if (best) return chosen(*best, *best / bpm);
  }
  return given;
}

}  // namespace numbra::audio
