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
// A frame counts as clearly pitched when its strongest pitch class is this many times the
// frame's mean; the histogram of such frames needs this many of them, and a quarter of all.
inline constexpr double PEAK_PROMINENCE = 1.5;
inline constexpr long long PEAK_MIN_FRAMES = 16;
// The home a listener hears: a related key replaces the correlation's choice when its profile
// fit plus the weight of its home beats the choice's by HOME_MARGIN. The home is the share of
// the held notes that lie in the key's tonic triad, plus HOME_FINAL_WEIGHT when the final
// note is the tonic (half of it for the third or fifth), scaled by HOME_SCALE.
inline constexpr double HOME_MARGIN = 0.03;
inline constexpr double HOME_SCALE = 0.5;
inline constexpr double HOME_FINAL_WEIGHT = 0.3;
inline constexpr double HOME_FINAL_TRIAD = 0.5;
inline constexpr double HOME_MIN_FRAMES = 8.0;  // held frames needed for any home weight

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
  // How often each pitch class is that of the strongest pitch of a clearly pitched frame (unit
  // length, or all zero when too few frames are pitched): the line a single instrument plays,
  // free of the fifths and thirds its overtones add to the chroma. The strongest pitch is the
  // one whose harmonics, summed over the unfolded semitones, weigh most.
  std::array<double, 12> peak_chroma{};
  // Per chroma frame, the strongest pitch's class in a clearly pitched frame, else -1: the line
  // in time order, from which the held notes and the final note come.
  std::vector<int> line;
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

// Weight of a key's tonic triad in what the line holds longest and ends on (0 when the line
// is too short or unclear); the chosen key's home is compared with its related keys'.
double home_weight(const ChromaSummary& summary, int tonic_pc, const std::string& mode);

KeyResult detect_key(std::span<const float> samples, double sample_rate,
                     std::optional<Tuning> tuning = std::nullopt,
                     std::optional<double> max_seconds = std::nullopt);

// Tuning and key in one call (the analysis service runs the two stages itself).
std::pair<Tuning, KeyResult> analyze(std::span<const float> samples, double sample_rate,
                                     std::optional<double> max_seconds = std::nullopt);

}  // namespace numbra::audio::keydetect
