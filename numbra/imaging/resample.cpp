// Separable Lanczos-3 resampling; downscaling widens the kernel so every source pixel
// contributes (no aliasing), as image libraries do.
#include "numbra/imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace numbra::imaging::detail {

namespace {

constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0) return 1;
  x *= M_PI;
  return std::sin(x) / x;
}

double lanczos(double x) { return (x > -kSupport && x < kSupport) ? sinc(x) * sinc(x / kSupport) : 0.0; }

// For each output index: first input index and normalised weights.
struct Kernel {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // count.size() rows of `stride` weights
  int stride = 0;
};

Kernel make_kernel(int in, int out) {
  Kernel k;
  double scale = double(in) / out;
  double filter_scale = std::max(scale, 1.0);
  double support = kSupport * filter_scale;
  k.stride = int(std::ceil(support)) * 2 + 1;
  k.first.resize(out);
  k.count.resize(out);
  k.weights.assign(std::size_t(out) * k.stride, 0.f);
  std::vector<double> w(k.stride);
  for (int i = 0; i < out; ++i) {
    double centre = (i + 0.5) * scale;
    int lo = std::max(int(centre - support + 0.5), 0);
    int hi = std::min(int(centre + support + 0.5), in);
    int n = std::min(hi - lo, k.stride);
    double total = 0;
    for (int j = 0; j < n; ++j) total += w[j] = lanczos((j + lo - centre + 0.5) / filter_scale);
    for (int j = 0; j < n; ++j) k.weights[std::size_t(i) * k.stride + j] = float(total != 0 ? w[j] / total : 0);
    k.first[i] = lo;
    k.count[i] = n;
  }
  return k;
}

inline std::uint32_t clamp_channel(float v) {
  int x = int(std::lround(v));
  return std::uint32_t(std::clamp(x, 0, 255));
}

// Resamples `lines` lines of `in` samples each (sample j of line l at src[l * line_step + j * step]).
void pass(const std::uint32_t* src, std::uint32_t* dst, int lines, int in, int out, std::size_t src_line,
          std::size_t src_step, std::size_t dst_line, std::size_t dst_step) {
  Kernel k = make_kernel(in, out);
  for (int l = 0; l < lines; ++l) {
    const std::uint32_t* s = src + l * src_line;
    std::uint32_t* d = dst + l * dst_line;
    for (int i = 0; i < out; ++i) {
      const float* w = &k.weights[std::size_t(i) * k.stride];
      float r = 0, g = 0, b = 0;
      const std::uint32_t* p = s + k.first[i] * src_step;
      for (int j = 0; j < k.count[i]; ++j, p += src_step) {
        std::uint32_t v = *p;
        r += w[j] * float((v >> 16) & 255);
        g += w[j] * float((v >> 8) & 255);
        b += w[j] * float(v & 255);
      }
      d[i * dst_step] = 0xff000000u | (clamp_channel(r) << 16) | (clamp_channel(g) << 8) | clamp_channel(b);
    }
  }
}

}  // namespace

void lanczos_resize(const std::uint32_t* src, int sw, int sh, std::uint32_t* dst, int dw, int dh) {
  if (dw <= 0 || dh <= 0) return;
  if (sw <= 0 || sh <= 0) {
    std::fill_n(dst, std::size_t(dw) * dh, 0xff000000u);
    return;
  }
  if (sw == dw && sh == dh) {
    std::copy_n(src, std::size_t(sw) * sh, dst);
    return;
  }
  // Horizontal pass over the source rows, then vertical over the columns.
  std::vector<std::uint32_t> mid(std::size_t(dw) * sh);
  if (sw == dw)
    std::copy_n(src, mid.size(), mid.data());
  else
    pass(src, mid.data(), sh, sw, dw, std::size_t(sw), 1, std::size_t(dw), 1);
  if (sh == dh)
    std::copy_n(mid.data(), mid.size(), dst);
  else
    pass(mid.data(), dst, dw, sh, dh, 1, std::size_t(dw), 1, std::size_t(dw));
}

}  // namespace numbra::imaging::detail
