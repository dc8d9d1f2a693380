// Separable Lanczos-3 resampling; downscaling widens the kernel so every source pixel
// contributes (no aliasing), as image libraries do.
#include "numbra/imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "numbra/support/threads.h"

namespace numbra::imaging::detail {

namespace {

constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0) return 1;
  x *= M_PI;
  return std::sin(x) / x;
}

double lanczos(double x) { return (x > -kSupport && x < kSupport) ? sinc(x) * sinc(x / kSupport) : 0.0; }

// The input rows [lo, hi) the filter of output index i reads: the one rule the kernel and
// the row queries share.
struct Span {
  int lo = 0, hi = 0;
};
Span span_of(int in, int out, int i) {
  const double scale = double(in) / out;
  const double support = kSupport * std::max(scale, 1.0);
  const int stride = int(std::ceil(support)) * 2 + 1;
  const double centre = (i + 0.5) * scale;
  const int lo = std::max(int(centre - support + 0.5), 0);
  const int hi = std::min(int(centre + support + 0.5), in);
  return {lo, lo + std::max(0, std::min(hi - lo, stride))};
}

// For the output indices [base, base + first.size()): first input index and normalised weights.
struct Kernel {
  int base = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // count.size() rows of `stride` weights
  int stride = 0;
};

Kernel make_kernel(int in, int out, int i0, int i1) {
  Kernel k;
  double scale = double(in) / out;
  double filter_scale = std::max(scale, 1.0);
  double support = kSupport * filter_scale;
  k.base = i0;
  k.stride = int(std::ceil(support)) * 2 + 1;
  k.first.resize(i1 - i0);
  k.count.resize(i1 - i0);
  k.weights.assign(std::size_t(i1 - i0) * k.stride, 0.f);
  std::vector<double> w(k.stride);
  for (int i = i0; i < i1; ++i) {
    const Span s = span_of(in, out, i);
    double centre = (i + 0.5) * scale;
    const int lo = s.lo, n = s.hi - s.lo, r = i - i0;
    double total = 0;
    for (int j = 0; j < n; ++j) total += w[j] = lanczos((j + lo - centre + 0.5) / filter_scale);
    for (int j = 0; j < n; ++j) k.weights[std::size_t(r) * k.stride + j] = float(total != 0 ? w[j] / total : 0);
    k.first[r] = lo;
    k.count[r] = n;
  }
  return k;
}
Kernel make_kernel(int in, int out) { return make_kernel(in, out, 0, out); }

inline std::uint8_t clamp_channel(float v) {
  v += 0.5f;
  return v <= 0.f ? 0 : v >= 255.f ? 255 : std::uint8_t(v);
}

// A score is mostly paper: where every pixel a filter reads has one colour, the weighted
// sum is that colour again (the weights add up to 1 well within rounding), so such outputs
// are copied, not summed. The others are summed in the same order as one channel at a time
// would be, the channels side by side in a vector, so the result is the same to the bit.
typedef float Float4 __attribute__((vector_size(16)));

// Rows y0..y1 of 0xffRRGGBB words to rows of packed RGB bytes, resampled along the row.
void horizontal(const Kernel& k, const std::uint32_t* src, int sw, int y0, int y1, std::uint8_t* dst, int dw) {
  std::vector<Float4> px(static_cast<std::size_t>(sw));
  std::vector<int> same(static_cast<std::size_t>(sw));  // how many pixels from x on equal pixel x
  for (int y = y0; y < y1; ++y) {
    const std::uint32_t* s = src + std::size_t(y) * sw;
    std::uint8_t* d = dst + std::size_t(y) * dw * 3;
    same[sw - 1] = 1;
    for (int x = sw - 2; x >= 0; --x) same[x] = s[x] == s[x + 1] ? same[x + 1] + 1 : 1;
    auto copy = [&](int i, std::uint32_t v) {
      d[i * 3] = std::uint8_t(v >> 16), d[i * 3 + 1] = std::uint8_t(v >> 8), d[i * 3 + 2] = std::uint8_t(v);
    };
    if (same[0] >= sw) {
      for (int i = 0; i < dw; ++i) copy(i, s[0]);
      continue;
    }
    bool converted = false;
    for (int i = 0; i < dw; ++i) {
      const int f = k.first[i], n = k.count[i];
      if (n > 0 && same[f] >= n) {
        copy(i, s[f]);
        continue;
      }
      if (!converted) {
        for (int x = 0; x < sw; ++x) {
          const std::uint32_t v = s[x];
          px[x] = Float4{float((v >> 16) & 255), float((v >> 8) & 255), float(v & 255), 0.f};
        }
        converted = true;
      }
      const float* w = &k.weights[std::size_t(i) * k.stride];
      Float4 acc{0.f, 0.f, 0.f, 0.f};
      for (int j = 0; j < n; ++j) acc += w[j] * px[f + j];
      d[i * 3] = clamp_channel(acc[0]), d[i * 3 + 1] = clamp_channel(acc[1]), d[i * 3 + 2] = clamp_channel(acc[2]);
    }
  }
}

// Columns of packed RGB rows are looked at in chunks: a chunk of one colour in every row a
// filter reads is that colour in the output.
constexpr int kChunk = 16;
constexpr std::uint32_t kMixed = 0xffffffffu;  // a chunk of more than one colour

// The colour of each chunk of a packed RGB row, or kMixed.
void chunk_colours(const std::uint8_t* row, int w, std::uint32_t* out) {
  for (int c = 0, x0 = 0; x0 < w; ++c, x0 += kChunk) {
    const std::uint8_t* p = row + std::size_t(x0) * 3;
    const std::size_t bytes = std::size_t(std::min(kChunk, w - x0)) * 3;
    bool one = true;
    for (std::size_t i = 3; i < bytes && one; ++i) one = p[i] == p[i - 3];
    out[c] = one ? std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2] : kMixed;
  }
}

// Output rows y0..y1 from packed RGB rows resampled down the columns, a whole row at a time
// (contiguous memory). `src` starts at source row `src_row0`, `colours` (chunks a row) likewise;
// `dst` at output row `dst_row0`.
void vertical(const Kernel& k, const std::uint8_t* src, const std::uint32_t* colours, int src_row0, int w,
              std::uint32_t* dst, int dst_row0, int y0, int y1) {
  const std::size_t n = std::size_t(w) * 3;
  const int chunks = (w + kChunk - 1) / kChunk;
  std::vector<float> acc(n + 4);
  for (int y = y0; y < y1; ++y) {
    const std::size_t r = std::size_t(y - k.base);
    const float* wt = &k.weights[r * k.stride];
    const int first = k.first[r] - src_row0, count = k.count[r];
    std::uint32_t* d = dst + std::size_t(y - dst_row0) * w;
    // Runs of chunks that need summing, [c0, c1).
    for (int c0 = 0; c0 < chunks;) {
      auto flat = [&](int c) {
        const std::uint32_t v = colours[std::size_t(first) * chunks + c];
        if (v == kMixed || count <= 0) return kMixed;
        for (int j = 1; j < count; ++j)
          if (colours[std::size_t(first + j) * chunks + c] != v) return kMixed;
        return v;
      };
      if (const std::uint32_t v = flat(c0); v != kMixed) {
        std::fill(d + c0 * kChunk, d + std::min(w, (c0 + 1) * kChunk), 0xff000000u | v);
        ++c0;
        continue;
      }
      int c1 = c0 + 1;
      while (c1 < chunks && flat(c1) == kMixed) ++c1;
      const int x0 = c0 * kChunk, x1 = std::min(w, c1 * kChunk);
      const std::size_t a = std::size_t(x0) * 3, b = std::size_t(x1) * 3;
      std::fill(acc.begin() + a, acc.begin() + b, 0.f);
      for (int j = 0; j < count; ++j) {
        const std::uint8_t* row = src + std::size_t(first + j) * n;
        const float c = wt[j];
        std::size_t i = a;
        for (; i + 4 <= b; i += 4) {
          const Float4 v{float(row[i]), float(row[i + 1]), float(row[i + 2]), float(row[i + 3])};
          Float4 sum;
          std::memcpy(&sum, &acc[i], sizeof sum);
          sum += c * v;
          std::memcpy(&acc[i], &sum, sizeof sum);
        }
        for (; i < b; ++i) acc[i] += c * float(row[i]);
      }
      for (int x = x0; x < x1; ++x)
        d[x] = 0xff000000u | (std::uint32_t(clamp_channel(acc[x * 3])) << 16) |
               (std::uint32_t(clamp_channel(acc[x * 3 + 1])) << 8) | clamp_channel(acc[x * 3 + 2]);
      c0 = c1;
    }
  }
}

}  // namespace

void lanczos_resize(const std::uint32_t* src, int sw, int sh, std::uint32_t* dst, int dw, int dh) {
  lanczos_resize_rows(src, sw, sh, dst, dw, dh, 0, dh);
}

void lanczos_resize_rows(const std::uint32_t* src, int sw, int sh, std::uint32_t* dst, int dw, int dh, int y0,
                         int y1) {
  y0 = std::max(y0, 0);
  y1 = std::min(y1, dh);
  if (dw <= 0 || dh <= 0 || y0 >= y1) return;
  if (sw <= 0 || sh <= 0) {
    std::fill(dst + std::size_t(y0) * dw, dst + std::size_t(y1) * dw, 0xff000000u);
    return;
  }
  lanczos_resize_window(src, sw, 0, sh, sh, dst + std::size_t(y0) * dw, dw, dh, y0, y1);
}

void lanczos_resize_window(const std::uint32_t* src, int sw, int src_top, int src_rows, int sh, std::uint32_t* dst,
                           int dw, int dh, int y0, int y1) {
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0 || y0 >= y1) return;
  if (y0 < 0 || y1 > dh) throw std::invalid_argument("lanczos_resize_window: output rows outside the image");
  // Plain names, not a structured binding: the lambdas below capture them.
  const std::pair<int, int> read = lanczos_source_rows(sh, dh, y0, y1);
  const int lo = read.first, hi = read.second;
  if (lo < src_top || hi > src_top + src_rows)
    throw std::invalid_argument("lanczos_resize_window: the filter reads rows outside the window");
  if (sw == dw && sh == dh) {
    std::copy(src + std::size_t(y0 - src_top) * sw, src + std::size_t(y1 - src_top) * sw, dst);
    return;
  }
  const Kernel kv = make_kernel(sh, dh, y0, y1);
  const int rows = hi - lo;
  // Along the rows first, into packed RGB; then down the columns. Every output row depends
  // only on the input, so bands of rows go to the CPUs (the live preview scales a page on
  // each redraw) with the same result as one thread.
  std::vector<std::uint8_t> mid(std::size_t(dw) * rows * 3);
  constexpr int kBandRows = 64;
  auto bands = [](int n) { return std::size_t((n + kBandRows - 1) / kBandRows); };
  const int threads = std::min(usable_cpus(), 8);
  const std::uint32_t* first_row = src + std::size_t(lo - src_top) * sw;
  if (sw == dw) {
    for (std::size_t i = 0; i < std::size_t(sw) * rows; ++i) {
      std::uint32_t v = first_row[i];
      mid[i * 3] = std::uint8_t(v >> 16), mid[i * 3 + 1] = std::uint8_t(v >> 8), mid[i * 3 + 2] = std::uint8_t(v);
    }
  } else {
    const Kernel kh = make_kernel(sw, dw);
    parallel_for(bands(rows), threads, [&](std::size_t b) {
      const int r0 = int(b) * kBandRows;
      horizontal(kh, first_row, sw, r0, std::min(rows, r0 + kBandRows), mid.data(), dw);
    });
  }
  const int chunks = (dw + kChunk - 1) / kChunk;
  std::vector<std::uint32_t> colours(std::size_t(rows) * chunks);
  parallel_for(bands(rows), threads, [&](std::size_t b) {
    for (int r = int(b) * kBandRows, end = std::min(rows, r + kBandRows); r < end; ++r)
      chunk_colours(mid.data() + std::size_t(r) * dw * 3, dw, colours.data() + std::size_t(r) * chunks);
  });
  parallel_for(bands(y1 - y0), threads, [&](std::size_t b) {
    const int r0 = y0 + int(b) * kBandRows;
    vertical(kv, mid.data(), colours.data(), lo, dw, dst, y0, r0, std::min(y1, r0 + kBandRows));
  });
}

std::pair<int, int> lanczos_source_rows(int sh, int dh, int y0, int y1) {
  y0 = std::max(y0, 0), y1 = std::min(y1, dh);
  if (sh <= 0 || dh <= 0 || y0 >= y1) return {0, 0};
  // Both ends of a filter move down with the output row.
  return {span_of(sh, dh, y0).lo, span_of(sh, dh, y1 - 1).hi};
}

std::pair<int, int> lanczos_rows_within(int sh, int dh, int first, int end) {
  first = std::max(first, 0), end = std::min(end, sh);
  if (sh <= 0 || dh <= 0 || first >= end) return {0, 0};
  // The first output row whose filter starts at `first` or later, and the first past the
  // last whose filter ends by `end`: both ends are monotonic, so two binary searches.
  int a = 0, n = dh;
  while (n > 0) {
    const int half = n / 2;
    if (span_of(sh, dh, a + half).lo < first) a += half + 1, n -= half + 1;
    else n = half;
  }
  int b = 0;
  n = dh;
  while (n > 0) {
    const int half = n / 2;
    if (span_of(sh, dh, b + half).hi <= end) b += half + 1, n -= half + 1;
    else n = half;
  }
  return a < b ? std::pair{a, b} : std::pair{0, 0};
}

std::pair<int, int> lanczos_rows_touched(int sh, int dh, int first, int last) {
  if (sh <= 0 || dh <= 0 || first > last) return {0, 0};
  if (sh == dh) return {std::max(first, 0), std::min(last + 1, dh)};
  const Kernel k = make_kernel(sh, dh);
  int y0 = dh, y1 = 0;
  for (int y = 0; y < dh; ++y) {
    if (k.first[y] <= last && first < k.first[y] + k.count[y]) {
      y0 = std::min(y0, y);
      y1 = y + 1;
    }
  }
  return y0 < y1 ? std::pair{y0, y1} : std::pair{0, 0};
}

}  // namespace numbra::imaging::detail
