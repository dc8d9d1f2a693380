/*
 * Checks the numeric helpers used by audio analysis: Hann windows, framing, block-wise magnitude
 * spectra, spectral flux, the chroma filterbank, harmonic summing, normalisation and smoothing,
 * autocorrelation, peak picking and numpy- or Python-style statistics. Many cases check that a
 * block-wise or vectorised path gives the same numbers as the whole-signal or plain scalar
 * computation. Errors are compared by message text through error_of.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "numbra/audio/analysis/dsp.h"
#include "numbra/audio/analysis/rows.h"
#include "numbra/support/errors.h"
#include "tests/fixtures/synth.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::audio::dsp;
using test_support::error_of;

TEST(dsp, hann_windows_and_their_errors) {
  // The default window is periodic, so hann(4) is 0.5 - 0.5cos(2πk/4), which gives 0, 0.5, 1, 0.5.
  // The symmetric form ends in zero at both sides, and length 1 gives [1].
  EXPECT_EQ(hann(1), std::vector<double>{1.0});
  const auto p = hann(4);
  EXPECT_DOUBLE_EQ(p[0], 0.0);
  EXPECT_DOUBLE_EQ(p[1], 0.5);
  EXPECT_DOUBLE_EQ(p[2], 1.0);
  const auto s = hann(5, false);
  EXPECT_DOUBLE_EQ(s[4], 0.0);  // symmetric: both ends zero
  EXPECT_EQ(error_of([] { hann(0); }), "窗长必须 ≥1，收到 0");
}

TEST(dsp, frame_count_and_framing_pad_only_short_signals) {
  // With frame 2048 and hop 256, any non-empty signal up to one frame gives one padded frame.
  // After that the count is 1 + floor((n - 2048) / 256): 2303 gives 1 and 2304 gives 2.
  struct Case { long long n; long long expect; } cases[] = {{0, 0}, {100, 1}, {2048, 1}, {2303, 1}, {2304, 2}};
  for (const auto& c : cases) EXPECT_EQ(frame_count(c.n, 2048, 256), c.expect) << c.n;
  EXPECT_EQ(error_of([] { frame_count(10, 0, 1); }), "frame 和 hop 必须是正整数");
  EXPECT_EQ(error_of([] { frame_signal(std::vector<float>(10), 2048, -1); }),
            "frame 和 hop 必须是正整数，收到 frame=2048 hop=-1");

  // A signal shorter than one frame is zero-padded after its last sample.
  std::vector<float> sig(100, 1.0f);
  const auto f = frame_signal(sig, 2048, 256);
  ASSERT_EQ(f.count(), 1u);
  ASSERT_EQ(f.row(0).size(), 2048u);
  EXPECT_EQ(f.row(0)[99], 1.0f);
  EXPECT_EQ(f.row(0)[100], 0.0f);
  EXPECT_EQ(f.row(0)[2047], 0.0f);

  std::vector<float> ramp(3000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  // For 3000 samples, 1 + floor(952 / 256) = 4 frames. Frame 3 starts at 3 × 256 = 768 and points
  // into the input, so the input must outlive the frames.
  const auto g = frame_signal(ramp, 2048, 256);
  ASSERT_EQ(g.count(), 4u);
  EXPECT_EQ(g.row(3).data(), ramp.data() + 768);  // a view, not a copy
  EXPECT_EQ(frame_signal(std::vector<float>{}, 2048, 256).count(), 0u);
}

TEST(dsp, spectral_blocks_equal_the_whole_signal_framed_at_once) {
  const auto sig = synth::noise(3.3, 0.5, 3);
  // One-second blocks at hop 256: 86 frames a block, several blocks and a short last one.
  SpectralBlocks blocks(sig, 2048, 256, synth::SR, 1.0);
  EXPECT_EQ(blocks.frames_per_block(), 86);
  const auto whole = magnitude_spectrum(frame_signal(sig, 2048, 256));
  long long expected_start = 0;
  int count = 0;
  while (blocks.next()) {
    ASSERT_EQ(blocks.start(), expected_start);
    const auto& b = blocks.block();
    for (std::size_t r = 0; r < b.rows; ++r)
      for (std::size_t j = 0; j < b.cols; ++j)
        ASSERT_FLOAT_EQ(b(r, j), whole(static_cast<std::size_t>(blocks.start()) + r, j));
    expected_start += static_cast<long long>(b.rows);
    ++count;
  }
  EXPECT_EQ(expected_start, static_cast<long long>(whole.rows));
  EXPECT_EQ(count, 4);

  // An empty signal yields no block at all.
  SpectralBlocks none(std::vector<float>{}, 2048, 256, synth::SR);
  EXPECT_FALSE(none.next());
  // frames_per_block is fixed at construction, even for a signal shorter than one hop.
  EXPECT_EQ(SpectralBlocks(std::vector<float>(10), 4096, 4096, 22050).frames_per_block(), 161);
}

TEST(dsp, magnitude_spectrum_of_a_bin_centred_sine_peaks_at_its_bin) {
  // 40 × SR / 2048 Hz lies exactly on bin 40, so the windowed frame peaks there with no split
  // between neighbouring bins.
  const double hz = 40.0 * synth::SR / 2048.0;
  const auto sig = synth::sine(hz, 0.2);
  const auto m = magnitude_spectrum(frame_signal(sig, 2048, 2048));
  const float* row = m.row(0);
  EXPECT_EQ(std::max_element(row, row + m.cols) - row, 40);
  EXPECT_NEAR(row[40], 0.5 * 2048 / 4, 1.0);  // amplitude x N/2 x Hann mean 0.5
}

TEST(dsp, flux_carried_across_blocks_equals_whole_signal_flux) {
  const auto sig = synth::noise(2.0, 0.5, 5);
  const auto whole = magnitude_spectrum(frame_signal(sig, 2048, 256));
  // Besides one flux value per pair of adjacent frames, spectral_flux returns the last frame's
  // row. Passing that row as prev to the next block's call adds the flux across the block
  // boundary, so the joined values match the whole signal's flux.
  const auto [flux, last] = spectral_flux(whole);
  EXPECT_EQ(flux.size(), whole.rows - 1);
  SpectralBlocks blocks(sig, 2048, 256, synth::SR, 0.5);
  std::vector<double> joined, prev;
  bool first = true;
  while (blocks.next()) {
    auto [f, l] = spectral_flux(blocks.block(), first ? nullptr : &prev);
    joined.insert(joined.end(), f.begin(), f.end());
    prev = l;
    first = false;
  }
  ASSERT_EQ(joined.size(), flux.size());
  for (std::size_t i = 0; i < flux.size(); ++i) ASSERT_NEAR(joined[i], flux[i], 1e-9 * (1 + flux[i]));
  EXPECT_EQ(prev, last);

  Matrix<float> ten(10, 3, 1.0f);
  EXPECT_EQ(spectral_flux(ten).first.size(), 9u);
  // Only rising energy counts.
  Matrix<float> updown(3, 1);
  updown(0, 0) = 0.0f;
  updown(1, 0) = 1.0f;
  updown(2, 0) = 0.0f;
  // Flux sums only rises in log1p magnitude: 0 to 1 gives log1p(1) = log 2, and 1 to 0 gives 0.
  const auto ud = spectral_flux(updown).first;
  EXPECT_NEAR(ud[0], std::log(2.0), 1e-7);  // single precision
  EXPECT_EQ(ud[1], 0.0);
  // The logarithm keeps float precision from the faintest bins to the loudest.
  for (const float v : {1e-9f, 3e-6f, 1e-3f, 0.29f, 0.5f, 0.71f, 1.0f, 3.0f, 1e4f, 3e38f}) {
    Matrix<float> rise(2, 1);
    rise(0, 0) = 0.0f;
    rise(1, 0) = v;
    EXPECT_NEAR(spectral_flux(rise).first[0], std::log1p(double(v)), 2.5e-7 * std::log1p(double(v))) << v;
  }
}

// The vector loops and their scalar tails, at every length around the vector widths.
TEST(dsp, row_loops_match_plain_arithmetic_at_every_length) {
  // The pattern mixes negatives, negative zero, tiny and huge values. Buffers are 2n long because
  // magnitudes reads n interleaved real and imaginary pairs.
  const float pattern[] = {0.0f, -2.0f, 1e-9f, 3e-6f, 0.29f, 0.71f, 1.0f, 3.0f, 1e4f, 3e38f, -0.0f, 0.5f, 7.25f};
  // Lengths 0 through 37 cover the empty case and every length of scalar tail after the vector
  // part.
  for (std::size_t n = 0; n <= 37; ++n) {
    std::vector<float> a(2 * n), b(2 * n), out(2 * n);
    for (std::size_t i = 0; i < 2 * n; ++i) {
      a[i] = pattern[i % std::size(pattern)];
      b[i] = pattern[(i * 5 + 3) % std::size(pattern)] * 0.5f;
    }
    rows::windowed(a.data(), b.data(), n, out.data());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], a[i] * b[i]) << n << " " << i;
    std::vector<float> cx(2 * n);
    for (std::size_t i = 0; i < 2 * n; ++i) cx[i] = std::fmod(a[i], 100.0f) - b[i] * 1e-3f;
    rows::magnitudes(cx.data(), n, out.data());
    for (std::size_t j = 0; j < n; ++j)
      ASSERT_EQ(out[j], std::sqrt(cx[2 * j] * cx[2 * j] + cx[2 * j + 1] * cx[2 * j + 1])) << n << " " << j;
    rows::log1p_clamped(a.data(), out.data(), n);
    for (std::size_t j = 0; j < n; ++j) {
      const double want = std::log1p(std::max(0.0, double(a[j])));
      // Negative inputs are clamped to zero before log1p, so they yield 0.
      ASSERT_NEAR(out[j], want, 2.5e-7 * want) << n << " " << a[j];
    }
    std::vector<float> cur(a.begin(), a.begin() + n), prev(b.begin(), b.begin() + n);
    double want = 0.0;
    for (std::size_t j = 0; j < n; ++j) want += std::max(0.0, double(cur[j]) - double(prev[j]));
    ASSERT_NEAR(rows::rise(cur.data(), prev.data(), n), want, 1e-12 * want) << n;
    // rise also copies cur into prev, so the caller's previous row advances with each call.
    ASSERT_EQ(prev, cur) << n;
  }
}

TEST(dsp, chroma_filterbank_puts_a_bin_14_cents_above_c4_wholly_on_c) {
  // The filterbank has 12 pitch-class rows and n_fft / 2 + 1 = 2049 columns. Bin 49 is 49 × 22050
  // / 4096 ≈ 263.8 Hz, about 14 cents above 4 × 65.406 Hz, so all of its weight goes to C and each
  // column's weights sum to 1.
  const auto fb = chroma_filterbank(22050, 4096, 65.0, 5000.0, 24, 65.406);
  ASSERT_EQ(fb.rows, 12u);
  ASSERT_EQ(fb.cols, 2049u);
  double sum = 0.0;
  for (std::size_t p = 0; p < 12; ++p) sum += fb(p, 49);
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_NEAR(fb(0, 49), 1.0, 1e-12);
  for (std::size_t p = 0; p < 12; ++p) EXPECT_EQ(fb(p, 0), 0.0);  // DC
  // Bin 2000 is about 10.8 kHz, above fmax, so like DC it gets no weight.
  for (std::size_t p = 0; p < 12; ++p) EXPECT_EQ(fb(p, 2000), 0.0);  // above fmax
  EXPECT_EQ(error_of([] { chroma_filterbank(22050, 4096, 65.0, 5000.0, 10); }),
            "bins_per_octave 必须是 12 的整数倍，收到 10");
}

TEST(dsp, chroma_filterbank_splits_quarter_tones_between_neighbours) {
  // The reference is placed so that FFT bin 300 lies a chosen number of cents above it.
  const double bin_hz = 300.0 * 22050.0 / 4096.0;
  struct Case { double cents; std::size_t lower; std::size_t upper; double w_lower; } cases[] = {
      {200.0, 2, 2, 1.0},   // exactly on D
      {240.0, 2, 2, 1.0},   // up to 50 cents above D: still D
      {175.0, 1, 2, 0.5},   // 25 cents below D: half C#, half D
      {275.0, 2, 3, 0.5},   // 75 cents above D: half D, half D#
      {-25.0, 11, 0, 0.5},  // below the reference wraps to B (floor division)
  };
  for (const auto& c : cases) {
    const double ref = bin_hz / std::pow(2.0, c.cents / 1200.0);
    const auto fb = chroma_filterbank(22050, 4096, ref / 2.0, 5000.0, 24, ref);
    EXPECT_NEAR(fb(c.lower, 300), c.w_lower, 1e-9) << c.cents;
    EXPECT_NEAR(fb(c.upper, 300), c.lower == c.upper ? 1.0 : 1.0 - c.w_lower, 1e-9) << c.cents;
  }
  const std::vector<double> f = {0.0, 130.0};
  // pitch_coordinate counts bins_per_octave steps above fmin: 130 Hz is one octave above 65 Hz, so
  // it maps to 24, and 0 Hz maps to minus infinity.
  const auto coord = pitch_coordinate(f, 65.0, 24);
  EXPECT_TRUE(std::isinf(coord[0]) && coord[0] < 0);
  EXPECT_DOUBLE_EQ(coord[1], 24.0);
}

TEST(dsp, harmonic_sum_credits_the_fifth_below) {
  Matrix<double> c(1, 12, 0.0);
  c(0, 7) = 1.0;  // G
  // With only G set, G's own value becomes 1.5 and C, a fifth below, receives 0.33; every other
  // class stays zero.
  const auto h = harmonic_sum(c);
  for (std::size_t p = 0; p < 12; ++p) {
    const double expect = p == 7 ? 1.5 : (p == 0 ? 0.33 : 0.0);
    EXPECT_NEAR(h(0, p), expect, 1e-12) << p;
  }
}

TEST(dsp, normalisation_filters_and_averages) {
  // An all-zero vector comes back as zeros instead of being divided by zero, and {3, 4} is divided
  // by 5.
  EXPECT_EQ(l2_normalize(std::vector<double>{0, 0, 0}), (std::vector<double>{0, 0, 0}));
  const auto n = l2_normalize(std::vector<double>{3, 4});
  EXPECT_DOUBLE_EQ(n[0], 0.6);

  // Edge repetition: the spike at the end survives a window of 3 only where it dominates.
  EXPECT_EQ(median_filter(std::vector<double>{1, 5, 1, 1, 9}, 3), (std::vector<double>{1, 1, 1, 1, 9}));
  EXPECT_EQ(median_filter(std::vector<double>{4, 2}, 1), (std::vector<double>{4, 2}));
  // An even window takes the mean of the two middle values.
  EXPECT_EQ(median_filter(std::vector<double>{1, 2, 3, 4}, 2), (std::vector<double>{1, 1.5, 2.5, 3.5}));

  const auto ma = moving_average(std::vector<double>{1, 2, 3, 4, 5}, 3);
  EXPECT_DOUBLE_EQ(ma[0], 4.0 / 3.0);  // edge repeated: (1 + 1 + 2) / 3
  EXPECT_DOUBLE_EQ(ma[2], 3.0);
  // The end repeats the last value: (4 + 5 + 5) / 3.
  EXPECT_DOUBLE_EQ(ma[4], 14.0 / 3.0);
  EXPECT_EQ(moving_average(std::vector<double>{}, 3).size(), 0u);

  const std::vector<float> s = {1, -1, 1, -1, 2, 2, 2, 2, 3};
  // The hop defaults to the window here. The windows [1,-1,1,-1] and [2,2,2,2] give RMS 1 and 2,
  // and the leftover ninth sample is dropped. With hop 2 the starts are 0, 2 and 4.
  EXPECT_EQ(short_time_rms(s, 4), (std::vector<double>{1.0, 2.0}));  // tail dropped
  EXPECT_EQ(short_time_rms(s, 20).size(), 0u);
  EXPECT_EQ(short_time_rms(s, 4, 2).size(), 3u);
  EXPECT_EQ(error_of([] { short_time_rms(std::vector<float>(8), 0, 0); }),
            "窗口和步长必须为正数，收到 window=0 hop=0");
}

TEST(dsp, autocorrelation_is_linear_and_normalised) {
  // A constant signal has no variance, so every lag is 0 instead of NaN, and an empty input
  // returns empty.
  EXPECT_EQ(autocorrelation(std::vector<double>(50, 3.0)), std::vector<double>(50, 0.0));
  EXPECT_TRUE(autocorrelation(std::vector<double>{}).empty());
  std::vector<double> x(37);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7 * static_cast<double>(i)) + 0.01 * static_cast<double>(i * i % 7);
  const auto ac = autocorrelation(x);
  ASSERT_EQ(ac.size(), x.size());
  EXPECT_EQ(ac[0], 1.0);
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double r0 = 0.0;
  for (double v : x) r0 += (v - mean) * (v - mean);
  // Each lag sums only the N - lag overlapping products, so lag 36 is a single product, and the
  // sum is divided by the lag-0 sum rather than by the overlap length.
  for (std::size_t lag : {1u, 5u, 36u}) {
    double r = 0.0;
    for (std::size_t i = 0; i + lag < x.size(); ++i) r += (x[i] - mean) * (x[i + lag] - mean);
    EXPECT_NEAR(ac[lag], r / r0, 1e-12) << lag;  // no circular wrap-around
  }
}

TEST(dsp, peaks_parabolas_and_correlation) {
  // A plateau reports its first index, and endpoints are never maxima.
  EXPECT_EQ(local_maxima(std::vector<double>{0, 1, 1, 0}), std::vector<std::size_t>{1});
  EXPECT_TRUE(local_maxima(std::vector<double>{1, 0, 1}).empty());
  EXPECT_TRUE(local_maxima(std::vector<double>{1, 2}).empty());

  // For {0, 2, 1} the vertex offset is 0.5(a - c) / (a - 2b + c) = -0.5 / -3 = 1/6, and its value
  // is above the sample. At index 0 or the last index no parabola is fitted: the offset is 0 and
  // the value is the sample.
  EXPECT_EQ(parabolic_peak(std::vector<double>{1, 2, 1}, 1), (std::pair<double, double>{0.0, 2.0}));
  const auto [off, val] = parabolic_peak(std::vector<double>{0, 2, 1}, 1);
  EXPECT_NEAR(off, 1.0 / 6.0, 1e-12);
  EXPECT_GT(val, 2.0);
  EXPECT_EQ(parabolic_peak(std::vector<double>{3, 2, 1}, 0), (std::pair<double, double>{0.0, 3.0}));
  EXPECT_EQ(parabolic_peak(std::vector<double>{3, 2, 1}, 2), (std::pair<double, double>{0.0, 1.0}));

  // A constant input gives 0 instead of NaN. For the second pair the deviations give a covariance
  // sum of 4.5 and squared sums of 2 and 61/6.
  EXPECT_EQ(pearson(std::vector<double>{2, 2, 2}, std::vector<double>{1, 2, 3}), 0.0);
  EXPECT_NEAR(pearson(std::vector<double>{1, 2, 3}, std::vector<double>{2, 4, 6.5}), 4.5 / std::sqrt(2.0 * 61.0 / 6.0), 1e-12);
  EXPECT_EQ(error_of([] { pearson(std::vector<double>{1, 2}, std::vector<double>{1, 2, 3}); }),
            "pearson 两个输入长度必须相同且非空");
  EXPECT_EQ(error_of([] { pearson(std::vector<double>{}, std::vector<double>{}); }),
            "pearson 两个输入长度必须相同且非空");
}

TEST(dsp, statistics_and_floor_arithmetic_follow_numpy_and_python) {
  const std::vector<double> v = {4, 1, 3, 2};
  // Linear interpolation on the sorted values 1,2,3,4: the 25th percentile sits at position 0.75,
  // which gives 1.75.
  EXPECT_DOUBLE_EQ(percentile(v, 25), 1.75);
  EXPECT_DOUBLE_EQ(percentile(v, 50), 2.5);
  EXPECT_DOUBLE_EQ(percentile(v, 100), 4.0);
  EXPECT_DOUBLE_EQ(percentile(v, 0), 1.0);
  EXPECT_DOUBLE_EQ(median(v), 2.5);
  EXPECT_DOUBLE_EQ(median(std::vector<double>{5, 1, 3}), 3.0);

  // Division and remainder round toward minus infinity, so a remainder takes the divisor's sign:
  // -1 mod 12 is 11 and -0.25 mod 0.5 is 0.25.
  EXPECT_EQ(floor_div(-1, 2), -1);
  EXPECT_EQ(floor_mod(-1, 12), 11);
  EXPECT_EQ(floor_mod(13, 12), 1);
  EXPECT_DOUBLE_EQ(floor_mod(-0.25, 0.5), 0.25);
  EXPECT_DOUBLE_EQ(floor_mod(1.25, 0.5), 0.25);
}
