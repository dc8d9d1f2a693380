/*
 * Estimates tempo, beat phase and metre from mono samples. analyze trims the input and builds two
 * half-wave-rectified spectral-flux envelopes from one blockwise spectrum: a full band up to
 * ONSET_FMAX and an accent band up to ACCENT_FMAX. It rejects input whose short-time loudness
 * barely varies and measures the median interval between strong accent-band onsets. estimate_tempo
 * scores a BPM grid by a harmonic comb over the full envelope's autocorrelation, times a
 * log-normal prior. The chosen period then drives beat_phase, beat_strengths and
 * detect_time_signature, which compare lag-3 and lag-4 accent periodicity in both bands. Each
 * result struct serialises itself with to_json.
 */
#include "numbra/audio/analysis/tempo.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "numbra/config/limits.h"
#include "numbra/audio/analysis/dsp.h"
#include "numbra/support/errors.h"
#include "numbra/support/format.h"
#include "numbra/support/json.h"

namespace numbra::audio::tempo {

namespace {

using dsp::EPS;
using fmtx::round_to;

// Returns negative infinity for an empty span, which every caller's "<= EPS" test treats as no
// signal.
double max_of(std::span<const double> v) {
  double m = -std::numeric_limits<double>::infinity();
  for (double x : v) m = std::max(m, x);
  return m;
}

// np.interp over integer frames 0 .. n-1 (t is known to lie inside).
double interp(std::span<const double> v, double t) {
  // Frames at or past the last pair return the last value; t must be non-negative and v non-empty.
  const auto i = static_cast<std::size_t>(std::floor(t));
  if (i + 1 >= v.size()) return v[v.size() - 1];
  const double frac = t - static_cast<double>(i);
  return v[i] + (v[i + 1] - v[i]) * frac;
}

// Mean envelope value at the beats p, p + period, ... inside 0 .. n-1; -inf below 2 beats.
double phase_score(std::span<const double> env, double period, double p) {
  // Example: for 10 frames, period 4 and p 1, the beats fall at 1, 5 and 9, and the score is their
  // mean. A negative p skips the beats before frame 0. period must be positive, or the loop never
  // ends.
  const double last = static_cast<double>(env.size() - 1);
  double sum = 0.0;
  long long count = 0;
  for (long long k = 0;; ++k) {
    const double t = p + static_cast<double>(k) * period;
    if (t > last) break;
    if (t < 0) continue;
    sum += interp(env, t);
    ++count;
  }
  if (count < 2) return -std::numeric_limits<double>::infinity();
  return sum / static_cast<double>(count);
}

// The test is inclusive, so a ratio exactly at the tolerance still counts as near.
bool near(double ratio, double target, double tol) { return std::abs(ratio - target) <= tol; }

}  // namespace

Json Loudness::to_json() const {
  Json j;
  j["cv"] = cv;
  j["level_range"] = level_range;
  j["frames"] = frames;
  return j;
}

// The two shapes are exclusive: with a bpm the interval statistics are written; without one, only
// the interval count and the reason for failing are written.
Json AccentRate::to_json() const {
  Json j;
  if (bpm) {
    j["bpm"] = *bpm;
    j["interval_seconds"] = interval_seconds;
    j["intervals"] = intervals;
    j["peaks"] = peaks;
    j["concentration"] = concentration;
    j["spread"] = spread;
  } else {
    j["bpm"] = nullptr;
    j["intervals"] = intervals;
    j["reason"] = reason;
  }
  return j;
}

Json TempoCandidate::to_json() const {
  Json j;
  j["bpm"] = bpm;
  j["relation"] = relation;
  j["score"] = score;
  return j;
}

Json TempoEstimate::to_json() const {
  Json j;
  j["bpm"] = bpm;
  j["confidence"] = confidence;
  j["margin"] = margin;
  j["score"] = score;
  j["prior"] = prior;
  j["period_seconds"] = period_seconds;
  j["accent_bpm"] = numbra::json::or_null(accent_bpm);
  j["accent_concentration"] = numbra::json::or_null(accent_concentration);
  j["candidates"] = Json::array();
  for (const auto& c : candidates) j["candidates"].push_back(c.to_json());
  j["peaks"] = peaks;
  return j;
}

Json BeatPhase::to_json() const {
  Json j;
  j["phase_frames"] = phase_frames;
  j["score"] = score;
  j["beats"] = beats;
  return j;
}

Json Metre::to_json() const {
  Json j;
  j["time_sig"] = time_sig;
  j["confidence"] = confidence;
  j["beats"] = beats;
  j["downbeat_index"] = downbeat_index;
  // When a reason is set, the periodicity fields are left out even if present.
  if (reason) {
    j["reason"] = *reason;
    return j;
  }
  if (periodicity_3) j["periodicity_3"] = *periodicity_3;
  if (periodicity_4) j["periodicity_4"] = *periodicity_4;
  if (periodicity_2) j["periodicity_2"] = *periodicity_2;
  if (downbeat_contrast) j["downbeat_contrast"] = *downbeat_contrast;
  return j;
}

// Yields an empty object when no verdict was reached, for example with too few beats.
Json Metre::evidence() const {
  Json j = Json::object();
  if (periodicity_2) j["periodicity_2"] = *periodicity_2;
  if (periodicity_3) j["periodicity_3"] = *periodicity_3;
  if (periodicity_4) j["periodicity_4"] = *periodicity_4;
  if (downbeat_contrast) j["downbeat_contrast"] = *downbeat_contrast;
  return j;
}

Json TempoAnalysis::to_json() const {
  Json j;
  j["bpm"] = bpm;
  j["bpm_int"] = bpm_int;
  j["bpm_candidates"] = Json::array();
  for (const auto& c : bpm_candidates) j["bpm_candidates"].push_back(c.to_json());
  j["confidence"] = confidence;
  j["margin"] = margin;
  j["period_seconds"] = period_seconds;
  j["accent_bpm"] = numbra::json::or_null(accent_bpm);
  j["accent_concentration"] = numbra::json::or_null(accent_concentration);
  j["loudness_cv"] = loudness_cv;
  j["phase_seconds"] = phase_seconds;
  j["downbeat_seconds"] = downbeat_seconds;
  j["beats"] = beats;
  j["time_sig"] = time_sig;
  j["time_sig_confidence"] = time_sig_confidence;
  j["time_sig_evidence"] = time_sig_evidence;
  j["seconds"] = seconds;
  j["fps"] = fps;
  return j;
}

// Example: 44100 Hz with a hop of 441 gives 100 frames per second.
double frame_rate(double sample_rate, long long hop) { return sample_rate / static_cast<double>(hop); }

double onset_offset_frames(long long frame, long long hop) {
  // Example: a frame of 2048 and a hop of 512 give 3.5 frames. analyze adds this to the phase
  // before converting to seconds.
  return static_cast<double>(frame) / static_cast<double>(hop) - 0.5;
}

Loudness loudness_variability(std::span<const float> samples, long long window) {
  const auto rms = dsp::short_time_rms(samples, window);
  Loudness out;
  out.frames = static_cast<long long>(rms.size());
  // With fewer than two frames, or a near-silent mean, the default Loudness is returned without cv
  // or range being computed.
  if (rms.size() < 2) return out;
  double mean = 0.0;
  for (double v : rms) mean += v;
  mean /= static_cast<double>(rms.size());
  if (mean <= EPS) return out;
  const double p5 = dsp::percentile(rms, 5.0);
  const double p50 = dsp::percentile(rms, 50.0);
  const double p95 = dsp::percentile(rms, 95.0);
  double var = 0.0;
  for (double v : rms) var += (v - mean) * (v - mean);
  var /= static_cast<double>(rms.size());
  // cv uses the population standard deviation over the mean. level_range is (p95 − p5) / p50, set
  // to 0 when the median frame is near silent.
  out.level_range = round_to(p50 <= EPS ? 0.0 : (p95 - p5) / p50, 6);
  out.cv = round_to(std::sqrt(var) / mean, 6);
  return out;
}

std::vector<double> clean_envelope(std::span<const double> raw, double fps, double mean_seconds) {
  if (raw.empty()) return {};
  // The moving-average width is forced odd by setting the low bit, then raised to at least 3.
  // Example: 0.5 s at 100 fps gives 51. If the envelope has only 40 frames, the width shrinks to
  // (40 / 2) | 1 = 21.
  long long size = fmtx::round_half_even_int(mean_seconds * fps) | 1LL;
  size = std::max(size, 3LL);
  const auto n = static_cast<long long>(raw.size());
  if (size >= n) size = std::max(3LL, (n / 2) | 1LL);
  const auto mean = dsp::moving_average(raw, size);
  std::vector<double> out(raw.size());
  double peak = 0.0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The local mean is subtracted and negatives are clipped, so only rises above the surrounding
    // level remain.
    out[i] = std::max(raw[i] - mean[i], 0.0);
    peak = std::max(peak, out[i]);
  }
  // A flat envelope is returned unscaled, near zero, instead of being divided by a tiny peak.
  if (peak <= EPS) return out;
  for (auto& v : out) v /= peak;
  return out;
}

Envelopes onset_envelopes(std::span<const float> samples, double sample_rate, const EnvelopeOptions& opt) {
  Envelopes env;
  env.fps = frame_rate(sample_rate, opt.hop);
  const std::size_t bins = static_cast<std::size_t>(opt.frame / 2 + 1);
  // Counts spectral bins up to and including fmax; because bin frequencies rise with j, this is
  // the last qualifying bin plus one. Example: 44100 Hz, a frame of 2048 and fmax 200 Hz keep bins
  // 0 to 9 (9 × 21.5 Hz = 193.8 Hz), so 10 columns.
  auto band_columns = [&](double fmax) {
    std::size_t count = 0;
    for (std::size_t j = 0; j < bins; ++j)
      if (static_cast<double>(j) * sample_rate / static_cast<double>(opt.frame) <= fmax) count = j + 1;
    return count;
  };
  const std::size_t full_cols = band_columns(ONSET_FMAX);
  const std::size_t accent_cols = band_columns(ACCENT_FMAX);
  // If either band has no bin, both envelopes stay empty and only fps is set.
  if (full_cols == 0 || accent_cols == 0) return env;

  // One spectral pass keeps enough columns for the wider band; each band then reads a
  // leading-column view of the same block.
  dsp::SpectralBlocks blocks(samples, opt.frame, opt.hop, sample_rate, opt.block_seconds, std::nullopt,
                             std::max(full_cols, accent_cols));
  std::vector<double> raw_full, raw_accent, prev_full, prev_accent;
  bool first = true;
  raw_full.reserve(static_cast<std::size_t>(std::max(0LL, blocks.total_frames())));
  raw_accent.reserve(raw_full.capacity());
  while (blocks.next()) {
    const auto& block = blocks.block();
    // The first block has no previous row. After that, the second value returned by spectral_flux
    // is carried over, so the flux at a block boundary is measured against the previous block.
    auto [ff, lf] = dsp::spectral_flux(dsp::view(block, 0, full_cols), first ? nullptr : &prev_full);
    auto [fa, la] = dsp::spectral_flux(dsp::view(block, 0, accent_cols), first ? nullptr : &prev_accent);
    raw_full.insert(raw_full.end(), ff.begin(), ff.end());
    raw_accent.insert(raw_accent.end(), fa.begin(), fa.end());
    prev_full = std::move(lf);
    prev_accent = std::move(la);
    first = false;
  }
  env.full = clean_envelope(raw_full, env.fps, opt.mean_seconds);
  env.accent = clean_envelope(raw_accent, env.fps, opt.mean_seconds);
  return env;
}

// A single-band form of onset_envelopes, with the same bin count, block walk and cleaning.
std::vector<double> onset_envelope(std::span<const float> samples, double sample_rate,
                                   const EnvelopeOptions& opt, double fmax) {
  const double fps = frame_rate(sample_rate, opt.hop);
  const std::size_t bins = static_cast<std::size_t>(opt.frame / 2 + 1);
  std::size_t cols = 0;
  for (std::size_t j = 0; j < bins; ++j)
    if (static_cast<double>(j) * sample_rate / static_cast<double>(opt.frame) <= fmax) cols = j + 1;
  if (cols == 0) return {};
  dsp::SpectralBlocks blocks(samples, opt.frame, opt.hop, sample_rate, opt.block_seconds, std::nullopt, cols);
  std::vector<double> raw, prev;
  bool first = true;
  while (blocks.next()) {
    auto [f, l] = dsp::spectral_flux(blocks.block(), first ? nullptr : &prev);
    raw.insert(raw.end(), f.begin(), f.end());
    prev = std::move(l);
    first = false;
  }
  return clean_envelope(raw, fps, opt.mean_seconds);
}

// Finds strong local maxima above a percentile of the opening first_seconds, keeps the gaps
// between consecutive strong peaks that fall in [min_interval, max_interval], and converts the
// median gap to BPM. Example: a median of 0.5 s gives 120 BPM.
AccentRate accent_rate(std::span<const double> envelope, double fps, const AccentOptions& opt) {
  AccentRate out;
  if (envelope.size() < 8) {
    out.reason = "包络太短";
    return out;
  }
  const auto limit = std::min(envelope.size(),
                              static_cast<std::size_t>(std::max(0.0, std::trunc(opt.first_seconds * fps))));
  const auto env = envelope.first(limit);
  if (env.empty() || max_of(env) <= EPS) {
    out.reason = "全曲没有强起点";
    return out;
  }
  double threshold = dsp::percentile(env, opt.percentile);
  // A near-zero percentile, as in a sparse envelope, falls back to a fixed threshold of 0.05 on
  // the normalised envelope.
  if (threshold <= EPS) threshold = 0.05;
  std::vector<std::size_t> strong;
  for (std::size_t i : dsp::local_maxima(env))
    if (env[i] >= threshold) strong.push_back(i);
  if (static_cast<long long>(strong.size()) < opt.min_peaks) {
    out.reason = fmt::format("强起点太少（{} 个）", strong.size());
    return out;
  }
  std::vector<double> intervals;
  for (std::size_t i = 1; i < strong.size(); ++i) {
    // Only consecutive strong peaks are paired. A gap outside the range is dropped, not merged
    // with its neighbour.
    const double d = static_cast<double>(strong[i]) / fps - static_cast<double>(strong[i - 1]) / fps;
    if (d >= opt.min_interval && d <= opt.max_interval) intervals.push_back(d);
  }
  // min_peaks / 2 is integer division, so 5 peaks require 2 valid intervals.
  if (static_cast<long long>(intervals.size()) < opt.min_peaks / 2) {
    out.reason = "有效间隔太少";
    out.intervals = static_cast<long long>(intervals.size());
    return out;
  }
  const double med = dsp::median(intervals);
  // The negated test also catches a NaN median.
  if (!(med > 0)) {
    out.reason = "有效间隔太少";
    out.intervals = static_cast<long long>(intervals.size());
    return out;
  }
  long long close = 0;
  for (double d : intervals)
    if (std::abs(d - med) <= 0.08 * med) ++close;
  out.bpm = round_to(60.0 / med, 3);
  out.interval_seconds = round_to(med, 4);
  out.intervals = static_cast<long long>(intervals.size());
  out.peaks = static_cast<long long>(strong.size());
  // concentration is the share of intervals within 8 % of the median; spread is their
  // interquartile range in seconds.
  out.concentration = round_to(static_cast<double>(close) / static_cast<double>(intervals.size()), 3);
  out.spread = round_to(dsp::percentile(intervals, 75.0) - dsp::percentile(intervals, 25.0), 4);
  return out;
}

double comb_score(std::span<const double> ac, double lag, std::span<const double> weights) {
  double total = 0.0, wsum = 0.0;
  const double last = static_cast<double>(ac.size()) - 1.0;
  for (std::size_t h = 1; h <= weights.size(); ++h) {
    const double w = weights[h - 1];
    wsum += w;
    const double pos = static_cast<double>(h) * lag;
    // Positions at or past the last lag still add their weight to wsum. Example: lag 50, three
    // weights and 120 lags use positions 50 and 100 but divide by all three weights, so long lags
    // score lower.
    if (pos < 0 || pos >= last) continue;
    total += w * interp(ac, pos);
  }
  return wsum > 0 ? total / wsum : 0.0;
}

double tempo_prior(double bpm, double center, double sigma_oct) {
  // A Gaussian in octaves: bpm at center gives 1, and one sigma_oct octave away either side gives
  // exp(-0.5) ≈ 0.607.
  const double x = std::log2(bpm / center) / sigma_oct;
  return std::exp(-0.5 * x * x);
}

TempoEstimate estimate_tempo(std::span<const double> envelope, double fps, const TempoOptions& opt) {
  if (envelope.size() < 16) throw ValueError(fmt::format("起点包络太短（{} 帧），无法估 BPM", envelope.size()));
  if (!(fps > 0)) throw ValueError("帧率必须为正，收到 " + fmtx::float_repr(fps));
  if (!(opt.bpm_max > opt.bpm_min)) throw ValueError("bpm_max 必须大于 bpm_min");
  const auto ac = dsp::autocorrelation(envelope);
  // The period in frames is 60 × fps / bpm, so this is three periods at the slowest tempo, the
  // farthest lag the comb must read there.
  const double max_lag = 180.0 * fps / opt.bpm_min;
  if (static_cast<double>(ac.size()) < max_lag + 2.0)
    throw ValueError(fmt::format("音频太短：需要至少 {:.1f} s 才能覆盖 {:.0f} BPM 的三倍周期，当前只有 {:.1f} s",
                                 max_lag / fps, opt.bpm_min, static_cast<double>(envelope.size()) / fps));

  std::vector<double> grid, scores;
  for (long long i = 0;; ++i) {
    const double b = opt.bpm_min + static_cast<double>(i) * opt.grid_step;
    // The half-step slack keeps bpm_max on the grid despite rounding drift. Example: 60 to 200 in
    // steps of 0.5 gives 281 points.
    if (!(b < opt.bpm_max + opt.grid_step / 2.0)) break;
    grid.push_back(b);
    scores.push_back(comb_score(ac, 60.0 * fps / b) * tempo_prior(b, opt.prior_center, opt.prior_sigma_oct));
  }
  auto peaks = dsp::local_maxima(scores);
  // A monotonic score curve has no interior peak, so the global maximum stands in.
  if (peaks.empty())
    peaks.push_back(static_cast<std::size_t>(std::max_element(scores.begin(), scores.end()) - scores.begin()));
  // The stable sort keeps grid order among equal scores, so ties go to the slower tempo.
  std::stable_sort(peaks.begin(), peaks.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<double> refined;
  refined.reserve(peaks.size());
  for (std::size_t idx : peaks)
    refined.push_back(grid[idx] + dsp::parabolic_peak(scores, static_cast<long long>(idx)).first * opt.grid_step);

  const double main = refined[0];
  auto comb_at = [&](double bpm) { return comb_score(ac, 60.0 * fps / bpm); };
  // main is chosen by the prior-weighted score, but main_score and rival use the bare comb score,
  // so the margin ignores the prior.
  const double main_score = comb_at(main);
  double rival = 0.0;
  for (std::size_t i = 1; i < refined.size(); ++i) {
    const double ratio = refined[i] / main;
    // Peaks at half, equal or double the main tempo are its own family and are not counted as
    // rivals.
    if (near(ratio, 0.5, FAMILY_TOLERANCE) || near(ratio, 1.0, FAMILY_TOLERANCE) ||
        near(ratio, 2.0, FAMILY_TOLERANCE))
      continue;
    rival = std::max(rival, comb_at(refined[i]));
  }
  const double margin = main_score - rival;

  auto snap = [&](double target) {
    std::optional<double> best;
    double best_d = 0.0;
    for (double p : refined) {
      const double d = std::abs(p - target);
      // Only refined peaks within FAMILY_TOLERANCE × target count. With none, the exact multiple
      // itself is used.
      if (d > FAMILY_TOLERANCE * target) continue;
      if (!best || d < best_d) {
        best = p;
        best_d = d;
      }
    }
    return best.value_or(target);
  };

  TempoEstimate est;
  const struct {
    double factor;
    const char* relation;
  } families[] = {{0.5, "half"}, {1.0, "same"}, {2.0, "double"}};
  for (const auto& f : families) {
    const double target = main * f.factor;
    // Example: main 150 in the range 60–200 yields the half candidate (75, snapped) and the same
    // candidate, while double (300) is skipped. A 0.5 BPM slack admits multiples just outside the
    // range.
    if (target < opt.bpm_min - 0.5 || target > opt.bpm_max + 0.5) continue;
    const double value =
        f.factor == 1.0 ? main : std::clamp(snap(target), opt.bpm_min, opt.bpm_max);
    est.candidates.push_back({round_to(value, 2), f.relation, round_to(comb_at(value), 4)});
  }
  if (opt.accent && opt.accent->bpm && *opt.accent->bpm != 0.0) {
    const double a = *opt.accent->bpm;
    // The accent tempo becomes a candidate only inside the range and more than 1.5 % away from
    // every family candidate. Example: at 100 BPM, anything within 1.5 BPM counts as a duplicate.
    if (a >= opt.bpm_min && a <= opt.bpm_max) {
      bool distinct = true;
      for (const auto& c : est.candidates)
        if (std::abs(a - c.bpm) <= 0.015 * a) distinct = false;
      if (distinct) est.candidates.push_back({round_to(a, 2), "accent", round_to(comb_at(a), 4)});
    }
  }
  std::stable_sort(est.candidates.begin(), est.candidates.end(),
                   [](const TempoCandidate& x, const TempoCandidate& y) { return x.score > y.score; });

  est.bpm = round_to(main, 2);
  // The high threshold is exclusive and the medium one inclusive.
  est.confidence = margin > TEMPO_MARGIN_HIGH ? "high" : (margin >= TEMPO_MARGIN_MEDIUM ? "medium" : "low");
  est.margin = round_to(margin, 4);
  est.score = round_to(main_score, 4);
  est.prior = round_to(tempo_prior(main, opt.prior_center, opt.prior_sigma_oct), 4);
  est.period_seconds = round_to(60.0 / main, 4);
  // The accent figures are reported whenever the accent result has a bpm, even one outside the
  // range that was never added as a candidate.
  if (opt.accent && opt.accent->bpm) {
    est.accent_bpm = round_to(*opt.accent->bpm, 3);
    est.accent_concentration = opt.accent->concentration;
  }
  for (std::size_t i = 0; i < refined.size() && i < 6; ++i) est.peaks.push_back(round_to(refined[i], 2));
  return est;
}

BeatPhase beat_phase(std::span<const double> envelope, double period, std::optional<double> window_seconds,
                     std::optional<double> fps) {
  if (envelope.empty()) throw ValueError("空包络");
  if (period < 2.0) throw ValueError(fmt::format("周期太短（{:.2f} 帧），检查 BPM 与帧率", period));
  std::span<const double> env = envelope;
  if (window_seconds && fps) {
    const auto limit = std::min(env.size(), static_cast<std::size_t>(std::max(0.0, std::trunc(*window_seconds * *fps))));
    // The search window applies only when it still holds at least four periods; otherwise the
    // whole envelope is searched. beats counts whole periods in the envelope actually searched.
    if (static_cast<double>(limit) >= 4.0 * period) env = env.first(limit);
  }
  const auto beats = static_cast<long long>(std::floor(static_cast<double>(env.size()) / period));
  if (beats < 2) throw ValueError("音频太短：一个周期内放不下 2 拍");

  double best_p = 0.0;
  double best = -std::numeric_limits<double>::infinity();
  // Phases are tried in half-frame steps over [0, period). The strict comparison keeps the
  // earliest of equal scores.
  for (long long i = 0;; ++i) {
    const double p = 0.5 * static_cast<double>(i);
    if (!(p < period)) break;
    const double s = phase_score(env, period, p);
    if (s > best) {
      best = s;
      best_p = p;
    }
  }
  double move = 0.0;
  const double left = phase_score(env, period, best_p - 0.5);
  const double right = phase_score(env, period, best_p + 0.5);
  // A parabola through the neighbours half a frame either side refines the phase; its offset is in
  // half-frame units, hence × 0.5. The step is skipped when a neighbour had fewer than two beats.
  if (std::isfinite(left) && std::isfinite(right)) {
    const double around[3] = {left, best, right};
    move = dsp::parabolic_peak(around, 1).first * 0.5;
  }
  BeatPhase out;
  // floor_mod folds a refinement that crossed 0 or the period back into [0, period).
  out.phase_frames = round_to(dsp::floor_mod(best_p + move, period), 3);
  out.score = round_to(best, 4);
  out.beats = beats;
  return out;
}

std::vector<double> beat_strengths(std::span<const double> envelope, double period, double phase) {
  if (envelope.empty()) return {};
  const double last = static_cast<double>(envelope.size() - 1);
  // Example: 30 frames, period 10 and phase 2.5 give 3 beats at 2.5, 12.5 and 22.5. Each rounds
  // half to even to frame 2, 12 or 22, and its strength is the envelope's maximum over that frame
  // and its two neighbours.
  const auto count = static_cast<long long>(std::floor((last - phase) / period)) + 1;
  if (count <= 0) return {};
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  const auto n = static_cast<long long>(envelope.size());
  for (long long k = 0; k < count; ++k) {
    const double t = phase + static_cast<double>(k) * period;
    if (t < 0 || t > last) continue;
    const long long idx = fmtx::round_half_even_int(t);
    double s = -std::numeric_limits<double>::infinity();
    for (long long i = std::max(0LL, idx - 1); i <= std::min(n - 1, idx + 1); ++i)
      s = std::max(s, envelope[static_cast<std::size_t>(i)]);
    out.push_back(s);
  }
  return out;
}

// Example: strengths 1, 0, 0, 1, 0, 0 at lag 3 give 1.0. The sum over the n − lag pairs is divided
// by the energy scaled to that pair count, so the result is the mean lagged product over the
// variance.
double accent_periodicity(std::span<const double> strengths, long long lag) {
  const auto n = static_cast<long long>(strengths.size());
  if (lag <= 0 || lag >= n) return 0.0;
  double mean = 0.0;
  for (double s : strengths) mean += s;
  mean /= static_cast<double>(n);
  double energy = 0.0;
  for (double s : strengths) energy += (s - mean) * (s - mean);
  // Identical beats (a synthetic click track) have no accent pattern at all.
  if (energy <= EPS) return 0.0;
  double sum = 0.0;
  for (long long i = 0; i + lag < n; ++i)
    sum += (strengths[static_cast<std::size_t>(i)] - mean) * (strengths[static_cast<std::size_t>(i + lag)] - mean);
  return sum / (energy * static_cast<double>(n - lag) / static_cast<double>(n));
}

// Example: strengths 1, 0, 0, 1, 0, 0 with group 3 and offset 0 give 1. Returns −1 when there are
// fewer than two whole groups or too few beats on either side; floor_mod lets offset exceed the
// index.
double group_contrast(std::span<const double> strengths, long long group, long long offset) {
  const auto n = static_cast<long long>(strengths.size());
  if (n < 2 * group) return -1.0;
  double on = 0.0, off = 0.0;
  long long n_on = 0, n_off = 0;
  for (long long i = 0; i < n; ++i) {
    const double s = strengths[static_cast<std::size_t>(i)];
    if (dsp::floor_mod(i - offset, group) == 0) {
      on += s;
      ++n_on;
    } else {
      off += s;
      ++n_off;
    }
  }
  if (n_on < 2 || n_off < 2) return -1.0;
  const double mean_on = on / static_cast<double>(n_on);
  const double mean_off = off / static_cast<double>(n_off);
  if (mean_on + mean_off <= EPS) return 0.0;
  return (mean_on - mean_off) / (mean_on + mean_off);
}

namespace {

// The verdict of one set of beat strengths, written into the metre map; true for 3/4.
bool metre_verdict(const std::vector<double>& strengths, Metre& m) {
  const double r3 = accent_periodicity(strengths, 3);
  const double r4 = accent_periodicity(strengths, 4);
  const double r2 = accent_periodicity(strengths, 2);
  auto best_grouping = [&](long long g) {
    double best_c = -std::numeric_limits<double>::infinity();
    long long best_o = 0;
    for (long long o = 0; o < g; ++o) {
      const double c = group_contrast(strengths, g, o);
      // On equal contrast, the larger offset wins.
      if (c > best_c || (c == best_c && o > best_o)) {
        best_c = c;
        best_o = o;
      }
    }
    return std::pair{best_c, best_o};
  };
  const auto [c3, o3] = best_grouping(3);
  const auto [c4, o4] = best_grouping(4);
  double contrast;
  if (c3 >= TS_MIN_CONTRAST && r3 >= TS_MIN_PERIODICITY && r3 - r4 >= TS_MARGIN) {
    m.time_sig = "3/4";
    m.downbeat_index = o3;
    m.confidence = (r3 - r4 >= 2 * TS_MARGIN && c3 >= 0.10) ? "high" : "medium";
    contrast = c3;
  } else {
    m.time_sig = "4/4";
    m.downbeat_index = o4;
    m.confidence = (c4 >= TS_MIN_CONTRAST && r4 >= TS_MIN_PERIODICITY) ? "medium" : "low";
    contrast = c4;
  }
  m.periodicity_3 = round_to(r3, 4);
  m.periodicity_4 = round_to(r4, 4);
  m.periodicity_2 = round_to(r2, 4);
  m.downbeat_contrast = round_to(contrast, 4);
  return m.time_sig == "3/4";
}

}  // namespace

Metre detect_time_signature(std::span<const double> envelope, double period, std::optional<double> phase,
                            std::optional<std::span<const double>> strength_envelope) {
  // Without a given phase, one is found over the whole envelope.
  if (!phase) phase = beat_phase(envelope, period).phase_frames;
  auto strengths = beat_strengths(strength_envelope ? *strength_envelope : envelope, period, *phase);
  Metre m;
  m.beats = static_cast<long long>(strengths.size());
  // Too few beats leave a reason and no evidence, so evidence() is empty.
  if (m.beats < TS_MIN_BEATS) {
    m.reason = fmt::format("拍点太少（{} 个）", m.beats);
    return m;
  }
  if (!strength_envelope) {
    metre_verdict(strengths, m);
    return m;
  }
  auto full = beat_strengths(envelope, period, *phase);
  // Beat lists of different lengths cannot be compared beat for beat, so the strength band decides
  // alone.
  if (full.size() != strengths.size()) {
    metre_verdict(strengths, m);
    return m;
  }
  // A bass band that repeats no accent at the bar (a melody alone, without bass or drums)
  // says nothing about the downbeat; the note starts and accents of the whole band do.
  const double r3 = accent_periodicity(strengths, 3);
  const double r4 = accent_periodicity(strengths, 4);
  // When neither lag repeats in the strength band, the full band decides alone and keeps its own
  // confidence.
  if (std::max(r3, r4) < TS_MIN_PERIODICITY) {
    metre_verdict(full, m);
    return m;
  }
  if (metre_verdict(strengths, m)) {
    // A bar of three in the bass band alone (a solo line whose low notes fall every third
    // beat, say) is no clear evidence when the bass band groups its beats by four as clearly
    // as by three, and the whole band's note starts and accents come back at the bar of four:
    // clearly more often every fourth beat than every third.
    double by_four = -1.0;
    for (long long o = 0; o < 4; ++o) by_four = std::max(by_four, group_contrast(strengths, 4, o));
    const double f3 = accent_periodicity(full, 3);
    const double f4 = accent_periodicity(full, 4);
    // by_four is rounded like the stored contrast so both are compared at four decimals. The 3/4
    // verdict stands unless all three conditions for the bar of four hold.
    if (round_to(by_four, 4) < *m.downbeat_contrast || f4 - f3 < TS_MARGIN || f4 < TS_MIN_PERIODICITY) return m;
    // Copying m keeps beats; metre_verdict then overwrites the verdict fields.
    Metre whole = m;
    metre_verdict(full, whole);
    whole.confidence = "low";
    return whole;
  }
  // The bass band leans to a bar of three without a clear verdict (a low line that plays
  // through the bar): the whole band, when it hears the bar of three, decides. Where the bass
  // band leans to four instead (a solo line with little below it, whose few low sounds fall
  // where they will, and no kick or bass line), only a whole band that hears the bar of three
  // beyond doubt does.
  Metre whole = m;
  const bool bass_leans_to_three = r3 > r4;
  // The full band's 3/4 verdict is taken only under the stated conditions and is always marked
  // low; otherwise the strength band's 4/4 verdict stands.
  if (metre_verdict(full, whole) &&
      (bass_leans_to_three || (whole.confidence == "high" && r4 < TS_CLEAR_BASS_PERIODICITY))) {
    whole.confidence = "low";
    return whole;
  }
  return m;
}

int to_int_bpm(double bpm) {
  // Rounds half to even, so 120.5 gives 120 and 121.5 gives 122, then clamps to the score range.
  const long long v = fmtx::round_half_even_int(bpm);
  return static_cast<int>(std::clamp<long long>(v, SCORE_BPM_MIN, SCORE_BPM_MAX));
}

TempoAnalysis analyze(std::span<const float> samples, double sample_rate, const AnalyzeOptions& opt) {
  if (samples.empty()) throw ValueError("空音频，无法估计 BPM");
  if (opt.max_seconds) {
    // Truncating toward zero keeps the cut at or below the cap.
    const double limit = std::max(0.0, std::trunc(*opt.max_seconds * sample_rate));
    samples = samples.first(std::min(samples.size(), static_cast<std::size_t>(limit)));
  }
  const double seconds = static_cast<double>(samples.size()) / sample_rate;
  // Three beats at the slowest tempo, in line with estimate_tempo's requirement on autocorrelation
  // length.
  const double needed = 180.0 / opt.bpm_min;
  if (seconds < needed)
    throw ValueError(fmt::format("音频太短（{:.1f} s），至少需要 {:.1f} s 才能估 BPM", seconds, needed));

  EnvelopeOptions eopt;
  eopt.frame = opt.frame;
  eopt.hop = opt.hop;
  const auto env = onset_envelopes(samples, sample_rate, eopt);
  if (env.full.empty() || max_of(env.full) <= EPS)
    throw ValueError("音频里找不到任何起始点（几乎是静音或持续音），无法估计 BPM");
  // The loudness window is the analysis frame length.
  const auto loud = loudness_variability(samples, opt.frame);
  if (loud.cv < ONSET_MIN_LOUDNESS_CV)
    throw ValueError(fmt::format(
        "音频里没有可用的拍点（短时响度几乎不变，cv={:.3f}，像是持续音或长按和弦），无法估计 BPM", loud.cv));

  const auto accent = accent_rate(env.accent, env.fps);
  TempoOptions topt;
  topt.bpm_min = opt.bpm_min;
  topt.bpm_max = opt.bpm_max;
  // The pointer refers to the local accent result, which outlives the estimate_tempo call that
  // reads it.
  topt.accent = &accent;
  const auto est = estimate_tempo(env.full, env.fps, topt);

  // The period in frames comes from the rounded BPM, so phase and metre follow the reported tempo.
  const double period = 60.0 * env.fps / est.bpm;
  const auto phase = beat_phase(env.full, period, PHASE_WINDOW_SECONDS, env.fps);
  const auto metre = detect_time_signature(env.full, period, phase.phase_frames,
                                           std::span<const double>(env.accent));
  const double period_s = period / env.fps;
  const double unwrapped = (phase.phase_frames + onset_offset_frames(opt.frame, opt.hop)) / env.fps;
  const double first_beat = dsp::floor_mod(unwrapped, period_s);
  // The downbeat index counts beats from the phase; when the onset offset carried the first
  // beat past one period, the modulo moved it a beat back, and the index must follow it.
  const long long wrapped = fmtx::round_half_even_int((unwrapped - first_beat) / period_s);
  const long long bar_beats = metre.time_sig == "3/4" ? 3 : 4;
  // Example: period 0.5 s and an unwrapped phase of 0.6 s give first_beat 0.1 and wrapped 1. With
  // downbeat index 0 in 4/4, the downbeat lands at 0.1 + 1 × 0.5 = 0.6 s.
  const double downbeat =
      first_beat + static_cast<double>(dsp::floor_mod(metre.downbeat_index + wrapped, bar_beats)) * period_s;

  TempoAnalysis out;
  out.bpm = est.bpm;
  out.bpm_int = to_int_bpm(est.bpm);
  out.bpm_candidates = est.candidates;
  out.confidence = est.confidence;
  out.margin = est.margin;
  out.period_seconds = est.period_seconds;
  out.accent_bpm = est.accent_bpm;
  out.accent_concentration = est.accent_concentration;
  out.loudness_cv = loud.cv;
  out.phase_seconds = round_to(first_beat, 4);
  out.downbeat_seconds = round_to(downbeat, 4);
  // beats counts whole periods in the window that beat_phase searched, which can be shorter than
  // the audio.
  out.beats = phase.beats;
  out.time_sig = metre.time_sig;
  out.time_sig_confidence = metre.confidence;
  out.time_sig_evidence = metre.evidence();
  out.seconds = round_to(seconds, 3);
  out.fps = round_to(env.fps, 3);
  return out;
}

}  // namespace numbra::audio::tempo
