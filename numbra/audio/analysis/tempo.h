#pragma once
// Tempo, beat phase and metre of a recording: onset envelopes from one short-time spectrum,
// autocorrelation with comb scoring and a tempo prior, phase on a half-frame grid and a
// 4/4-or-3/4 verdict from the accent pattern of the beats.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "numbra/audio/analysis/dsp.h"
#include "numbra/support/json.h"

namespace numbra::audio::tempo {

using json::Json;

inline constexpr long long ONSET_FRAME = 2048;
inline constexpr long long ONSET_HOP = 256;
inline constexpr double ONSET_FMAX = 5000.0;
inline constexpr double ACCENT_FMAX = 250.0;
inline constexpr double ONSET_MEAN_SECONDS = 2.0;
inline constexpr double BPM_MIN = 40.0;
inline constexpr double BPM_MAX = 240.0;
inline constexpr double PRIOR_CENTER = 115.0;
inline constexpr double PRIOR_SIGMA_OCT = 0.9;
inline constexpr double TEMPO_MARGIN_HIGH = 0.1;
inline constexpr double TEMPO_MARGIN_MEDIUM = 0.04;
inline constexpr double FAMILY_TOLERANCE = 0.03;
inline constexpr double PHASE_WINDOW_SECONDS = 20.0;
inline constexpr double TS_MIN_PERIODICITY = 0.15;
inline constexpr double TS_MARGIN = 0.08;
inline constexpr double TS_MIN_CONTRAST = 0.05;
inline constexpr long long TS_MIN_BEATS = 8;
// A kick or a bass line repeats its bar accent at least this clearly (periodicity at the bar);
// a bass band leaning to four less clearly than this is not held against a whole band that
// hears a bar of three beyond doubt.
inline constexpr double TS_CLEAR_BASS_PERIODICITY = 0.4;
inline constexpr double ONSET_MIN_LOUDNESS_CV = 0.05;

struct Loudness {
  double cv = 0.0;
  double level_range = 0.0;
  long long frames = 0;
  Json to_json() const;
};

struct Envelopes {
  std::vector<double> full;
  std::vector<double> accent;
  double fps = 0.0;
};

struct AccentRate {
  std::optional<double> bpm;  // absent when no rate was found; `reason` says why
  double interval_seconds = 0.0;
  long long intervals = 0;
  long long peaks = 0;
  double concentration = 0.0;
  double spread = 0.0;
  std::string reason;
  Json to_json() const;
};

struct TempoCandidate {
  double bpm = 0.0;  // 2 decimals
  std::string relation;  // "half", "same", "double" or "accent"
  double score = 0.0;    // 4 decimals
  Json to_json() const;
};

struct TempoEstimate {
  double bpm = 0.0;
  std::string confidence;
  double margin = 0.0;
  double score = 0.0;
  double prior = 0.0;
  double period_seconds = 0.0;
  std::optional<double> accent_bpm;
  std::optional<double> accent_concentration;
  std::vector<TempoCandidate> candidates;
  std::vector<double> peaks;
  Json to_json() const;
};

struct BeatPhase {
  double phase_frames = 0.0;
  double score = 0.0;
  long long beats = 0;
  Json to_json() const;
};

struct Metre {
  std::string time_sig = "4/4";
  std::string confidence = "low";
  long long beats = 0;
  long long downbeat_index = 0;
  std::optional<std::string> reason;
  // Present only when there were enough beats for a verdict.
  std::optional<double> periodicity_3, periodicity_4, periodicity_2, downbeat_contrast;
  Json to_json() const;
  // "periodicity_2", "periodicity_3", "periodicity_4", "downbeat_contrast", those present.
  Json evidence() const;
};

struct TempoAnalysis {
  double bpm = 0.0;
  int bpm_int = 0;
  std::vector<TempoCandidate> bpm_candidates;
  std::string confidence;
  double margin = 0.0;
  double period_seconds = 0.0;
  std::optional<double> accent_bpm;
  std::optional<double> accent_concentration;
  double loudness_cv = 0.0;
  double phase_seconds = 0.0;
  double downbeat_seconds = 0.0;
  long long beats = 0;
  std::string time_sig;
  std::string time_sig_confidence;
  Json time_sig_evidence = Json::object();
  double seconds = 0.0;
  double fps = 0.0;
  Json to_json() const;
};

struct EnvelopeOptions {
  long long frame = ONSET_FRAME;
  long long hop = ONSET_HOP;
  // Spectra a second at a time stay in the processor's cache from the transform to the
  // flux, and need no fresh memory; the envelope is the same for any block length.
  double block_seconds = 1.0;
  double mean_seconds = ONSET_MEAN_SECONDS;
};

struct AccentOptions {
  double percentile = 99.0;
  double min_interval = 0.2;
  double max_interval = 2.5;
  double first_seconds = 120.0;
  long long min_peaks = 12;
};

struct TempoOptions {
  double bpm_min = BPM_MIN;
  double bpm_max = BPM_MAX;
  double prior_center = PRIOR_CENTER;
  double prior_sigma_oct = PRIOR_SIGMA_OCT;
  double grid_step = 0.25;
  const AccentRate* accent = nullptr;
};

struct AnalyzeOptions {
  std::optional<double> max_seconds;
  long long frame = ONSET_FRAME;
  long long hop = ONSET_HOP;
  double bpm_min = BPM_MIN;
  double bpm_max = BPM_MAX;
};

double frame_rate(double sample_rate, long long hop = ONSET_HOP);
double onset_offset_frames(long long frame = ONSET_FRAME, long long hop = ONSET_HOP);
Loudness loudness_variability(std::span<const float> samples, long long window = ONSET_FRAME);
Envelopes onset_envelopes(std::span<const float> samples, double sample_rate, const EnvelopeOptions& opt = {});
std::vector<double> onset_envelope(std::span<const float> samples, double sample_rate,
                                   const EnvelopeOptions& opt = {}, double fmax = ONSET_FMAX);
// Frees an envelope from its local mean, rectifies it and scales its maximum to 1.
std::vector<double> clean_envelope(std::span<const double> raw, double fps, double mean_seconds);
AccentRate accent_rate(std::span<const double> envelope, double fps, const AccentOptions& opt = {});
double comb_score(std::span<const double> autocorr, double lag, std::span<const double> weights = dsp::HARMONIC_WEIGHTS);
double tempo_prior(double bpm, double center = PRIOR_CENTER, double sigma_oct = PRIOR_SIGMA_OCT);
TempoEstimate estimate_tempo(std::span<const double> envelope, double fps, const TempoOptions& opt = {});

BeatPhase beat_phase(std::span<const double> envelope, double period,
                     std::optional<double> window_seconds = std::nullopt,
                     std::optional<double> fps = std::nullopt);
std::vector<double> beat_strengths(std::span<const double> envelope, double period, double phase);
double accent_periodicity(std::span<const double> strengths, long long lag);
double group_contrast(std::span<const double> strengths, long long group, long long offset);
Metre detect_time_signature(std::span<const double> envelope, double period,
                            std::optional<double> phase = std::nullopt,
                            std::optional<std::span<const double>> strength_envelope = std::nullopt);
int to_int_bpm(double bpm);
TempoAnalysis analyze(std::span<const float> samples, double sample_rate, const AnalyzeOptions& opt = {});

}  // namespace numbra::audio::tempo
