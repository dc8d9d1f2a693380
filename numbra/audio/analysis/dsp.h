#pragma once
// Numeric building blocks of the audio analysis: windows, framing, block-wise magnitude
// spectra, chroma, flux, envelopes, autocorrelation, peaks and correlation.
//
// All spectra go through FFTW. Plans are made once per size under one process-wide mutex
// and then executed with FFTW's new-array interface, so every function here may be called
// from several threads at once. Magnitude spectra are 32-bit floats (the transform runs
// in single precision on the 32-bit samples); everything reduced from them is 64-bit.
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace numbra::audio::dsp {

inline constexpr double EPS = 1e-12;
inline constexpr double HARMONIC_WEIGHTS[3] = {1.0, 0.5, 0.33};

// A dense row-major matrix. resize() keeps the allocation when it shrinks or stays equal,
// so a buffer reused block after block allocates once.
template <class T>
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<T> data;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c, T value = T()) : rows(r), cols(c), data(r * c, value) {}
  void resize(std::size_t r, std::size_t c) {
    rows = r;
    cols = c;
    data.resize(r * c);
  }
  T* row(std::size_t i) { return data.data() + i * cols; }
  const T* row(std::size_t i) const { return data.data() + i * cols; }
  T& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  const T& operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};

// A read-only window onto some columns of a matrix (used to hand one frequency band of a
// spectrum block to spectral_flux without copying it).
template <class T>
struct MatrixView {
  const T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t stride = 0;
  const T* row(std::size_t i) const { return data + i * stride; }
};

template <class T>
MatrixView<T> view(const Matrix<T>& m, std::size_t col_begin = 0, std::size_t col_end = SIZE_MAX) {
  if (col_end > m.cols) col_end = m.cols;
  if (col_begin > col_end) col_begin = col_end;
  return {m.data.data() + col_begin, m.rows, col_end - col_begin, m.cols};
}

// Frames of a signal: views into it, never copies. A signal shorter than one frame is
// held as one zero-padded frame of its own.
class Frames {
 public:
  Frames() = default;
  Frames(const float* base, std::size_t count, std::size_t length, std::size_t hop)
      : base_(base), count_(count), length_(length), hop_(hop) {}
  explicit Frames(std::vector<float> padded)
      : padded_(std::move(padded)), count_(1), length_(padded_.size()), hop_(padded_.size()) {}

  std::size_t count() const { return count_; }
  std::size_t length() const { return length_; }
  std::size_t hop() const { return hop_; }
  std::span<const float> row(std::size_t i) const {
    if (!padded_.empty()) return {padded_.data(), length_};
    return {base_ + i * hop_, length_};
  }

 private:
  std::vector<float> padded_;
  const float* base_ = nullptr;
  std::size_t count_ = 0;
  std::size_t length_ = 0;
  std::size_t hop_ = 0;
};

// Window and framing.
std::vector<double> hann(long long size, bool periodic = true);
long long frame_count(long long samples, long long frame, long long hop);
Frames frame_signal(std::span<const float> signal, long long frame, long long hop);

// Spectra. The window defaults to the periodic Hann window of the frame length. `columns`
// keeps only the first columns (0: all frame / 2 + 1).
Matrix<float> magnitude_spectrum(const Frames& frames,
                                 std::optional<std::span<const double>> window = std::nullopt,
                                 std::size_t columns = 0);

// Magnitude spectra of a whole signal, produced 30 seconds of frames at a time. A block is
// valid until the next call of next(). `columns` limits the spectrum to its first columns
// (0: all frame / 2 + 1) for callers that only read a low band; the values are the same.
class SpectralBlocks {
 public:
  SpectralBlocks(std::span<const float> signal, long long frame, long long hop, double sample_rate,
                 double block_seconds = 30.0,
                 std::optional<std::span<const double>> window = std::nullopt,
                 std::size_t columns = 0);
  ~SpectralBlocks();
  SpectralBlocks(const SpectralBlocks&) = delete;
  SpectralBlocks& operator=(const SpectralBlocks&) = delete;

  bool next();
  const Matrix<float>& block() const { return block_; }
  long long start() const { return start_; }
  long long total_frames() const { return total_; }
  long long frames_per_block() const { return per_block_; }

 private:
  std::span<const float> signal_;
  std::size_t frame_;
  std::size_t hop_;
  std::size_t columns_;
  long long total_ = 0;
  long long per_block_ = 1;
  long long start_ = -1;
  long long next_start_ = 0;
  std::vector<float> window_;
  Matrix<float> block_;
  float* in_ = nullptr;
  void* out_ = nullptr;
  void* plan_ = nullptr;
};

// Chroma.
std::vector<double> pitch_coordinate(std::span<const double> frequencies, double reference,
                                     int bins_per_octave);
Matrix<double> chroma_filterbank(double sample_rate, long long n_fft, double fmin = 65.0,
                                 double fmax = 5000.0, int bins_per_octave = 24,
                                 std::optional<double> reference = std::nullopt);
Matrix<double> chroma_from_spectrum(const Matrix<float>& magnitudes, const Matrix<double>& filterbank);
Matrix<double> harmonic_sum(const Matrix<double>& chroma,
                            std::span<const double> weights = HARMONIC_WEIGHTS);
// Along the last axis: each row scaled to unit Euclidean length (zero rows stay zero).
Matrix<double> l2_normalize(const Matrix<double>& a);
std::vector<double> l2_normalize(std::span<const double> v);

// Filters and envelopes.
// Along axis 0 (time): each column median-filtered with edge repetition.
Matrix<double> median_filter(const Matrix<double>& a, int size = 9);
std::vector<double> median_filter(std::span<const double> v, int size = 9);
// (flux values, last log-magnitude row). Pass the returned row as `previous` for the next
// block so that block-wise flux equals whole-signal flux.
std::pair<std::vector<double>, std::vector<double>> spectral_flux(
    const MatrixView<float>& magnitudes, const std::vector<double>* previous = nullptr);
std::pair<std::vector<double>, std::vector<double>> spectral_flux(
    const Matrix<float>& magnitudes, const std::vector<double>* previous = nullptr);
std::vector<double> moving_average(std::span<const double> signal, long long size);
std::vector<double> short_time_rms(std::span<const float> samples, long long window, long long hop = 0);

// Correlation and peaks.
std::vector<double> autocorrelation(std::span<const double> signal);
std::vector<std::size_t> local_maxima(std::span<const double> values);
std::pair<double, double> parabolic_peak(std::span<const double> values, long long index);
double pearson(std::span<const double> a, std::span<const double> b);

// Statistics as numpy computes them: percentile with linear interpolation between order
// statistics (q in 0..100) and the median (mean of the two middle values of an even count).
double percentile(std::span<const double> values, double q);
double median(std::span<const double> values);

// Floor division and remainder (Python's // and % on numbers).
template <std::integral A, std::integral B>
long long floor_div(A a_, B b_) {
  const auto a = static_cast<long long>(a_);
  const auto b = static_cast<long long>(b_);
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
template <std::integral A, std::integral B>
long long floor_mod(A a, B b) {
  return static_cast<long long>(a) - floor_div(a, b) * static_cast<long long>(b);
}
double floor_mod(double a, double b);

}  // namespace numbra::audio::dsp
