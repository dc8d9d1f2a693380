/*
 * Numeric helpers for the audio analysis: windows, framing, FFT magnitude spectra, chroma,
 * filters, flux, autocorrelation and statistics, some of them following numpy's definitions. FFTW
 * plans are built once per length, cached for the whole process and executed on each caller's own
 * buffers. SpectralBlocks walks a long signal one block of frames at a time, so a whole
 * spectrogram never has to be held. spectral_flux can take the row returned by the previous call
 * and continue from it.
 */
#include "numbra/audio/analysis/dsp.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>

#include "numbra/audio/analysis/rows.h"
#include "numbra/support/errors.h"
#include "numbra/support/format.h"

namespace numbra::audio::dsp {

namespace {

// FFTW plans are made once per size and kept for the life of the process. Making a plan is
// not thread-safe, executing one with new arrays is; so creation happens under one mutex.
std::mutex& plan_mutex() {
  // The mutex is never destroyed, so it stays usable for as long as the process runs.
  static std::mutex* m = new std::mutex;
  return *m;
}

// The plan is made on throwaway buffers of the right size with FFTW_ESTIMATE, which does not read
// the data. Callers run it through the new-array execute call on their own fftwf_alloc buffers,
// which have the alignment FFTW expects.
fftwf_plan plan_r2c_float(int n) {
  std::lock_guard lock(plan_mutex());
  static auto* plans = new std::map<int, fftwf_plan>;
  auto it = plans->find(n);
  if (it != plans->end()) return it->second;
  float* in = fftwf_alloc_real(static_cast<std::size_t>(n));
  fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
  fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  fftwf_free(in);
  fftwf_free(out);
  (*plans)[n] = p;
  return p;
}

struct DoublePlans {
  fftw_plan forward;
  fftw_plan inverse;
};

// The forward and inverse plans of one length share a cache entry. autocorrelation runs both on
// the same pair of buffers.
DoublePlans plan_double(int n) {
  std::lock_guard lock(plan_mutex());
  static auto* plans = new std::map<int, DoublePlans>;
  auto it = plans->find(n);
  if (it != plans->end()) return it->second;
  double* re = fftw_alloc_real(static_cast<std::size_t>(n));
  fftw_complex* cx = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
  DoublePlans p{fftw_plan_dft_r2c_1d(n, re, cx, FFTW_ESTIMATE),
                fftw_plan_dft_c2r_1d(n, cx, re, FFTW_ESTIMATE)};
  fftw_free(re);
  fftw_free(cx);
  (*plans)[n] = p;
  return p;
}

template <class T>
struct FftwDeleter {
  void operator()(T* p) const { fftw_free(p); }
};

// Uses the given window once its length matches the frame, and otherwise a periodic Hann window.
// Either way the values become float to match the single-precision transforms.
std::vector<float> float_window(std::optional<std::span<const double>> window, std::size_t length) {
  std::vector<float> w(length);
  if (window) {
    if (window->size() != length)
      throw ValueError("窗长 " + std::to_string(window->size()) + " 与帧长 " + std::to_string(length) +
                       " 不一致");
    for (std::size_t i = 0; i < length; ++i) w[i] = static_cast<float>((*window)[i]);
  } else {
    const auto h = hann(static_cast<long long>(length), true);
    for (std::size_t i = 0; i < length; ++i) w[i] = static_cast<float>(h[i]);
  }
  return w;
}

// One windowed frame through the plan, magnitudes of its first `columns` bins into `dst`.
inline void frame_magnitudes(fftwf_plan plan, const float* src, std::size_t available,
                             const float* window, std::size_t length, float* in, fftwf_complex* out,
                             float* dst, std::size_t columns) {
  // A frame shorter than the FFT length is windowed over the samples it has and zero-padded to the
  // full length.
  const std::size_t n = std::min(available, length);
  rows::windowed(src, window, n, in);
  std::fill(in + n, in + length, 0.0f);
  fftwf_execute_dft_r2c(plan, in, out);
  rows::magnitudes(&out[0][0], columns, dst);
}

// Reorders the buffer in place. For an even count, the lower middle value is the largest element
// before mid; for example, {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double select_median(double* first, std::size_t n) {
  // numpy's median: the middle value, or the mean of the two middle values.
  double* mid = first + n / 2;
  std::nth_element(first, mid, first + n);
  const double hi = *mid;
  if (n % 2 == 1) return hi;
  const double lo = *std::max_element(first, mid);
  return (lo + hi) / 2.0;
}

}  // namespace

// Python-style modulo: the result takes the sign of the divisor. For example, floor_mod(-1, 12) is
// 11, where fmod gives -1. A zero result also carries the divisor's sign.
double floor_mod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0.0 && ((b < 0) != (m < 0))) m += b;
  if (m == 0.0) m = std::copysign(0.0, b);
  return m;
}

// A periodic window divides by size instead of size - 1. For example, size 4 periodic gives 0,
// 0.5, 1, 0.5, while size 4 symmetric gives 0, 0.75, 0.75, 0.
std::vector<double> hann(long long size, bool periodic) {
  if (size < 1) throw ValueError("窗长必须 ≥1，收到 " + std::to_string(size));
  if (size == 1) return {1.0};
  std::vector<double> w(static_cast<std::size_t>(size));
  const double d = periodic ? static_cast<double>(size) : static_cast<double>(size - 1);
  for (long long k = 0; k < size; ++k)
    w[static_cast<std::size_t>(k)] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(k) / d);
  return w;
}

// A signal shorter than one frame still gives one frame. Beyond the first, only whole frames
// count; for example, 1000 samples with frame 400 and hop 160 give 1 + 600 / 160 = 4 frames, and
// samples from 880 on are not covered.
long long frame_count(long long samples, long long frame, long long hop) {
  if (frame <= 0 || hop <= 0) throw ValueError("frame 和 hop 必须是正整数");
  if (samples <= 0) return 0;
  if (samples < frame) return 1;
  return 1 + (samples - frame) / hop;
}

// An empty signal gives no frames. A signal shorter than a frame gives one zero-padded frame that
// is handed over as a vector. Otherwise the frames are described by the signal's data pointer,
// count, length and hop.
Frames frame_signal(std::span<const float> signal, long long frame, long long hop) {
  if (frame <= 0 || hop <= 0)
    throw ValueError("frame 和 hop 必须是正整数，收到 frame=" + std::to_string(frame) +
                     " hop=" + std::to_string(hop));
  const auto length = static_cast<std::size_t>(frame);
  if (signal.empty()) return Frames(nullptr, 0, length, static_cast<std::size_t>(hop));
  if (signal.size() < length) {
    std::vector<float> padded(length, 0.0f);
    std::copy(signal.begin(), signal.end(), padded.begin());
    return Frames(std::move(padded));
  }
  const auto count = static_cast<std::size_t>(frame_count(static_cast<long long>(signal.size()), frame, hop));
  return Frames(signal.data(), count, length, static_cast<std::size_t>(hop));
}

// A columns value of 0, or one above the bin count, means all bins; a frame of 2048 samples has
// 1025 bins. One input buffer and one output buffer serve every frame.
Matrix<float> magnitude_spectrum(const Frames& frames, std::optional<std::span<const double>> window,
                                 std::size_t columns) {
  const std::size_t length = frames.length();
  const std::size_t bins = length / 2 + 1;
  const std::size_t cols = (columns == 0 || columns > bins) ? bins : columns;
  Matrix<float> out(frames.count(), cols);
  if (frames.count() == 0) return out;
  const auto w = float_window(window, length);
  fftwf_plan plan = plan_r2c_float(static_cast<int>(length));
  float* in = fftwf_alloc_real(length);
  fftwf_complex* cx = fftwf_alloc_complex(bins);
  for (std::size_t i = 0; i < frames.count(); ++i) {
    const auto row = frames.row(i);
    frame_magnitudes(plan, row.data(), row.size(), w.data(), length, in, cx, out.row(i), cols);
  }
  fftwf_free(in);
  fftwf_free(cx);
  return out;
}

// The block length in frames is the block's sample count divided by the hop, and at least 1. For
// example, 2 s at 22050 Hz with hop 512 gives 44100 / 512 = 86. The plan and buffers are made only
// when there is at least one frame, and the destructor frees only what was allocated. The span
// must outlive the object.
SpectralBlocks::SpectralBlocks(std::span<const float> signal, long long frame, long long hop,
                               double sample_rate, double block_seconds,
                               std::optional<std::span<const double>> window, std::size_t columns)
    : signal_(signal) {
  total_ = frame_count(static_cast<long long>(signal.size()), frame, hop);
  frame_ = static_cast<std::size_t>(frame);
  hop_ = static_cast<std::size_t>(hop);
  const std::size_t bins = frame_ / 2 + 1;
  columns_ = (columns == 0 || columns > bins) ? bins : columns;
  const long long block_samples = fmtx::round_half_even_int(block_seconds * sample_rate);
  per_block_ = std::max(1LL, floor_div(block_samples, hop));
  if (total_ == 0) return;
  window_ = float_window(window, frame_);
  plan_ = plan_r2c_float(static_cast<int>(frame_));
  in_ = fftwf_alloc_real(frame_);
  out_ = fftwf_alloc_complex(bins);
}

SpectralBlocks::~SpectralBlocks() {
  if (in_) fftwf_free(in_);
  if (out_) fftwf_free(out_);
}

// Fills block_ with the next run of up to per_block_ frames, reusing its storage; the last block
// may be shorter. start_ holds the index of the block's first frame. Returns false once every
// frame has been produced.
bool SpectralBlocks::next() {
  if (next_start_ >= total_) return false;
  start_ = next_start_;
  const long long stop = std::min(start_ + per_block_, total_);
  const auto rows = static_cast<std::size_t>(stop - start_);
  block_.resize(rows, columns_);
  auto plan = static_cast<fftwf_plan>(plan_);
  auto* out = static_cast<fftwf_complex*>(out_);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t offset = (static_cast<std::size_t>(start_) + r) * hop_;
    const std::size_t available = offset < signal_.size() ? signal_.size() - offset : 0;
    frame_magnitudes(plan, signal_.data() + offset, available, window_.data(), frame_, in_, out,
                     block_.row(r), columns_);
  }
  next_start_ = stop;
  return true;
}

// Places each frequency on a log scale with bins_per_octave steps per doubling from the reference;
// for example, 440 Hz against 220 Hz at 12 per octave gives 12. Frequencies of zero or below map
// to minus infinity, and the filterbank skips them.
std::vector<double> pitch_coordinate(std::span<const double> frequencies, double reference,
                                     int bins_per_octave) {
  std::vector<double> out(frequencies.size());
  for (std::size_t i = 0; i < frequencies.size(); ++i) {
    const double f = frequencies[i];
    out[i] = f > 0 ? bins_per_octave * std::log2(f / reference) : -INFINITY;
  }
  return out;
}

// Splits each FFT bin's pitch position between its two neighbouring integer pitch bins with
// triangle weights. A bin at position 3.3 gives 0.7 to pitch 3 and 0.3 to pitch 4. Only pitches
// between fmin and fmax are kept, and they are folded into 12 classes counted from the reference,
// or from fmin when no non-zero reference is given. Each column that gets any weight is then
// scaled to sum to 1.
Matrix<double> chroma_filterbank(double sample_rate, long long n_fft, double fmin, double fmax,
                                 int bins_per_octave, std::optional<double> reference) {
  const double ref = (reference && *reference != 0.0) ? *reference : fmin;
  const auto bins = static_cast<std::size_t>(n_fft / 2 + 1);
  std::vector<double> freqs(bins);
  for (std::size_t j = 0; j < bins; ++j)
    freqs[j] = static_cast<double>(j) * sample_rate / static_cast<double>(n_fft);
  const auto centres = pitch_coordinate(freqs, ref, bins_per_octave);
  if (bins_per_octave <= 0 || bins_per_octave % 12 != 0)
    throw ValueError("bins_per_octave 必须是 12 的整数倍，收到 " + std::to_string(bins_per_octave));
  const int per_class = bins_per_octave / 12;
  const auto k_min = static_cast<long long>(std::ceil(bins_per_octave * std::log2(fmin / ref)));
  const auto k_max = static_cast<long long>(std::floor(bins_per_octave * std::log2(fmax / ref)));
  Matrix<double> fb(12, bins, 0.0);
  for (std::size_t j = 0; j < bins; ++j) {
    const double c = centres[j];
    if (!std::isfinite(c)) continue;
    const auto k0 = static_cast<long long>(std::floor(c));
    for (long long k = k0; k <= k0 + 1; ++k) {
      if (k < k_min || k > k_max) continue;
      const double w = std::max(0.0, 1.0 - std::abs(c - static_cast<double>(k)));
      if (w <= 0.0) continue;
      // floor_div and floor_mod keep pitches below the reference in the range 0 to 11. For
      // example, k = -1 with one bin per class falls in class 11.
      const auto row = static_cast<std::size_t>(floor_mod(floor_div(k, per_class), 12));
      fb(row, j) += w;
    }
  }
  for (std::size_t j = 0; j < bins; ++j) {
    double sum = 0.0;
    for (std::size_t p = 0; p < 12; ++p) sum += fb(p, j);
    if (sum > EPS)
      for (std::size_t p = 0; p < 12; ++p) fb(p, j) /= sum;
  }
  return fb;
}

Matrix<double> chroma_from_spectrum(const Matrix<float>& magnitudes, const Matrix<double>& filterbank) {
  if (magnitudes.cols != filterbank.cols)
    throw ValueError("频谱有 " + std::to_string(magnitudes.cols) + " 列，滤波器组有 " +
                     std::to_string(filterbank.cols) + " 列");
  // The filterbank is sparse (each bin feeds at most two pitch classes): multiply only the
  // non-zero weights.
  struct Tap {
    std::size_t bin;
    std::size_t pc;
    double w;
  };
  std::vector<Tap> taps;
  for (std::size_t j = 0; j < filterbank.cols; ++j)
    for (std::size_t p = 0; p < filterbank.rows; ++p)
      if (filterbank(p, j) != 0.0) taps.push_back({j, p, filterbank(p, j)});
  Matrix<double> out(magnitudes.rows, filterbank.rows, 0.0);
  for (std::size_t r = 0; r < magnitudes.rows; ++r) {
    const float* m = magnitudes.row(r);
    double* o = out.row(r);
    for (const auto& t : taps) o[t.pc] += static_cast<double>(m[t.bin]) * t.w;
  }
  return out;
}

// Adds to each class the weighted chroma of the class where harmonic h lands, round(12 · log2 h)
// steps higher, taken modulo the class count. For example, h = 3 gives 19, which is 7 classes up
// out of 12. weights[0] is the fundamental, with a shift of 0.
Matrix<double> harmonic_sum(const Matrix<double>& chroma, std::span<const double> weights) {
  const std::size_t n = chroma.cols;
  Matrix<double> out(chroma.rows, n, 0.0);
  if (n == 0) return out;
  for (std::size_t h = 1; h <= weights.size(); ++h) {
    const double w = weights[h - 1];
    const long long shift = floor_mod(
        fmtx::round_half_even_int(12.0 * std::log2(static_cast<double>(h))), static_cast<long long>(n));
    for (std::size_t r = 0; r < chroma.rows; ++r) {
      const double* in = chroma.row(r);
      double* o = out.row(r);
      for (std::size_t p = 0; p < n; ++p) o[p] += w * in[(p + static_cast<std::size_t>(shift)) % n];
    }
  }
  return out;
}

// The norm has a floor of EPS, so an all-zero vector stays zero instead of being divided by zero.
std::vector<double> l2_normalize(std::span<const double> v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  const double norm = std::max(std::sqrt(sum), EPS);
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

Matrix<double> l2_normalize(const Matrix<double>& a) {
  Matrix<double> out = a;
  for (std::size_t r = 0; r < a.rows; ++r) {
    double* row = out.row(r);
    double sum = 0.0;
    for (std::size_t j = 0; j < a.cols; ++j) sum += row[j] * row[j];
    const double norm = std::max(std::sqrt(sum), EPS);
    for (std::size_t j = 0; j < a.cols; ++j) row[j] /= norm;
  }
  return out;
}

// Edge samples are repeated to fill the window past either end. For example, size 3 on {5, 1, 4}
// gives {5, 4, 4}.
std::vector<double> median_filter(std::span<const double> v, int size) {
  std::vector<double> out(v.begin(), v.end());
  if (size <= 1 || v.empty()) return out;
  const long long half = size / 2;
  const auto n = static_cast<long long>(v.size());
  std::vector<double> window(static_cast<std::size_t>(size));
  for (long long i = 0; i < n; ++i) {
    for (long long k = 0; k < size; ++k) {
      const long long src = std::clamp(i - half + k, 0LL, n - 1);
      window[static_cast<std::size_t>(k)] = v[static_cast<std::size_t>(src)];
    }
    out[static_cast<std::size_t>(i)] = select_median(window.data(), window.size());
  }
  return out;
}

// Filters each column down the rows, that is, over time, rather than across a row.
Matrix<double> median_filter(const Matrix<double>& a, int size) {
  Matrix<double> out = a;
  if (size <= 1 || a.rows == 0) return out;
  std::vector<double> column(a.rows);
  for (std::size_t j = 0; j < a.cols; ++j) {
    for (std::size_t r = 0; r < a.rows; ++r) column[r] = a(r, j);
    const auto filtered = median_filter(column, size);
    for (std::size_t r = 0; r < a.rows; ++r) out(r, j) = filtered[r];
  }
  return out;
}

// With a previous row of matching width, every frame gives a flux value. Otherwise the first
// frame's log magnitudes seed the comparison and give no value, so n rows give n - 1 values. Empty
// input passes the previous row back unchanged. The second result is the comparison row in double
// precision, to be passed in on the next call.
std::pair<std::vector<double>, std::vector<double>> spectral_flux(const MatrixView<float>& magnitudes,
                                                                  const std::vector<double>* previous) {
  if (magnitudes.rows == 0)
    return {{}, previous ? *previous : std::vector<double>{}};
  const std::size_t cols = magnitudes.cols;
  // The previous row is kept in single precision: it only ever holds floats.
  std::vector<float> prev(cols), cur(cols);
  std::vector<double> flux;
  flux.reserve(magnitudes.rows);
  std::size_t first = 0;
  if (previous && previous->size() == cols) {
    std::copy(previous->begin(), previous->end(), prev.begin());
  } else {
    rows::log1p_clamped(magnitudes.row(0), prev.data(), cols);
    first = 1;
  }
  for (std::size_t t = first; t < magnitudes.rows; ++t) {
    rows::log1p_clamped(magnitudes.row(t), cur.data(), cols);
    flux.push_back(rows::rise(cur.data(), prev.data(), cols));
  }
  return {std::move(flux), std::vector<double>(prev.begin(), prev.end())};
}

std::pair<std::vector<double>, std::vector<double>> spectral_flux(const Matrix<float>& magnitudes,
                                                                  const std::vector<double>* previous) {
  return spectral_flux(view(magnitudes), previous);
}

// A centred box average that repeats the edge samples past either end. For example, size 3 on {3,
// 6, 9} gives {4, 6, 8}.
std::vector<double> moving_average(std::span<const double> signal, long long size) {
  std::vector<double> out(signal.begin(), signal.end());
  if (size <= 1 || signal.empty()) return out;
  const long long half = size / 2;
  const auto n = static_cast<long long>(signal.size());
  const double scale = 1.0 / static_cast<double>(size);
  auto at = [&](long long i) { return signal[static_cast<std::size_t>(std::clamp(i, 0LL, n - 1))]; };
  // A direct sum per output (no running sum), so flat stretches stay exactly flat.
  for (long long i = 0; i < n; ++i) {
    double sum = 0.0;
    const long long lo = i - half;
    const long long hi = lo + size;  // exclusive
    if (lo >= 0 && hi <= n) {
      const double* p = signal.data() + lo;
      for (long long k = 0; k < size; ++k) sum += p[k] * scale;
    } else {
      for (long long k = lo; k < hi; ++k) sum += at(k) * scale;
    }
    out[static_cast<std::size_t>(i)] = sum;
  }
  return out;
}

// A hop of 0 means non-overlapping windows, counted as n / window with any tail dropped; for
// example, 1000 samples with window 256 give 3 values. A signal shorter than one window gives no
// values.
std::vector<double> short_time_rms(std::span<const float> samples, long long window, long long hop) {
  if (hop == 0) hop = window;
  if (window <= 0 || hop <= 0)
    throw ValueError("窗口和步长必须为正数，收到 window=" + std::to_string(window) +
                     " hop=" + std::to_string(hop));
  const auto n = static_cast<long long>(samples.size());
  if (n < window) return {};
  const long long count = hop == window ? n / window : frame_count(n, window, hop);
  std::vector<double> out(static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) {
    const float* p = samples.data() + i * hop;
    double sum = 0.0;
    for (long long k = 0; k < window; ++k) sum += static_cast<double>(p[k]) * static_cast<double>(p[k]);
    out[static_cast<std::size_t>(i)] = std::sqrt(sum / static_cast<double>(window));
  }
  return out;
}

// Removes the mean, then zero-pads to a power of two above 2n - 1, so the circular correlation
// does not wrap around. For example, n = 100 gives 199, which needs 8 bits, so nfft = 256. The
// power spectrum is transformed back and every lag is divided by lag 0.
std::vector<double> autocorrelation(std::span<const double> signal) {
  const std::size_t n = signal.size();
  if (n == 0) return {};
  double mean = 0.0;
  for (double x : signal) mean += x;
  mean /= static_cast<double>(n);
  const unsigned long long m = 2 * n - 1;
  const int bits = 64 - __builtin_clzll(m);
  const std::size_t nfft = std::size_t{1} << bits;
  const std::size_t bins = nfft / 2 + 1;
  std::unique_ptr<double, FftwDeleter<double>> re(fftw_alloc_real(nfft));
  std::unique_ptr<fftw_complex, FftwDeleter<fftw_complex>> cx(fftw_alloc_complex(bins));
  double* x = re.get();
  for (std::size_t i = 0; i < n; ++i) x[i] = signal[i] - mean;
  std::fill(x + n, x + nfft, 0.0);
  const auto plans = plan_double(static_cast<int>(nfft));
  fftw_execute_dft_r2c(plans.forward, x, cx.get());
  for (std::size_t j = 0; j < bins; ++j) {
    const double a = cx.get()[j][0];
    const double b = cx.get()[j][1];
    cx.get()[j][0] = a * a + b * b;
    cx.get()[j][1] = 0.0;
  }
  fftw_execute_dft_c2r(plans.inverse, cx.get(), x);
  std::vector<double> out(n, 0.0);
  // FFTW's inverse transform is unscaled, hence the division by nfft. A constant signal gives all
  // zeros.
  const double lag0 = x[0] / static_cast<double>(nfft);
  if (lag0 <= EPS) return out;
  for (std::size_t i = 0; i < n; ++i) out[i] = (x[i] / static_cast<double>(nfft)) / lag0;
  out[0] = 1.0;
  return out;
}

// Needs a strict rise into the point and a non-strict fall after it, so on a plateau only its
// first sample counts. The two end points are never reported.
std::vector<std::size_t> local_maxima(std::span<const double> values) {
  std::vector<std::size_t> out;
  if (values.size() < 3) return out;
  for (std::size_t i = 1; i + 1 < values.size(); ++i)
    if (values[i] > values[i - 1] && values[i] >= values[i + 1]) out.push_back(i);
  return out;
}

// Returns the vertex of the parabola through a point and its two neighbours, as (offset from
// index, height). For example, {1, 3, 2} at index 1 gives offset ≈ 0.167 and height ≈ 3.04. End
// points and flat triples return offset 0 and the value itself.
std::pair<double, double> parabolic_peak(std::span<const double> values, long long index) {
  const auto n = static_cast<long long>(values.size());
  if (n == 0) return {0.0, 0.0};
  if (index <= 0 || index >= n - 1)
    return {0.0, values[static_cast<std::size_t>(std::clamp(index, 0LL, n - 1))]};
  const double l = values[static_cast<std::size_t>(index - 1)];
  const double m = values[static_cast<std::size_t>(index)];
  const double r = values[static_cast<std::size_t>(index + 1)];
  const double d = l - 2.0 * m + r;
  if (std::abs(d) < EPS) return {0.0, m};
  const double offset = 0.5 * (l - r) / d;
  return {offset, m - 0.25 * (l - r) * offset};
}

// When either input is constant, the denominator falls below EPS and 0 is returned instead of NaN.
double pearson(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size() || a.empty()) throw ValueError("pearson 两个输入长度必须相同且非空");
  const auto n = static_cast<double>(a.size());
  double ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i] - ma;
    const double y = b[i] - mb;
    sab += x * y;
    saa += x * x;
    sbb += y * y;
  }
  const double denom = std::sqrt(saa * sbb);
  if (denom < EPS) return 0.0;
  return sab / denom;
}

// Interpolates linearly at position q / 100 · (n - 1) in the sorted values. For example, q = 30
// over {10, 20, 30, 40, 50} gives index 1.2 and the value 22.
double percentile(std::span<const double> values, double q) {
  if (values.empty()) return NAN;
  std::vector<double> s(values.begin(), values.end());
  std::sort(s.begin(), s.end());
  const double index = (q / 100.0) * static_cast<double>(s.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(index));
  const std::size_t hi = std::min(lo + 1, s.size() - 1);
  const double t = index - static_cast<double>(lo);
  const double a = s[lo];
  const double b = s[hi];
  // numpy's lerp: from the nearer end, so t = 1 gives b exactly.
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// Works on a copy, because select_median reorders its buffer.
double median(std::span<const double> values) {
  if (values.empty()) return NAN;
  std::vector<double> s(values.begin(), values.end());
  return select_median(s.data(), s.size());
}

}  // namespace numbra::audio::dsp
