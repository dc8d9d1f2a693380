#pragma once
// One analysis of a recording: decode (or take decoded samples), tuning, key, tempo and
// metre, assembled into an AudioAnalysis with warnings, stage timings and a waveform
// thumbnail. Progress is reported on entering each stage; a cancel is honoured between
// stages. All signal processing lives in keydetect and tempo.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "numbra/audio/event.h"
#include "numbra/audio/types.h"

namespace numbra::audio {

struct AnalysisPhase {
  const char* word;
  double fraction;
};

// The stages in their fixed order with the cumulative progress reported on entering each.
inline constexpr AnalysisPhase PHASES[] = {
    {PHASE_DECODE, 0.05}, {PHASE_TUNING, 0.45}, {PHASE_KEY, 0.55}, {PHASE_TEMPO, 0.70}};
inline constexpr double SHORT_AUDIO_SECONDS = 20.0;
inline constexpr int WAVEFORM_BUCKETS = 240;

// What analyze_samples records about samples that were decoded (and cut) elsewhere.
struct SampleInfo {
  std::string path;
  std::optional<double> duration;         // default: sample count / rate
  std::optional<double> source_duration;  // default: sample count / rate
  bool truncated = false;
  std::optional<std::vector<std::pair<double, double>>> waveform;
  double start_seconds = 0.0;
  std::optional<double> end_seconds;
};

// Decodes the file (with the options' rate, cap and span) and analyses it. Raises
// AudioError (or a kind of it); AudioCancelled carries the last stage passed.
AudioAnalysis analyze_file(const std::string& path, const AnalysisOptions& options = {},
                           const ProgressFn& progress = {}, const Event* cancel = nullptr);

AudioAnalysis analyze_samples(std::span<const float> samples, int sample_rate,
                              const AnalysisOptions& options = {}, const ProgressFn& progress = {},
                              const Event* cancel = nullptr, const SampleInfo& info = {});

// Up to `buckets` (minimum, maximum) pairs scaled by the peak, 4 decimals.
std::vector<std::pair<double, double>> waveform_thumbnail(std::span<const float> samples,
                                                          int buckets = WAVEFORM_BUCKETS);

namespace detail {
// The main tempo, then each candidate more than 0.5 BPM from every value taken, at most five.
std::vector<double> bpm_candidate_list(double bpm, const std::vector<double>& candidates);
// The ÷2 / ×2 hint when the percussive onsets suggest half or double the tempo.
std::optional<std::string> accent_warning(std::optional<double> accent_bpm, double bpm);
}  // namespace detail

}  // namespace numbra::audio
