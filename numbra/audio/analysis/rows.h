#pragma once
// The inner loops of the spectra, one frame's row at a time: windowing, magnitudes, the
// logarithm and the rising part of a difference. Vectorised, with an AVX2 version chosen
// at load time where the processor has it; every version gives the same values.
#include <cstddef>

namespace numbra::audio::dsp::rows {

// out[i] = src[i] * window[i].
void windowed(const float* src, const float* window, std::size_t n, float* out);

// out[j] = |cx[j]| for n interleaved (re, im) pairs.
void magnitudes(const float* cx, std::size_t n, float* out);

// out[j] = log(1 + max(in[j], 0)) in single precision, within 2 ulp of log1pf.
void log1p_clamped(const float* in, float* out, std::size_t n);

// The sum over j of max(cur[j] - prev[j], 0), in double precision; then prev = cur.
double rise(const float* cur, float* prev, std::size_t n);

}  // namespace numbra::audio::dsp::rows
