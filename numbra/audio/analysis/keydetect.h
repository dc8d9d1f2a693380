#pragma once
// Tuning offset from A4 = 440 Hz and key detection (24 major and minor keys) of a recording.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "numbra/support/json.h"

namespace numbra::audio::keydetect {

using json::Json;

inline constexpr std::array<double, 12> TEMPERLEY_MAJOR = {5.0, 2.0, 3.5, 2.0, 4.5, 4.0,
                                                           2.0, 4.5, 2.0, 3.5, 1.5, 4.0};
inline constexpr std::array<double, 12> TEMPERLEY_MINOR = {5.0, 2.0, 3.5, 4.5, 2.0, 4.0,
                                                           2.0, 4.5, 3.5, 2.0, 1.5, 4.0};
// Krumhansl-Kessler profiles, kept for comparison; nothing scores with them.
inline constexpr std::array<double, 12> KK_MAJOR = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                    2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr std::array<double, 12> KK_MINOR = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                    2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
inline constexpr std::array<const char*, 12> PITCH_NAMES_MAJOR = {
    "C", "bD", "D", "bE", "E", "F", "#F", "G", "bA", "A", "bB", "B"};
inline constexpr std::array<const char*, 12> PITCH_NAMES_MINOR = {
    "c", "#c", "d", "be", "e", "f", "#f", "g", "#g", "a", "bb", "b"};
inline constexpr std::array<const char*, 2> MODES = {"major", "minor"};
inline constexpr double C2_HZ = 65.40639132514957;
inline constexpr int RELATIVE_MINOR_OFFSET = 9;
inline constexpr double MARGIN_HIGH = 0.05;
inline constexpr double MARGIN_MEDIUM = 0.02;
inline constexpr double RELATIVE_MARGIN = 0.03;
inline constexpr double VOTE_EPS = 0.05;

struct Tuning {
  double cents = 0.0;       // 2 decimals, -50 <= cents < 50
  double confidence = 0.0;  // 4 decimals
  long long peaks = 0;
  Json to_json() const;
};

struct ChromaSummary {
  std::array<double, 12> chroma{};
  std::array<double, 12> bass_chroma{};
  std::array<double, 12> tail_chroma{};
  long long frames = 0;
  double seconds = 0.0;
};

struct KeyScore {
  int tonic_pc = 0;
  std::string mode;
  std::string key;
  std::string label;
  double score = 0.0;
  Json to_json() const;
};

struct KeyResult {
  std::string label;
  std::string key;
  int tonic_pc = 0;
  std::string mode;
  std::string confidence;
  double margin = 0.0;
  std::vector<KeyScore> candidates;
  double tuning_cents = 0.0;
  double tuning_confidence = 0.0;
  Json evidence = Json::object();
  long long frames = 0;
  double seconds = 0.0;
  Json to_json() const;
};

struct TuningOptions {
  long long frame = 4096;
  long long hop = 0;  // 0: equal to frame
  double fmin = 60.0;
  double fmax = 1500.0;
  double smoothing_cents = 10.0;
  double max_seconds = 60.0;
  double min_peak_ratio = 0.05;
};

struct ChromaOptions {
  long long frame = 4096;
  long long hop = 0;  // 0: equal to frame
  double fmin = 65.0;
  double fmax = 5000.0;
  int bins_per_octave = 24;
  double block_seconds = 30.0;
  int median_size = 9;
  double bass_fmin = 60.0;
  double bass_fmax = 260.0;
  double tuning_cents = 0.0;
  std::optional<double> max_seconds;
};

Tuning estimate_tuning(std::span<const float> samples, double sample_rate, const TuningOptions& opt = {});
ChromaSummary chroma_summary(std::span<const float> samples, double sample_rate,
                             const ChromaOptions& opt = {});
std::vector<KeyScore> score_keys(std::span<const double> chroma);
std::string key_label(int tonic_pc, const std::string& mode);
std::string to_numbra_key(int tonic_pc, const std::string& mode);

// (chosen mode or absent, evidence without "pair").
std::pair<std::optional<std::string>, Json> resolve_relative(const KeyScore& major, const KeyScore& minor,
                                                             const ChromaSummary& summary,
                                                             double vote_eps = VOTE_EPS);
std::pair<std::optional<std::string>, Json> resolve_parallel(std::span<const double> chroma,
                                                             std::span<const double> tail_chroma,
                                                             int tonic_pc, double vote_eps = VOTE_EPS);

KeyResult detect_key(std::span<const float> samples, double sample_rate,
                     std::optional<Tuning> tuning = std::nullopt,
                     std::optional<double> max_seconds = std::nullopt);

// Tuning and key in one call (the analysis service runs the two stages itself).
std::pair<Tuning, KeyResult> analyze(std::span<const float> samples, double sample_rate,
                                     std::optional<double> max_seconds = std::nullopt);

}  // namespace numbra::audio::keydetect
