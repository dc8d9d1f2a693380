#include "numbra/audio/analysis/rows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

// This file is built with the vectoriser's full cost model, without errno from sqrt and
// without floating-point traps (see CMakeLists.txt): the loops below are plain loops the
// compiler turns into vector code. No fused multiply-add in any clone, so every clone
// rounds as the plain code does.
#if defined(__x86_64__) && defined(__GNUC__)
#define NUMBRA_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NUMBRA_ROW_CLONES
#endif

namespace numbra::audio::dsp::rows {

NUMBRA_ROW_CLONES void windowed(const float* src, const float* window, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = src[i] * window[i];
}

NUMBRA_ROW_CLONES void magnitudes(const float* cx, std::size_t n, float* out) {
  for (std::size_t j = 0; j < n; ++j) {
    const float re = cx[2 * j];
    const float im = cx[2 * j + 1];
    out[j] = std::sqrt(re * re + im * im);
  }
}

// The mantissa's logarithm by the Cephes polynomial, then log1p(x) = log(u) * x / (u - 1)
// with u = 1 + x, which keeps the precision for tiny x that forming 1 + x alone would lose.
NUMBRA_ROW_CLONES void log1p_clamped(const float* in, float* out, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    const float x = std::max(in[j], 0.0f);
    const float u = 1.0f + x;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(u);
    int e = int(bits >> 23) - 126;
    float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u);  // [0.5, 1)
    const bool low = m < 0.70710678f;
    e -= low ? 1 : 0;
    const float f = (low ? m + m : m) - 1.0f;
    const float z = f * f;
    float y = 7.0376836292e-2f;
    y = y * f - 1.1514610310e-1f;
    y = y * f + 1.1676998740e-1f;
    y = y * f - 1.2420140846e-1f;
    y = y * f + 1.4249322787e-1f;
    y = y * f - 1.6668057665e-1f;
    y = y * f + 2.0000714765e-1f;
    y = y * f - 2.4999993993e-1f;
    y = y * f + 3.3333331174e-1f;
    y = y * f * z;
    const float fe = float(e);
    y += -2.12194440e-4f * fe;
    y += -0.5f * z;
    const float log_u = f + y + 0.693359375f * fe;
    const float d = u - 1.0f;
    out[j] = d == 0.0f ? x : log_u * (x / (d == 0.0f ? 1.0f : d));
  }
}

// Four running sums, one per lane of a vector (the same order in every clone), added
// pairwise at the end. Written with vector types: the vectoriser keeps such sums in memory.
NUMBRA_ROW_CLONES double rise(const float* cur, float* prev, std::size_t n) {
  using F4 = float __attribute__((vector_size(16)));
  using D4 = double __attribute__((vector_size(32)));
  D4 acc = {0.0, 0.0, 0.0, 0.0};
  const D4 zero = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    F4 c, p;
    std::memcpy(&c, cur + j, sizeof c);
    std::memcpy(&p, prev + j, sizeof p);
    const D4 d = __builtin_convertvector(c, D4) - __builtin_convertvector(p, D4);
    acc += d > zero ? d : zero;
    std::memcpy(prev + j, &c, sizeof c);
  }
  double sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; j < n; ++j) {
    const double d = static_cast<double>(cur[j]) - static_cast<double>(prev[j]);
    if (d > 0.0) sum += d;
    prev[j] = cur[j];
  }
  return sum;
}

}  // namespace numbra::audio::dsp::rows
