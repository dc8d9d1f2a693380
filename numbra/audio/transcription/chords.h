#pragma once
// One chord symbol per measure from the sounding pitch classes, scored against five
// templates and smoothed along the piece with a small cost for changing the root.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/audio/transcription/quantize.h"
#include "numbra/audio/types.h"

namespace numbra::audio {

struct ChordGuess {
  int measure = 0;
  std::string name;  // empty: no chord
  double score = 0.0;
  bool changed = false;

  bool is_empty() const { return name.empty(); }
  bool operator==(const ChordGuess&) const = default;
};

inline constexpr std::array<std::string_view, 12> CHORD_ROOT_NAMES = {"C",  "#C", "D",  "bE", "E",  "F",
                                                                      "#F", "G",  "bA", "A",  "bB", "B"};

std::string chord_name(int root_pc, std::string_view suffix);

struct DetectOptions {
  double min_weight = 0.05;
  std::optional<std::vector<int>> groups;
};

std::vector<ChordGuess> detect_chords(const std::vector<NoteEvent>& notes,
                                      const std::vector<std::pair<double, double>>& windows,
                                      const DetectOptions& options = {});

std::vector<ChordGuess> chords_from_measures(const std::vector<NoteEvent>& notes, const QuantizedScore& score,
                                             const std::optional<std::vector<int>>& groups = std::nullopt);

}  // namespace numbra::audio
