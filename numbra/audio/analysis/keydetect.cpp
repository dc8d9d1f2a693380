/*
 * Estimates the tuning offset and the key of a buffer of float samples. estimate_tuning builds a
 * magnitude-weighted histogram of how far spectral peaks sit from equal temperament.
 * chroma_summary, run with that offset, reduces the signal to median chroma profiles (whole
 * recording, bass band, last 15%), a histogram of each frame's strongest pitch, and that pitch per
 * frame in time order. detect_key correlates the chroma with the major and minor profiles over 24
 * keys, then may revise the choice in three steps, in this order: a vote between close relative or
 * parallel keys, an overtone check against the pitch histogram, and a home check weighing the
 * tonic triad in held and final notes. Each revision rewrites confidence and evidence, and the
 * returned candidates follow whichever ranking chose the key.
 */
#include "numbra/audio/analysis/keydetect.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "numbra/audio/analysis/dsp.h"
#include "numbra/support/errors.h"
#include "numbra/support/format.h"

namespace numbra::audio::keydetect {

namespace {

using dsp::EPS;
using fmtx::round_to;

// Folds any semitone count to a pitch class through dsp::floor_mod with modulus 12, including
// negative differences such as a minor tonic minus a major tonic; callers index 12-entry arrays
// with the result directly.
int pc(long long v) { return static_cast<int>(dsp::floor_mod(v, 12)); }

// Caps the sample count at the given duration, truncating toward zero: 60 s at 44100 Hz allows
// 2,646,000 samples, and a shorter input stays whole. A negative duration gives 0, and an absent
// one keeps all n.
std::size_t limit_samples(std::size_t n, std::optional<double> seconds, double sample_rate) {
  if (!seconds) return n;
  const double limit = std::trunc(*seconds * sample_rate);
  if (limit < 0) return 0;
  return std::min(n, static_cast<std::size_t>(limit));
}

// Signed difference scaled by the larger magnitude: a = 0.6 and b = 0.4 give 0.2 / 0.6 ≈ 0.333.
// When both are below EPS the gap is 0, so cast_vote abstains.
double relative_gap(double a, double b) {
  const double m = std::max(std::abs(a), std::abs(b));
  if (m < EPS) return 0.0;
  return (a - b) / m;
}

// Callers pass the major side as the first argument, so a positive gap votes major. A gap inside
// ±eps casts no vote: 0.03 against the default 0.05 abstains.
std::optional<std::string> cast_vote(double gap, double eps) {
  if (std::abs(gap) < eps) return std::nullopt;
  return gap > 0 ? std::string("major") : std::string("minor");
}

// Any entry other than "major" counts as minor. A tie, including no votes at all, returns absent.
// With the two voters the callers use, a single vote decides, and a 1–1 split is absent.
std::optional<std::string> majority(const Json& votes) {
  int major = 0, minor = 0;
  for (const auto& v : votes) (v.get<std::string>() == "major" ? major : minor) += 1;
  if (major > minor) return "major";
  if (minor > major) return "minor";
  return std::nullopt;
}

// The last columns of a filterbank that carry weight: the spectrum is only computed up to
// there.
std::size_t used_columns(const dsp::Matrix<double>& fb) {
  // Index one past the last column with any nonzero weight. For example, if the last weighted
  // column is 371, the result is 372. It is at least 1, so the trimmed matrix is never empty.
  std::size_t last = 0;
  for (std::size_t j = 0; j < fb.cols; ++j)
    for (std::size_t p = 0; p < fb.rows; ++p)
      if (fb(p, j) != 0.0) last = j + 1;
  return std::max<std::size_t>(last, 1);
}

// Copies the leading `cols` columns of every row; `cols` must not exceed fb.cols.
dsp::Matrix<double> first_columns(const dsp::Matrix<double>& fb, std::size_t cols) {
  dsp::Matrix<double> out(fb.rows, cols);
  for (std::size_t p = 0; p < fb.rows; ++p)
    for (std::size_t j = 0; j < cols; ++j) out(p, j) = fb(p, j);
  return out;
}

// Per pitch class, the median over frames [begin, end), then scaled to unit length. The median
// resists brief chords or noise that a mean would absorb. Callers pass a non-empty range.
std::array<double, 12> median_profile(const std::vector<std::array<double, 12>>& frames, std::size_t begin,
                                      std::size_t end) {
  std::array<double, 12> out{};
  std::vector<double> column(end - begin);
  for (std::size_t p = 0; p < 12; ++p) {
    for (std::size_t i = begin; i < end; ++i) column[i - begin] = frames[i][p];
    out[p] = dsp::median(column);
  }
  const auto norm = dsp::l2_normalize(out);
  std::copy(norm.begin(), norm.end(), out.begin());
  return out;
}

// The notes the line holds: a run of one pitch class over two frames or more weighs its
// frames beyond the first, so passing notes weigh nothing; the last such run is the final note.
struct HeldNotes {
  // Per pitch class, the frames of each held run beyond its first.
  std::array<double, 12> weight{};
  // Sum of `weight`, compared with HOME_MIN_FRAMES.
  double total = 0.0;
  // Pitch class of the last held run; -1 when no run reaches two frames.
  int final_pc = -1;
};

// Run-length scan in which `i` is a run's start and `j` is moved past its end. For the line [-1,
// 4, 4, 4, 7, 0, 0], the run of 4 adds 2, the single 7 is skipped, and the run of 0 adds 1, giving
// total 3 and final_pc 0.
HeldNotes held_notes(const std::vector<int>& line) {
  HeldNotes h;
  for (std::size_t i = 0, j = 0; i < line.size(); i = j) {
    while (j < line.size() && line[j] == line[i]) ++j;
    // The loop step sets i = j, so `continue` still moves on to the next run. Unpitched runs (-1)
    // and single frames are skipped.
    if (line[i] < 0 || j - i < 2) continue;
    h.weight[static_cast<std::size_t>(line[i])] += static_cast<double>(j - i - 1);
    h.total += static_cast<double>(j - i - 1);
    h.final_pc = line[i];
  }
  return h;
}

// Whether a pitch class is the tonic (2), the third or fifth (1) of a key, or neither (0).
int triad_member(int tonic_pc, const std::string& mode, int p) {
  // A final_pc of -1, meaning no held note, is never a triad member.
  if (p < 0) return 0;
  // Interval above the tonic: for tonic 9 in minor, p = 0 gives pc(-9) = 3, the minor third, so it
  // scores 1.
  const int d = pc(p - tonic_pc);
  if (d == 0) return 2;
  return d == 7 || d == (mode == "minor" ? 3 : 4) ? 1 : 0;
}

// Rotates the profile so that index 0 is the tonic; for tonic 7, rotated[0] is profile[7]. The
// result is then correlated with the mode's profile.
double profile_fit(std::span<const double> profile, int tonic_pc, const std::string& mode) {
  std::array<double, 12> rotated{};
  for (std::size_t i = 0; i < 12; ++i) rotated[i] = profile[(static_cast<std::size_t>(pc(tonic_pc)) + i) % 12];
  return dsp::pearson(rotated, mode == "minor" ? TEMPERLEY_MINOR : TEMPERLEY_MAJOR);
}

}  // namespace

// Example: 10 held frames, 6 of them on triad notes, ending on the tonic give 0.6 + 0.3 × 1.0 =
// 0.9. Ending on the fifth instead gives 0.6 + 0.3 × 0.5 = 0.75. Below HOME_MIN_FRAMES held
// frames, the weight is 0.
double home_weight(const ChromaSummary& summary, int tonic_pc, const std::string& mode) {
  const HeldNotes h = held_notes(summary.line);
  if (h.total < HOME_MIN_FRAMES) return 0.0;
  double in_triad = 0.0;
  for (int p = 0; p < 12; ++p)
    if (triad_member(tonic_pc, mode, p) > 0) in_triad += h.weight[static_cast<std::size_t>(p)];
  const int final_member = triad_member(tonic_pc, mode, h.final_pc);
  const double final_weight = final_member == 2 ? 1.0 : final_member == 1 ? HOME_FINAL_TRIAD : 0.0;
  return in_triad / h.total + HOME_FINAL_WEIGHT * final_weight;
}

Json Tuning::to_json() const {
  Json j;
  j["cents"] = cents;
  j["confidence"] = confidence;
  j["peaks"] = peaks;
  return j;
}

Json KeyScore::to_json() const {
  Json j;
  j["tonic_pc"] = tonic_pc;
  j["mode"] = mode;
  j["key"] = key;
  j["label"] = label;
  j["score"] = score;
  return j;
}

// Candidates are serialised in list order, each through KeyScore::to_json.
Json KeyResult::to_json() const {
  Json j;
  j["label"] = label;
  j["key"] = key;
  j["tonic_pc"] = tonic_pc;
  j["mode"] = mode;
  j["confidence"] = confidence;
  j["margin"] = margin;
  j["candidates"] = Json::array();
  for (const auto& c : candidates) j["candidates"].push_back(c.to_json());
  j["tuning_cents"] = tuning_cents;
  j["tuning_confidence"] = tuning_confidence;
  j["evidence"] = evidence;
  j["frames"] = frames;
  j["seconds"] = seconds;
  return j;
}

Tuning estimate_tuning(std::span<const float> samples, double sample_rate, const TuningOptions& opt) {
  // Empty input throws. A non-empty input whose frames come to none returns the neutral zero
  // result below.
  if (samples.empty()) throw ValueError("空音频，无法估计调音");
  const Tuning neutral{};
  samples = samples.first(limit_samples(samples.size(), opt.max_seconds, sample_rate));
  // A hop of 0 or less makes frames back to back, without overlap.
  const long long hop = opt.hop > 0 ? opt.hop : opt.frame;
  const auto frames = dsp::frame_signal(samples, opt.frame, hop);
  if (frames.count() == 0) return neutral;
  // Hertz per FFT bin: 44100 / 4096 ≈ 10.77 Hz with the defaults.
  const double spacing = sample_rate / static_cast<double>(opt.frame);
  // Bins from DC up to Nyquist, 2049 for a 4096-sample frame.
  const auto bins = static_cast<std::size_t>(opt.frame / 2 + 1);
  std::size_t lo = SIZE_MAX, hi = 0;
  // First and last bins inside [fmin, fmax]. With the defaults at 44100 Hz these are bin 6 (64.6
  // Hz) and bin 139 (1496.9 Hz).
  for (std::size_t j = 0; j < bins; ++j) {
    const double f = static_cast<double>(j) * spacing;
    if (f >= opt.fmin && f <= opt.fmax) {
      lo = std::min(lo, j);
      hi = std::max(hi, j);
    }
  }
  // An interior peak needs a neighbour on each side, so fewer than 3 band bins cannot hold one.
  if (lo == SIZE_MAX || hi - lo + 1 < 3) return neutral;
  // Only the band is read: the spectrum stops after it.
  const auto mags = dsp::magnitude_spectrum(frames, std::nullopt, hi + 1);

  // Loudness gate: quiet frames carry mostly noise peaks.
  std::vector<double> rms(frames.count());
  for (std::size_t i = 0; i < frames.count(); ++i) {
    double sum = 0.0;
    for (float x : frames.row(i)) sum += static_cast<double>(x) * static_cast<double>(x);
    rms[i] = std::sqrt(sum / static_cast<double>(frames.length()));
  }
  // The gate is half the median frame RMS, floored at 1e-6 so that all-zero frames never pass: a
  // median of 0.02 gives a gate of 0.01.
  const double gate = std::max(0.5 * dsp::median(rms), 1e-6);

  // Twenty 5-cent bins spanning −50 to +50 cents, each weighted by peak magnitude.
  std::array<double, 20> hist{};
  // Sum of magnitude-weighted unit vectors at each peak's angle; its length over the total weight
  // measures how well the peaks agree.
  std::complex<double> resultant{0.0, 0.0};
  double total_weight = 0.0;
  long long peak_count = 0;
  bool any_frame = false;
  for (std::size_t i = 0; i < frames.count(); ++i) {
    if (rms[i] < gate) continue;
    any_frame = true;
    const float* m = mags.row(i);
    float band_max = 0.0f;
    for (std::size_t j = lo; j <= hi; ++j) band_max = std::max(band_max, m[j]);
    // Peaks below min_peak_ratio of the frame's strongest band bin are ignored (5% with the
    // defaults).
    const double floor_level = opt.min_peak_ratio * band_max;
    // Starts one bin inside each band edge so that both neighbours exist.
    for (std::size_t j = lo + 1; j < hi; ++j) {
      const double b = m[j];
      // Strictly above the left neighbour but only at least the right one, so a flat top of two
      // equal bins counts once, at its left bin.
      if (!(b > m[j - 1] && b >= m[j + 1])) continue;
      if (b < floor_level || b <= 0.0) continue;
      const double a = m[j - 1];
      const double c = m[j + 1];
      const double d = a - 2.0 * b + c;
      // Vertex of the parabola through the three bins, clamped to half a bin. For a = 1, b = 2, c
      // = 1.5, d = −1.5 and the offset is 0.167, toward the larger neighbour. A flat curvature
      // leaves the offset at 0.
      double offset = std::abs(d) <= EPS ? 0.0 : std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
      // Floored above zero so that log2 stays finite.
      const double f = std::max((static_cast<double>(j) + offset) * spacing, 1e-6);
      const double midi = 69.0 + 12.0 * std::log2(f / 440.0);
      // Distance from the nearest semitone, with ties rounded to even. For 445 Hz, midi ≈ 69.1956,
      // giving +19.56 cents.
      const double cents = 100.0 * (midi - fmtx::round_half_even(midi));
      // For +19.56 cents: 69.56 / 5 = 13.9 → bin 13. Exactly +50 would give 20 and is clamped to
      // 19.
      const auto bin = std::clamp(static_cast<long long>(std::trunc((cents + 50.0) / 5.0)), 0LL, 19LL);
      hist[static_cast<std::size_t>(bin)] += b;
      // Scales cents so that 100 cents make a full turn (3.6 degrees per cent); −50 and +50 become
      // the same angle, and +19.56 cents lies at 70.4°.
      const double theta = cents * 3.6 * M_PI / 180.0;
      resultant += b * std::complex<double>(std::cos(theta), std::sin(theta));
      total_weight += b;
      ++peak_count;
    }
  }
  if (!any_frame || peak_count == 0 || total_weight < EPS) return neutral;

  // Circular Gaussian smoothing: -49 and +49 cents are neighbours.
  const double sigma = opt.smoothing_cents / 5.0;
  const int half = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
  std::vector<double> kernel(static_cast<std::size_t>(2 * half + 1));
  double ksum = 0.0;
  for (int x = -half; x <= half; ++x) {
    const double v = std::exp(-(x * x) / (2.0 * sigma * sigma));
    kernel[static_cast<std::size_t>(x + half)] = v;
    ksum += v;
  }
  for (auto& v : kernel) v /= ksum;
  std::array<double, 20> smooth{};
  for (int k = 0; k < 20; ++k) {
    double s = 0.0;
    // Neighbour indices wrap modulo 20, so the last and first bins smooth into each other.
    for (int x = -half; x <= half; ++x) s += kernel[static_cast<std::size_t>(x + half)] * hist[static_cast<std::size_t>(dsp::floor_mod(k + x, 20))];
    smooth[static_cast<std::size_t>(k)] = s;
  }
  // On a tie, the first maximum wins.
  const auto k = static_cast<int>(std::max_element(smooth.begin(), smooth.end()) - smooth.begin());
  const double around[3] = {smooth[static_cast<std::size_t>(dsp::floor_mod(k - 1, 20))],
                            smooth[static_cast<std::size_t>(k)],
                            smooth[static_cast<std::size_t>(dsp::floor_mod(k + 1, 20))]};
  // delta is the first value dsp::parabolic_peak returns for index 1 of the three wrapped
  // neighbours; it is added to k as a fractional bin.
  const double delta = dsp::parabolic_peak(around, 1).first;
  // Maps a bin position back to cents, with bin 0 at −50: k = 13 and delta = 0 give 15 cents.
  double offset = (k + delta) * 5.0 - 50.0;
  // Wraps back into the −50…50 range: k = 0 and delta = −0.5 give −52.5, which becomes 47.5.
  offset = dsp::floor_mod(offset + 50.0, 100.0) - 50.0;

  Tuning t;
  t.cents = round_to(offset, 2);
  // Confidence is 1 when every peak shares one offset and approaches 0 when offsets spread evenly
  // around the circle.
  t.confidence = round_to(std::abs(resultant) / total_weight, 4);
  t.peaks = peak_count;
  return t;
}

namespace {

// Semitones of the line's candidates (C3 up) and of the spectrum their harmonics are read from.
constexpr int LINE_LOW = 48, LINE_HIGH = 96, SPECTRUM_HIGH = 120;
// Harmonic h of a pitch lies round(12 log2 h) semitones above it; later ones weigh less.
constexpr int HARMONIC_STEPS[] = {0, 12, 19, 24, 28, 31, 34, 36};
// Harmonic weights run 1, 0.8, 0.64 and so on, down to about 0.21 for the eighth.
constexpr double HARMONIC_DECAY = 0.8;
// A candidate must sound itself: its own semitone at least this share of the frame's
// strongest (magnitudes square-rooted, so that several partials outweigh one loud one).
constexpr double FUNDAMENTAL_SHARE = 0.2;

// One row per semitone from LINE_LOW to SPECTRUM_HIGH: each bin shares its magnitude between
// the two semitones nearest to it, as the chroma filterbank does before folding octaves.
dsp::Matrix<double> semitone_filterbank(double sample_rate, long long n_fft, double c2_hz, std::size_t cols) {
  // 73 rows, one per semitone from 48 to 120.
  dsp::Matrix<double> fb(SPECTRUM_HIGH - LINE_LOW + 1, cols, 0.0);
  // Column 0 (DC) is skipped because log2 of 0 Hz is not finite.
  for (std::size_t j = 1; j < cols; ++j) {
    const double f = static_cast<double>(j) * sample_rate / static_cast<double>(n_fft);
    // Semitone number with 36 at the tuned C2. With the untuned reference, 440 Hz gives 36 + 12 ×
    // 2.75 = 69.
    const double c = 36.0 + 12.0 * std::log2(f / c2_hz);
    // Triangular split between the two nearest semitones: c = 69.3 gives 0.7 to semitone 69 and
    // 0.3 to 70. Semitones outside 48…120 receive nothing.
    const auto k0 = static_cast<long long>(std::floor(c));
    for (long long k = k0; k <= k0 + 1; ++k)
      if (k >= LINE_LOW && k <= SPECTRUM_HIGH)
        fb(static_cast<std::size_t>(k - LINE_LOW), j) += std::max(0.0, 1.0 - std::abs(c - static_cast<double>(k)));
  }
  return fb;
}

// The pitch class of the strongest pitch of a frame by its harmonics summed in pitch, not in
// folded chroma: a reed's strong third and fifth harmonics (a twelfth and two octaves and a
// third up) are then heard as its own note, not as the fifth or the third above it.
int salient_pitch_class(const double* semitones) {
  constexpr int n = SPECTRUM_HIGH - LINE_LOW + 1;
  // Square roots damp single loud partials before the fundamental check and the harmonic sums.
  double root[n], top = 0.0;
  for (int i = 0; i < n; ++i) root[i] = std::sqrt(semitones[i]), top = std::max(top, root[i]);
  double best = 0.0;
  int arg = -1;
  // Only candidates up to LINE_HIGH are tried; their higher harmonics reach past SPECTRUM_HIGH and
  // are skipped at the check below.
  for (int k = LINE_LOW; k <= LINE_HIGH; ++k) {
    if (root[k - LINE_LOW] < FUNDAMENTAL_SHARE * top) continue;
    double sum = 0.0, w = 1.0;
    for (int step : HARMONIC_STEPS) {
      if (k + step <= SPECTRUM_HIGH) sum += w * root[k + step - LINE_LOW];
      w *= HARMONIC_DECAY;
    }
    // A strict comparison keeps the lower candidate on a tie, and a frame with no qualifying sum
    // stays at -1.
    if (sum > best) best = sum, arg = k;
  }
  // Semitone 48 is a multiple of 12, so `% 12` gives the pitch class on the same 0 = C scale as
  // the chroma.
  return arg < 0 ? -1 : arg % 12;
}

}  // namespace

ChromaSummary chroma_summary(std::span<const float> samples, double sample_rate, const ChromaOptions& opt) {
  if (samples.empty()) throw ValueError("空音频，无法计算色度");
  // Only the kept samples are analysed, and the reported seconds count only them.
  samples = samples.first(limit_samples(samples.size(), opt.max_seconds, sample_rate));
  // Frequency ratio of the tuning offset: +20 cents gives 2^(20/1200) ≈ 1.0116. The reference and
  // both band edges are multiplied by it.
  const double r = std::pow(2.0, opt.tuning_cents / 1200.0);
  const double reference = C2_HZ * r;
  const auto main_full = dsp::chroma_filterbank(sample_rate, opt.frame, opt.fmin * r, opt.fmax * r,
                                                opt.bins_per_octave, reference);
  const auto bass_full = dsp::chroma_filterbank(sample_rate, opt.frame, opt.bass_fmin * r,
                                                opt.bass_fmax * r, opt.bins_per_octave, reference);
  // One column count serves both trimmed filterbanks and the semitone bank, so a single spectrum
  // per block feeds all three. Semitones above the last kept column's frequency read nothing.
  const std::size_t cols = std::max(used_columns(main_full), used_columns(bass_full));
  const auto main_fb = first_columns(main_full, cols);
  const auto bass_fb = first_columns(bass_full, cols);

  const long long hop = opt.hop > 0 ? opt.hop : opt.frame;
  const auto semitone_fb = semitone_filterbank(sample_rate, opt.frame, reference, cols);
  std::vector<int> salient;
  dsp::SpectralBlocks blocks(samples, opt.frame, hop, sample_rate, opt.block_seconds, std::nullopt, cols);
  // Both matrices grow by appending each block's rows to `data` and raising `rows` to match.
  dsp::Matrix<double> main_frames(0, 12), bass_frames(0, 12);
  main_frames.data.reserve(static_cast<std::size_t>(blocks.total_frames()) * 12);
  bass_frames.data.reserve(static_cast<std::size_t>(blocks.total_frames()) * 12);
  while (blocks.next()) {
    // Main chroma is harmonic-summed and then normalised per frame; bass chroma is only
    // normalised.
    const auto main = dsp::l2_normalize(dsp::harmonic_sum(dsp::chroma_from_spectrum(blocks.block(), main_fb)));
    const auto bass = dsp::l2_normalize(dsp::chroma_from_spectrum(blocks.block(), bass_fb));
    const auto semitones = dsp::chroma_from_spectrum(blocks.block(), semitone_fb);
    // One entry per frame, in block order, so salient[i] lines up with row i of main_frames.
    for (std::size_t r = 0; r < semitones.rows; ++r) salient.push_back(salient_pitch_class(semitones.row(r)));
    main_frames.data.insert(main_frames.data.end(), main.data.begin(), main.data.end());
    bass_frames.data.insert(bass_frames.data.end(), bass.data.begin(), bass.data.end());
    main_frames.rows += main.rows;
    bass_frames.rows += bass.rows;
  }
  // Input too short for a single frame throws.
  if (main_frames.rows == 0) throw ValueError("音频太短，切不出任何一帧");

  std::array<double, 12> peaks{};
  long long pitched = 0;
  std::vector<int> line(main_frames.rows, -1);
  for (std::size_t i = 0; i < main_frames.rows; ++i) {
    double top = 0.0, sum = 0.0;
    std::size_t arg = 0;
    for (std::size_t p = 0; p < 12; ++p) {
      const double v = main_frames(i, p);
      sum += v;
      if (v > top) top = v, arg = p;
    }
    // A frame counts as pitched when its top class is at least 1.5 times the frame's mean. For a
    // frame summing to 3.0 the mean is 0.25, so the top must reach 0.375. The harmonic-sum pitch
    // class then replaces the chroma's top class unless it is -1.
    if (top > 0.0 && top >= PEAK_PROMINENCE * sum / 12.0) {
      if (salient[i] >= 0) arg = static_cast<std::size_t>(salient[i]);
      peaks[arg] += 1.0, ++pitched;
      line[i] = static_cast<int>(arg);
    }
  }

  // Median filtering over time, followed by renormalisation for main; bass is normalised later,
  // inside median_profile.
  const auto main_f = dsp::l2_normalize(dsp::median_filter(main_frames, opt.median_size));
  const auto bass_f = dsp::median_filter(bass_frames, opt.median_size);
  const std::size_t n = main_f.rows;
  std::vector<std::array<double, 12>> main_rows(n), bass_rows(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t p = 0; p < 12; ++p) {
      main_rows[i][p] = main_f(i, p);
      bass_rows[i][p] = bass_f(i, p);
    }
  // The tail is the last 15% of frames: 10 frames give tail_begin 8, so the last 2.
  std::size_t tail_begin = static_cast<std::size_t>(std::trunc(static_cast<double>(n) * 0.85));
  if (tail_begin >= n) tail_begin = 0;

  ChromaSummary s;
  s.chroma = median_profile(main_rows, 0, n);
  s.bass_chroma = median_profile(bass_rows, 0, n);
  s.tail_chroma = median_profile(main_rows, tail_begin, n);
  // The histogram is kept only with at least 16 pitched frames and at least a quarter of all
  // frames pitched (25 of 100). Otherwise peak_chroma stays all zero, which detect_key tests with
  // its maximum.
  if (pitched >= PEAK_MIN_FRAMES && 4 * pitched >= static_cast<long long>(main_frames.rows)) {
    const auto norm = dsp::l2_normalize(std::span<const double>(peaks.data(), peaks.size()));
    std::copy(norm.begin(), norm.end(), s.peak_chroma.begin());
  }
  s.line = std::move(line);
  s.frames = static_cast<long long>(n);
  s.seconds = round_to(static_cast<double>(samples.size()) / sample_rate, 3);
  return s;
}

std::string key_label(int tonic_pc, const std::string& mode) {
  // The tonic is folded first, so any integer indexes the name tables.
  const int p = pc(tonic_pc);
  if (mode == "minor") return std::string(PITCH_NAMES_MINOR[static_cast<std::size_t>(p)]) + " 小调";
  return std::string(PITCH_NAMES_MAJOR[static_cast<std::size_t>(p)]) + " 大调";
}

std::string to_numbra_key(int tonic_pc, const std::string& mode) {
  // A minor key takes the name of its relative major, three semitones up. Tonic 9 in minor folds
  // to 0, the same key string as tonic 0 in major.
  const int p = mode == "minor" ? pc(tonic_pc + 3) : pc(tonic_pc);
  return PITCH_NAMES_MAJOR[static_cast<std::size_t>(p)];
}

// Scores all 24 keys by Pearson correlation of the rotated chroma with each mode's profile, best
// first. The stable sort keeps tonic order, major before minor, among equal scores. A chroma that
// is not 12 long throws.
std::vector<KeyScore> score_keys(std::span<const double> chroma) {
  if (chroma.size() != 12) throw ValueError("色度必须是 12 维，收到 " + std::to_string(chroma.size()));
  std::vector<KeyScore> out;
  out.reserve(24);
  std::array<double, 12> rotated{};
  for (int tonic = 0; tonic < 12; ++tonic) {
    for (std::size_t i = 0; i < 12; ++i) rotated[i] = chroma[(static_cast<std::size_t>(tonic) + i) % 12];
    for (const char* mode : MODES) {
      const auto& profile = std::string(mode) == "major" ? TEMPERLEY_MAJOR : TEMPERLEY_MINOR;
      KeyScore k;
      k.tonic_pc = tonic;
      k.mode = mode;
      k.key = to_numbra_key(tonic, mode);
      k.label = key_label(tonic, mode);
      k.score = dsp::pearson(rotated, profile);
      out.push_back(std::move(k));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const KeyScore& a, const KeyScore& b) { return a.score > b.score; });
  return out;
}

std::pair<std::optional<std::string>, Json> resolve_relative(const KeyScore& major, const KeyScore& minor,
                                                             const ChromaSummary& summary, double vote_eps) {
  // Only a minor tonic nine semitones above the major tonic forms a relative pair.
  if (pc(minor.tonic_pc - major.tonic_pc) != RELATIVE_MINOR_OFFSET) {
    Json ev;
    ev["reason"] = "not_relative";
    return {std::nullopt, ev};
  }
  const auto M = static_cast<std::size_t>(pc(major.tonic_pc));
  const auto m = static_cast<std::size_t>(pc(minor.tonic_pc));
  Json votes = Json::array();
  // Bass voter: which tonic weighs more in the bass band.
  const double bass_gap = relative_gap(summary.bass_chroma[M], summary.bass_chroma[m]);
  if (auto v = cast_vote(bass_gap, vote_eps)) votes.push_back(*v);
  const auto& tail = summary.tail_chroma;
  // For C major and A minor, the triads share C and E, so the tail vote turns on G against A.
  const double major_triad = tail[M] + tail[(M + 4) % 12] + tail[(M + 7) % 12];
  const double minor_triad = tail[m] + tail[(m + 3) % 12] + tail[(m + 7) % 12];
  const double tail_gap = relative_gap(major_triad, minor_triad);
  if (auto v = cast_vote(tail_gap, vote_eps)) votes.push_back(*v);
  Json ev;
  ev["bass_gap"] = round_to(bass_gap, 4);
  ev["tail_gap"] = round_to(tail_gap, 4);
  ev["votes"] = votes;
  return {majority(votes), ev};
}

std::pair<std::optional<std::string>, Json> resolve_parallel(std::span<const double> chroma,
                                                             std::span<const double> tail_chroma,
                                                             int tonic_pc, double vote_eps) {
  const auto t = static_cast<std::size_t>(pc(tonic_pc));
  Json votes = Json::array();
  // Major third against minor third above the shared tonic, first over the whole recording, then
  // over the tail.
  const double gap1 = relative_gap(chroma[(t + 4) % 12], chroma[(t + 3) % 12]);
  if (auto v = cast_vote(gap1, vote_eps)) votes.push_back(*v);
  const double gap2 = relative_gap(tail_chroma[(t + 4) % 12], tail_chroma[(t + 3) % 12]);
  if (auto v = cast_vote(gap2, vote_eps)) votes.push_back(*v);
  Json ev;
  ev["third_gap"] = round_to(gap1, 4);
  ev["tail_third_gap"] = round_to(gap2, 4);
  ev["votes"] = votes;
  return {majority(votes), ev};
}

KeyResult detect_key(std::span<const float> samples, double sample_rate, std::optional<Tuning> tuning,
                     std::optional<double> max_seconds) {
  // Fewer than 1024 samples throw before any analysis.
  if (samples.size() < 1024)
    throw ValueError("音频太短（" + std::to_string(samples.size()) + " 个采样点），无法判断调性");
  // Without a given tuning, one is estimated with the default options, which apply their own 60 s
  // cap.
  if (!tuning) tuning = estimate_tuning(samples, sample_rate);
  ChromaOptions copt;
  copt.tuning_cents = tuning->cents;
  copt.max_seconds = max_seconds;
  const auto summary = chroma_summary(samples, sample_rate, copt);

  // A chroma with nothing above 1e-6 throws. Overall RMS picks the message: 0.01 or more means
  // energy without stable pitch, and less means near silence.
  if (*std::max_element(summary.chroma.begin(), summary.chroma.end()) < 1e-6) {
    double sum = 0.0;
    for (float x : samples) sum += static_cast<double>(x) * static_cast<double>(x);
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    if (rms >= 0.01)
      throw ValueError(
          "没检测到稳定音高（能量集中在噪声或打击声上），无法判断调性。\n"
          "换清唱、哼唱或单声部乐器录音再试。");
    throw ValueError(
        "音频几乎无声（调性能量为 0），无法判断调性。\n"
        "常见原因：文件本身是静音、音量极低，或立体声左右声道反相后在混单时抵消。");
  }

  // All 24 keys are always scored, so index 1 exists.
  auto scored = score_keys(summary.chroma);
  KeyScore top = scored[0];
  KeyScore second = scored[1];
  double margin = top.score - second.score;
  // Margin above 0.05 is high, 0.02 up to 0.05 is medium, and below 0.02 is low; 0.03 gives
  // medium.
  std::string confidence = margin > MARGIN_HIGH ? "high" : (margin >= MARGIN_MEDIUM ? "medium" : "low");
  Json evidence = Json::object();

  // A close call between different modes. Only a relative pair (interval 9) or a parallel pair
  // (interval 0) is resolved; any other pair keeps its margin-based confidence and empty evidence.
  if (top.mode != second.mode && margin < RELATIVE_MARGIN) {
    const KeyScore& major = top.mode == "major" ? top : second;
    const KeyScore& minor = top.mode == "major" ? second : top;
    const int interval = pc(minor.tonic_pc - major.tonic_pc);
    std::optional<std::string> choice;
    bool paired = false;
    if (interval == RELATIVE_MINOR_OFFSET) {
      std::tie(choice, evidence) = resolve_relative(major, minor, summary);
      evidence["pair"] = "relative";
      paired = true;
    } else if (interval == 0) {
      std::tie(choice, evidence) = resolve_parallel(summary.chroma, summary.tail_chroma, major.tonic_pc);
      evidence["pair"] = "parallel";
      paired = true;
    }
    if (paired) {
      // Without a majority, the pair stays as scored and is marked ambiguous. Any resolved pair is
      // low confidence at most.
      if (!choice) {
        confidence = "ambiguous";
      } else {
        confidence = "low";
        if (*choice != top.mode) {
          std::swap(top, second);
          // After a swap the new top may score lower, so the absolute difference keeps the margin
          // non-negative.
          margin = std::abs(top.score - second.score);
        }
      }
    }
  }

  // Overtones lean a single line's chroma a fifth up (third harmonic) and towards the parallel
  // major (fifth harmonic). When the strongest-pitch histogram names a key exactly along one
  // of those lines from the chosen one, and the histogram itself holds the tone that tells
  // the two keys apart (the fourth against the raised fourth, the own third against the
  // other), the histogram's key is taken; any other disagreement stays with the chroma.
  // A key other than the correlation's replaces it, the replaced one noted in the evidence.
  // `by` ranks the keys by the numbers that chose the new one (best first): the candidates
  // and the margin are those numbers, so what the dialog lists and the gap its warning
  // names agree with the choice.
  std::vector<KeyScore> ranking = scored;
  // Evidence is rebuilt: chroma_key records the key in place before the replacement, and `ev` adds
  // the reason. With a one-entry ranking, second equals top and the margin is 0.
  const auto replace_top = [&](std::vector<KeyScore> by, Json ev) {
    evidence = Json::object();
    evidence["chroma_key"] = top.label;
    evidence.update(ev);
    ranking = std::move(by);
    top = ranking[0];
    second = ranking.size() > 1 ? ranking[1] : ranking[0];
    margin = top.score - second.score;
    confidence = "low";
  };
  const auto& line_chroma = summary.peak_chroma;
  // Runs only when peak_chroma is nonzero.
  if (*std::max_element(line_chroma.begin(), line_chroma.end()) > 0.0) {
    const KeyScore line = score_keys(line_chroma)[0];
    const auto at = [&](int offset) { return line_chroma[static_cast<std::size_t>(pc(line.tonic_pc + offset))]; };
    // How far the chosen tonic lies above the histogram's best tonic; 7 means a fifth above.
    const int up = pc(top.tonic_pc - line.tonic_pc);
    // For histogram key C major with G chosen, F must beat F♯ in the histogram by a relative gap
    // of at least 0.05 before C is taken.
    const bool dominant = up == 7 && relative_gap(at(5), at(6)) >= VOTE_EPS;
    const int own_third = line.mode == "minor" ? 3 : 4;
    // Same tonic but a different mode: the histogram's own third must beat the other third by the
    // same relative gap.
    const bool parallel =
        up == 0 && top.mode != line.mode && relative_gap(at(own_third), at(7 - own_third)) >= VOTE_EPS;
    if (dominant || parallel)
      replace_top(score_keys(line_chroma), {{"pair", dominant ? "overtone_fifth" : "overtone_third"}});
  }

  // Home: the profile of the notes as heard (the line when there is one) and the weight of the
  // tonic triad among the held notes and the final note, over the choice and its neighbours
  // (the keys a fifth away in the same mode, and the relatives and parallels of all three):
  // a melody dwelling on its dominant, or a minor tune with a rare leading tone, correlates
  // best with a neighbour but comes home to its own tonic.
  {
    const bool have_line = *std::max_element(line_chroma.begin(), line_chroma.end()) > 0.0;
    const std::span<const double> profile =
        have_line ? std::span<const double>(line_chroma) : std::span<const double>(summary.chroma);
    auto merit = [&](int tonic, const std::string& mode) {
      return profile_fit(profile, tonic, mode) + HOME_SCALE * home_weight(summary, tonic, mode);
    };
    // The related keys are the chosen key and the keys a fifth above and below it, each with its
    // relative and parallel. For C major: C, a, c, G, e, g, F, d and f, nine keys.
    const bool minor = top.mode == "minor";
    const std::string other = minor ? "major" : "minor";
    const int relative = minor ? 3 : RELATIVE_MINOR_OFFSET;
    std::vector<std::pair<int, std::string>> related;
    for (int fifth : {0, 7, 5}) {
      related.push_back({pc(top.tonic_pc + fifth), top.mode});
      related.push_back({pc(top.tonic_pc + fifth + relative), other});
      related.push_back({pc(top.tonic_pc + fifth), other});
    }
    // The chosen key's own merit; the first related entry repeats it.
    const double own = merit(top.tonic_pc, top.mode);
    double best = own;
    std::vector<KeyScore> merits;
    // Adds a key only once, so the repeated chosen key keeps the first entry.
    const auto rank = [&](int tonic, const std::string& mode, double m) {
      for (const KeyScore& k : merits)
        if (k.tonic_pc == tonic && k.mode == mode) return;
      merits.push_back(KeyScore{tonic, mode, to_numbra_key(tonic, mode), key_label(tonic, mode), m});
    };
    rank(top.tonic_pc, top.mode, own);
    for (const auto& [tonic, mode] : related) {
      const double m = merit(tonic, mode);
      best = std::max(best, m);
      rank(tonic, mode, m);
    }
    std::stable_sort(merits.begin(), merits.end(), [](const KeyScore& a, const KeyScore& b) { return a.score > b.score; });
    // A neighbour replaces the choice only when its merit beats the choice's own by at least
    // HOME_MARGIN; the nine merits then become the ranking.
    if (best - own >= HOME_MARGIN)
      replace_top(std::move(merits), {{"home_gain", round_to(best - own, 4)}, {"pair", "home"}});
  }

  KeyResult k;
  k.label = top.label;
  k.key = top.key;
  k.tonic_pc = top.tonic_pc;
  k.mode = top.mode;
  k.confidence = confidence;
  k.margin = round_to(margin, 4);
  k.candidates.push_back(top);
  // The top key, then up to two other keys taken from the first three entries of the ranking that
  // chose it, skipping the top wherever it sits.
  for (std::size_t i = 0; i < 3 && i < ranking.size() && k.candidates.size() < 3; ++i)
    if (!(ranking[i].tonic_pc == top.tonic_pc && ranking[i].mode == top.mode)) k.candidates.push_back(ranking[i]);
  // The tuning reported is the one used: given, or estimated above.
  k.tuning_cents = tuning->cents;
  k.tuning_confidence = tuning->confidence;
  k.evidence = evidence;
  k.frames = summary.frames;
  k.seconds = summary.seconds;
  return k;
}

std::pair<Tuning, KeyResult> analyze(std::span<const float> samples, double sample_rate,
                                     std::optional<double> max_seconds) {
  // Tuning is estimated once, without max_seconds, and passed through, so detect_key does not
  // estimate it again.
  const auto tuning = estimate_tuning(samples, sample_rate);
  return {tuning, detect_key(samples, sample_rate, tuning, max_seconds)};
}

}  // namespace numbra::audio::keydetect
