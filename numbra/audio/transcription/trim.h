#pragma once
// Cuts untypical bars at the very start and end of a quantised melody (intro and outro
// flourishes occur once, the theme's bars come back) and groups bars that repeat a phrase.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "numbra/audio/transcription/numbra_map.h"
#include "numbra/audio/transcription/quantize.h"

namespace numbra::audio {

inline constexpr double TRIM_SIMILARITY = 0.75;
inline constexpr int TRIM_MIN_SIMILAR = 3;
inline constexpr double TRIM_MAX_SHARE = 0.35;
inline constexpr int TRIM_MIN_KEEP = 4;

struct TrimSettings {
  int min_similar = TRIM_MIN_SIMILAR;
  double max_share = TRIM_MAX_SHARE;
  int min_keep = TRIM_MIN_KEEP;
};

struct TrimResult {
  QuantizedScore score;
  int head = 0;
  int tail = 0;
};

// Ratcliff-Obershelp ratio of two texts over their code points.
double similarity(const std::string& a, const std::string& b);

std::vector<std::string> bar_signatures(const QuantizedScore& score, int tonic_pc, const KeyMapping& mapping);
std::vector<int> typicality(const std::vector<std::string>& signatures, double similarity = TRIM_SIMILARITY);
std::vector<int> group_similar(const std::vector<std::string>& signatures, double similarity = TRIM_SIMILARITY);
std::pair<int, int> trim_bounds(const std::vector<std::string>& signatures, const TrimSettings& settings = {});
TrimResult trim_score(const QuantizedScore& score, int tonic_pc, const KeyMapping& mapping,
                      const TrimSettings& settings = {});

}  // namespace numbra::audio
