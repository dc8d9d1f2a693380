#pragma once
// Places a monophonic melody on the beat grid and cuts it into measures of tokens whose
// durations add up exactly to the bar; longer values become tied items.
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "numbra/audio/types.h"

namespace numbra::audio {

inline constexpr std::array<double, 10> TOKEN_DURATIONS = {4.0, 3.0,  2.0, 1.5,   1.0,
                                                           0.75, 0.5, 0.375, 0.25, 0.125};
inline constexpr double DEFAULT_GRID = 0.5;
inline constexpr double LEGATO_MAX_GAP_BEATS = 1.0;
inline constexpr double QUANT_TOLERANCE = 1e-6;

struct QuantItem {
  std::optional<int> midi;  // absent: a rest
  double start = 0.0;       // beats from the downbeat
  double duration = 0.0;    // one of TOKEN_DURATIONS
  bool tie_to_next = false;
  double onset_deviation = 0.0;
  std::optional<double> t_start;
  std::optional<double> t_end;
  double confidence = 0.0;

  bool is_rest() const { return !midi.has_value(); }
};

struct QuantMeasure {
  int index = 0;       // absolute measure number (negative before the downbeat)
  double start = 0.0;  // beats
  std::vector<QuantItem> items;

  double total() const;
};

struct QuantizedScore {
  double beats_per_bar = 4.0;
  double grid = DEFAULT_GRID;
  double seconds_per_beat = 0.5;
  double downbeat_sec = 0.0;
  std::vector<QuantMeasure> measures;
  double max_onset_deviation = 0.0;
  std::vector<std::string> warnings;

  int note_count() const;
  std::vector<double> measure_starts_sec() const;
  // (start, duration, midi, tie) of every note item.
  std::vector<std::tuple<double, double, int, bool>> notes() const;
};

std::vector<double> split_duration(double d, double grid = DEFAULT_GRID);

QuantizedScore quantize(const std::vector<NoteEvent>& melody, double beats_per_bar = 4.0,
                        double seconds_per_beat = 0.5, double grid = DEFAULT_GRID,
                        double downbeat_sec = 0.0);

}  // namespace numbra::audio
