// Separable Lanczos-3 resampling; downscaling widens the kernel so every source pixel
// contributes (no aliasing), as image libraries do.
//
// Fixed point: each output's weights are int16 that add up to exactly 1 << shift, and the
// sums are integers, so the order of summing never matters (a band of rows equals the same
// rows of the whole page, to the bit) and a colour under the whole filter comes out as
// itself. SSE2 sums with _mm_madd_epi16: along a row eight taps of a channel at a time,
// down the columns two rows side by side; the scalar path gives the same integers.
#include "numbra/imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "numbra/support/threads.h"

namespace numbra::imaging::detail {

namespace {

constexpr double kSupport = 3.0;
constexpr std::uint32_t kOpaque = 0xff000000u;

// sinc(x) sinc(x / 3) from s = sin(t), t = pi x / 3: sin(pi x) = sin(3t) = s (3 - 4 s^2).
double lanczos(double x, double s) {
  static_assert(kSupport == 3.0);
  if (!(x > -kSupport && x < kSupport)) return 0;
  if (x == 0) return 1;
  const double px = M_PI * x;
  return 3 * s * s * (3 - 4 * s * s) / (px * px);
}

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

// For the output indices [base, base + lo.size()): the inputs under a nonzero weight, and
// the `taps` weights (zeros around those) that apply to the inputs from `first` on.
struct Kernel {
  int base = 0;
  std::vector<int> first, taps, lo, n, shift;
  std::vector<std::int16_t> weights;  // `stride` a row
  int stride = 0;
  // Along the rows: the outputs [reach_first[x], reach_last[x]] take in both input x and
  // x + 1 (a wider range is harmless), so only they can see a change of colour there.
  std::vector<int> reach_first, reach_last;
  bool reads_all = true;  // every output has a nonzero weight
};

// Normalised weights w[0..n) to integers adding up to 1 << shift, the largest shift
// (at most 22) that keeps every weight an int16 and every sum of 8-bit channels an int32.
// Each weight is the step between rounded running totals, so it is within one unit of its
// exact value and they add up to the rounded whole, exactly 1 << shift.
int quantise(const double* w, int n, std::int16_t* q) {
  double most = 0, all = 0;
  for (int j = 0; j < n; ++j) most = std::max(most, std::abs(w[j])), all += std::abs(w[j]);
  int shift = 22;
  auto unit = [](int bits) { return double(1 << bits); };
  while (shift > 1 && (most * unit(shift) + 2 > 32767 || (all * unit(shift) + n) * 255 + unit(shift) > 2147483647.0))
    --shift;
  auto rounded = [](double x) {  // floor(x + 0.5), without a library call
    x += 0.5;
    const double f = double(static_cast<long long>(x));
    return static_cast<long long>(f > x ? f - 1 : f);
  };
  double total = 0;
  long long before = 0;
  for (int j = 0; j < n; ++j) {
    total += w[j] * unit(shift);
    const long long now = j + 1 < n ? rounded(total) : 1ll << shift;
    q[j] = std::int16_t(now - before), before = now;
  }
  return shift;
}

// `group`: taps are padded with zero weights to a multiple of it where the input allows.
Kernel make_kernel(int in, int out, int i0, int i1, int group) {
  Kernel k;
  const double scale = double(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kSupport * filter_scale;
  const int span = int(std::ceil(support)) * 2 + 1;
  const int count = i1 - i0;
  k.base = i0;
  k.stride = (span + group - 1) / group * group;
  for (auto* v : {&k.first, &k.taps, &k.lo, &k.n, &k.shift}) v->resize(count);
  k.weights.assign(std::size_t(count) * k.stride, 0);
  std::vector<double> w(span);
  std::vector<std::int16_t> q(span);
  const double two_cos = 2 * std::cos(M_PI / filter_scale / 3);
  for (int i = i0; i < i1; ++i) {
    const Span s = span_of(in, out, i);
    const double centre = (i + 0.5) * scale;
    const int r = i - i0;
    int lo = s.lo, n = s.hi - s.lo;
    // The taps are evenly spaced, so their sines follow sin(a + d) = 2 cos(d) sin(a) - sin(a - d).
    auto x_of = [&](int j) { return (j + lo - centre + 0.5) / filter_scale; };
    double before = std::sin(M_PI * x_of(-1) / 3), sine = std::sin(M_PI * x_of(0) / 3), total = 0;
    for (int j = 0; j < n; ++j) {
      total += w[j] = lanczos(x_of(j), sine);
      const double after = two_cos * sine - before;
      before = sine, sine = after;
    }
    if (total == 0) n = 0;
    for (int j = 0; j < n; ++j) w[j] /= total;
    k.shift[r] = quantise(w.data(), n, q.data());
    // Inputs whose weight rounds to 0 are not read.
    int a = 0, b = n;
    while (a < b && q[a] == 0) ++a;
    while (b > a && q[b - 1] == 0) --b;
    lo += a, n = b - a;
    int taps = (n + group - 1) / group * group, first = lo;
    if (first + taps > in) first = std::max(0, in - taps);
    taps = std::min(taps, in - first);
    k.first[r] = first, k.taps[r] = taps, k.lo[r] = lo, k.n[r] = n;
    k.reads_all = k.reads_all && n > 0;
    std::copy(q.begin() + a, q.begin() + b, k.weights.begin() + std::ptrdiff_t(r) * k.stride + (lo - first));
  }
  if (group > 1) {
    k.reach_first.assign(std::max(in - 1, 0), count);
    k.reach_last.assign(std::max(in - 1, 0), -1);
    for (int r = 0; r < count; ++r)
      for (int x = k.lo[r]; x + 1 < k.lo[r] + k.n[r]; ++x)
        k.reach_first[x] = std::min(k.reach_first[x], r), k.reach_last[x] = std::max(k.reach_last[x], r);
  }
  return k;
}

inline int channel(int sum, int shift) { return std::clamp(sum >> shift, 0, 255); }
inline int half_of(int shift) { return shift > 0 ? 1 << (shift - 1) : 0; }

// The scalar sum of one output: `taps` weights over the pixels from p on (`step` words apart).
inline std::uint32_t filter_scalar(const std::uint32_t* p, std::size_t step, const std::int16_t* w, int taps,
                                   int shift) {
  int r = half_of(shift), g = r, b = r;
  for (int j = 0; j < taps; ++j) {
    const std::uint32_t v = p[j * step];
    r += w[j] * int((v >> 16) & 255), g += w[j] * int((v >> 8) & 255), b += w[j] * int(v & 255);
  }
  return kOpaque | std::uint32_t(channel(r, shift)) << 16 | std::uint32_t(channel(g, shift)) << 8 |
         std::uint32_t(channel(b, shift));
}

// Bit x of `bits` tells that pixel x differs from pixel x + 1; false when the row is one colour.
bool mark_changes(const std::uint32_t* s, int w, std::uint64_t* bits) {
  std::uint64_t any = 0;
  for (int x0 = 0; x0 < w; x0 += 64) {
    const int end = std::min(x0 + 64, w - 1);  // the last pixel has no right neighbour
    std::uint64_t word = 0;
    int x = x0;
#if defined(__SSE2__)
    auto same4 = [&](int at) {
      return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 1)));
    };
    for (; x + 16 <= end; x += 16) {
      const __m128i eq =
          _mm_packs_epi16(_mm_packs_epi32(same4(x), same4(x + 4)), _mm_packs_epi32(same4(x + 8), same4(x + 12)));
      word |= std::uint64_t(~_mm_movemask_epi8(eq) & 0xffff) << (x - x0);
    }
    for (; x + 4 <= end; x += 4)
      word |= std::uint64_t(~_mm_movemask_ps(_mm_castsi128_ps(same4(x))) & 15) << (x - x0);
#endif
    for (; x < end; ++x) word |= std::uint64_t(s[x] != s[x + 1]) << (x - x0);
    bits[x0 / 64] = word;
    any |= word;
  }
  return any != 0;
}

// Scratch of the horizontal pass.
struct RowScratch {
  std::vector<std::uint64_t> changes;
  std::vector<int> todo;
  std::vector<std::int16_t> b, g, r;  // a row's channels as int16 planes
};

#if defined(__SSE2__)
// The blue, green and red planes, so the sums take eight taps of a channel a madd, with no
// shuffling per tap.
void split(const std::uint32_t* s, int w, RowScratch& p) {
  const __m128i low = _mm_set1_epi32(255);
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x + 4));
    auto plane = [&](int bits, std::int16_t* out) {
      const __m128i lo = _mm_and_si128(_mm_srli_epi32(a, bits), low), hi = _mm_and_si128(_mm_srli_epi32(c, bits), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(lo, hi));
    };
    plane(0, p.b.data()), plane(8, p.g.data()), plane(16, p.r.data());
  }
  for (; x < w; ++x)
    p.b[x] = std::int16_t(s[x] & 255), p.g[x] = std::int16_t(s[x] >> 8 & 255), p.r[x] = std::int16_t(s[x] >> 16 & 255);
}

struct Sums {
  __m128i b, g, r;  // four partial sums a channel
};

// Adds the sums of one output: `taps` (a multiple of 4) weights over the planes from x on.
__attribute__((always_inline)) inline void add_sums(const RowScratch& p, int x, const std::int16_t* w, int taps,
                                                     Sums& s) {
  const std::int16_t *b = p.b.data() + x, *g = p.g.data() + x, *r = p.r.data() + x;
  __m128i sb = s.b, sg = s.g, sr = s.r;
  int j = 0;
  for (; j + 8 <= taps; j += 8) {
    const __m128i ww = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j));
    sb = _mm_add_epi32(sb, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)), ww));
    sg = _mm_add_epi32(sg, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + j)), ww));
    sr = _mm_add_epi32(sr, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + j)), ww));
  }
  if (j < taps) {
    const __m128i ww = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + j));
    sb = _mm_add_epi32(sb, _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + j)), ww));
    sg = _mm_add_epi32(sg, _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g + j)), ww));
    sr = _mm_add_epi32(sr, _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + j)), ww));
  }
  s.b = sb, s.g = sg, s.r = sr;
}

// Two outputs' sums to their pixels (in the low 8 bytes): each channel's four partial sums
// added, rounded and saturated. The fourth lane of each is the other's red: alpha is set after.
inline __m128i round_two(const Sums& a, int shift_a, const Sums& c, int shift_c) {
  const __m128i bg_a = _mm_add_epi32(_mm_unpacklo_epi32(a.b, a.g), _mm_unpackhi_epi32(a.b, a.g));
  const __m128i bg_c = _mm_add_epi32(_mm_unpacklo_epi32(c.b, c.g), _mm_unpackhi_epi32(c.b, c.g));
  const __m128i rr = _mm_add_epi32(_mm_unpacklo_epi32(a.r, c.r), _mm_unpackhi_epi32(a.r, c.r));
  const __m128i rs = _mm_shuffle_epi32(rr, _MM_SHUFFLE(2, 3, 0, 1));
  __m128i pa = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi64(bg_a, rr), _mm_unpackhi_epi64(bg_a, rr)),
                             _mm_set1_epi32(half_of(shift_a)));
  __m128i pc = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi64(bg_c, rs), _mm_unpackhi_epi64(bg_c, rs)),
                             _mm_set1_epi32(half_of(shift_c)));
  pa = _mm_sra_epi32(pa, _mm_cvtsi32_si128(shift_a)), pc = _mm_sra_epi32(pc, _mm_cvtsi32_si128(shift_c));
  const __m128i two = _mm_packs_epi32(pa, pc);
  return _mm_or_si128(_mm_packus_epi16(two, two), _mm_set1_epi32(int(kOpaque)));
}
#endif

// A row of 0xffRRGGBB words resampled along the row. Where every pixel under an output's
// weights has one colour, that colour is the sum, so it is copied (most of a row is paper);
// the outputs that reach a change of colour are summed after, two at a time.
void horizontal_row(const Kernel& k, const std::uint32_t* s, int sw, std::uint32_t* d, int dw, RowScratch& sc) {
  sc.changes.resize(std::size_t(sw + 63) / 64);
  const bool one_colour = !mark_changes(s, sw, sc.changes.data());
  if (one_colour && k.reads_all) {
    std::fill(d, d + dw, s[0] | kOpaque);
    return;
  }
  if (k.reads_all)
    for (int i = 0; i < dw; ++i) d[i] = s[k.lo[i]] | kOpaque;
  else
    for (int i = 0; i < dw; ++i) d[i] = k.n[i] > 0 ? s[k.lo[i]] | kOpaque : kOpaque;
  sc.todo.resize(dw);
  int* todo = sc.todo.data();
  int m = 0, next = 0;  // outputs before `next` are queued already
  for (std::size_t word = 0; word < sc.changes.size(); ++word)
    for (std::uint64_t bits = sc.changes[word]; bits; bits &= bits - 1) {
      const int x = int(word * 64) + __builtin_ctzll(bits);
      for (int i = std::max(k.reach_first[x], next), last = k.reach_last[x]; i <= last; ++i) todo[m++] = i;
      next = std::max(next, k.reach_last[x] + 1);
    }
  if (m == 0) return;
  int t = 0;
#if defined(__SSE2__)
  sc.b.resize(sw), sc.g.resize(sw), sc.r.resize(sw);
  split(s, sw, sc);
  auto simd = [&](int i) { return k.taps[i] % 4 == 0; };
  for (; t + 2 <= m && simd(todo[t]) && simd(todo[t + 1]); t += 2) {
    const int i = todo[t], j = todo[t + 1];
    Sums a{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()}, c = a;
    add_sums(sc, k.first[i], &k.weights[std::size_t(i) * k.stride], k.taps[i], a);
    add_sums(sc, k.first[j], &k.weights[std::size_t(j) * k.stride], k.taps[j], c);
    const __m128i two = round_two(a, k.shift[i], c, k.shift[j]);
    d[i] = std::uint32_t(_mm_cvtsi128_si32(two)), d[j] = std::uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(two, 4)));
  }
#endif
  for (; t < m; ++t) {
    const int i = todo[t];
    d[i] = filter_scalar(s + k.first[i], 1, &k.weights[std::size_t(i) * k.stride], k.taps[i], k.shift[i]);
  }
}

// Columns are looked at in chunks: a chunk of one colour in every row a filter reads is
// that colour in the output.
constexpr int kChunk = 16;
constexpr std::uint32_t kMixed = 0xffffffffu;  // a chunk of more than one colour (colours are kept without alpha)

// The colour of each chunk of a row, or kMixed.
void chunk_colours(const std::uint32_t* row, int w, std::uint32_t* out) {
  for (int c = 0, x0 = 0; x0 < w; ++c, x0 += kChunk) {
    const std::uint32_t* p = row + x0;
    const int n = std::min(kChunk, w - x0);
    bool one = true;
#if defined(__SSE2__)
    if (n == kChunk) {
      const __m128i v = _mm_set1_epi32(int(p[0]));
      __m128i eq = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), v);
      for (int i = 4; i < kChunk; i += 4)
        eq = _mm_and_si128(eq, _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), v));
      one = _mm_movemask_epi8(eq) == 0xffff;
    } else
#endif
      for (int i = 1; i < n && one; ++i) one = p[i] == p[0];
    out[c] = one ? p[0] & 0xffffffu : kMixed;
  }
}

// Two rows' weights a word, for one madd; an odd last row pairs with itself under a zero weight.
void weight_pairs(const std::int16_t* w, int n, std::vector<std::uint32_t>& pairs) {
  pairs.resize(std::size_t(n + 1) / 2);
  for (int j = 0; j < n; j += 2)
    pairs[j / 2] = std::uint32_t(std::uint16_t(w[j])) | std::uint32_t(j + 1 < n ? std::uint16_t(w[j + 1]) : 0) << 16;
}

#if defined(__SSE2__)
// Rows a and b of four pixels times the weights (wa, wb) of ww, added to a sum a pixel: the
// bytes of the two rows interleaved, so a madd takes a channel of both.
inline void madd_rows(__m128i a, __m128i b, __m128i ww, __m128i& s0, __m128i& s1, __m128i& s2, __m128i& s3) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
  s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), ww));
  s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), ww));
  s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), ww));
  s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), ww));
}

inline __m128i round_pixels(__m128i s0, __m128i s1, __m128i s2, __m128i s3, __m128i count) {
  const __m128i p01 = _mm_packs_epi32(_mm_sra_epi32(s0, count), _mm_sra_epi32(s1, count));
  const __m128i p23 = _mm_packs_epi32(_mm_sra_epi32(s2, count), _mm_sra_epi32(s3, count));
  return _mm_or_si128(_mm_packus_epi16(p01, p23), _mm_set1_epi32(int(kOpaque)));
}

inline __m128i load(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// Output pixels [x0, x1) of a row: `n` weights over the same pixels of the rows from
// `top` on, `stride` words apart; `pairs` holds the weights two by two (weight_pairs).
void filter_v(const std::uint32_t* top, std::size_t stride, const std::int16_t* w, const std::uint32_t* pairs, int n,
              int shift, int x0, int x1, std::uint32_t* d) {
  int x = x0;
#if defined(__SSE2__)
  const __m128i half = _mm_set1_epi32(half_of(shift)), count = _mm_cvtsi32_si128(shift);
  auto pair = [&](int j) { return _mm_set1_epi32(int(pairs[j / 2])); };
  auto second = [&](int j) { return j + 1 < n ? stride : 0; };
  for (; x + 8 <= x1; x += 8) {
    __m128i s0 = half, s1 = half, s2 = half, s3 = half, s4 = half, s5 = half, s6 = half, s7 = half;
    const std::uint32_t* p = top + x;
    for (int j = 0; j < n; j += 2, p += 2 * stride) {
      const __m128i ww = pair(j);
      const std::uint32_t* q = p + second(j);
      madd_rows(load(p), load(q), ww, s0, s1, s2, s3);
      madd_rows(load(p + 4), load(q + 4), ww, s4, s5, s6, s7);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), round_pixels(s0, s1, s2, s3, count));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 4), round_pixels(s4, s5, s6, s7, count));
  }
  for (; x + 4 <= x1; x += 4) {
    __m128i s0 = half, s1 = half, s2 = half, s3 = half;
    const std::uint32_t* p = top + x;
    for (int j = 0; j < n; j += 2, p += 2 * stride) madd_rows(load(p), load(p + second(j)), pair(j), s0, s1, s2, s3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), round_pixels(s0, s1, s2, s3, count));
  }
#endif
  for (; x < x1; ++x) d[x] = filter_scalar(top + x, stride, w, n, shift);
}

// Output rows y0..y1 from rows resampled down the columns, a whole row at a time (contiguous
// memory). `src` (rows `stride` words apart) starts at source row `src_row0`, as does `down`
// (chunks a row: how many rows from there on have that chunk in one colour); `dst` starts at
// output row `dst_row0`.
void vertical(const Kernel& k, const std::uint32_t* src, std::size_t stride, const int* down, int src_row0, int w,
              std::uint32_t* dst, int dst_row0, int y0, int y1) {
  const int chunks = (w + kChunk - 1) / kChunk;
  std::vector<std::uint32_t> pairs;
  for (int y = y0; y < y1; ++y) {
    const std::size_t r = std::size_t(y - k.base);
    const int n = k.n[r], lo = k.lo[r] - src_row0;
    std::uint32_t* d = dst + std::size_t(y - dst_row0) * w;
    if (n == 0) {
      std::fill(d, d + w, kOpaque);
      continue;
    }
    const std::uint32_t* top = src + std::size_t(lo) * stride;
    if (n == 1) {
      for (int x = 0; x < w; ++x) d[x] = top[x] | kOpaque;
      continue;
    }
    const std::int16_t* wt = &k.weights[r * k.stride + (k.lo[r] - k.first[r])];
    const int* flat = down + std::size_t(lo) * chunks;
    pairs.clear();
    for (int c0 = 0; c0 < chunks;) {
      if (flat[c0] >= n) {
        std::fill(d + c0 * kChunk, d + std::min(w, (c0 + 1) * kChunk), top[c0 * kChunk] | kOpaque);
        ++c0;
        continue;
      }
      int c1 = c0 + 1;
      while (c1 < chunks && flat[c1] < n) ++c1;
      if (pairs.empty()) weight_pairs(wt, n, pairs);
      filter_v(top, stride, wt, pairs.data(), n, k.shift[r], c0 * kChunk, std::min(w, c1 * kChunk), d);
      c0 = c1;
    }
  }
}

// The buffers of a band, kept for the next band on the same call.
struct BandScratch {
  std::vector<std::uint32_t> resampled, colours;
  std::vector<int> down;
  RowScratch row;
};

class ScratchPool {
 public:
  std::unique_ptr<BandScratch> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<BandScratch>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give(std::unique_ptr<BandScratch> s) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<BandScratch>> free_;
};

// Output rows [y0, y1) (dst starts at output row dst_row0) from the window of source rows
// starting at src_top: the source rows they read resampled along the rows (unless kh is
// null: the same width), then down.
void resample_band(const Kernel* kh, const Kernel& kv, const std::uint32_t* src, int src_top, int sw, int dw,
                   std::uint32_t* dst, int dst_row0, int y0, int y1, BandScratch& sc) {
  int a = 0, b = 0;
  for (int y = y0; y < y1; ++y) {
    const std::size_t r = std::size_t(y - kv.base);
    if (kv.n[r] == 0) continue;
    if (a == b) a = kv.lo[r], b = kv.lo[r] + kv.n[r];
    a = std::min(a, kv.lo[r]), b = std::max(b, kv.lo[r] + kv.n[r]);
  }
  const int rows = b - a, chunks = (dw + kChunk - 1) / kChunk;
  sc.colours.resize(std::size_t(rows) * chunks);
  const std::uint32_t* mid = src + std::size_t(a - src_top) * sw;
  if (kh) {
    sc.resampled.resize(std::size_t(rows) * dw);
    for (int r = 0; r < rows; ++r)
      horizontal_row(*kh, mid + std::size_t(r) * sw, sw, sc.resampled.data() + std::size_t(r) * dw, dw, sc.row);
    mid = sc.resampled.data();
  }
  for (int r = 0; r < rows; ++r)
    chunk_colours(mid + std::size_t(r) * dw, dw, sc.colours.data() + std::size_t(r) * chunks);
  // How many rows from each on have a chunk in one colour.
  sc.down.resize(sc.colours.size());
  const std::uint32_t* colours = sc.colours.data();
  int* down = sc.down.data();
  for (int r = rows - 1; r >= 0; --r)
    for (int c = 0; c < chunks; ++c) {
      const std::size_t i = std::size_t(r) * chunks + c;
      down[i] = colours[i] == kMixed ? 0 : r + 1 < rows && colours[i + chunks] == colours[i] ? down[i + chunks] + 1 : 1;
    }
  vertical(kv, mid, std::size_t(dw), down, a, dw, dst, dst_row0, y0, y1);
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
  const std::pair<int, int> read = lanczos_source_rows(sh, dh, y0, y1);
  if (read.first < src_top || read.second > src_top + src_rows)
    throw std::invalid_argument("lanczos_resize_window: the filter reads rows outside the window");
  if (sw == dw && sh == dh) {
    std::copy(src + std::size_t(y0 - src_top) * sw, src + std::size_t(y1 - src_top) * sw, dst);
    return;
  }
  const Kernel kh = sw == dw ? Kernel{} : make_kernel(sw, dw, 0, dw, 4);
  // Every output row depends only on the input, so bands of rows go to the CPUs (the live
  // preview scales a page on each redraw) with the same result as one thread. A band
  // resamples the source rows it reads along the rows itself: rows two bands share are
  // done twice, but a band's rows stay in the cache between the passes.
  constexpr int kBandRows = 64;
  const int threads = std::min(usable_cpus(), 8);
  ScratchPool pool;
  parallel_for(std::size_t((y1 - y0 + kBandRows - 1) / kBandRows), threads, [&](std::size_t b) {
    const int r0 = y0 + int(b) * kBandRows, r1 = std::min(y1, r0 + kBandRows);
    std::unique_ptr<BandScratch> scratch = pool.take();
    resample_band(sw == dw ? nullptr : &kh, make_kernel(sh, dh, r0, r1, 1), src, src_top, sw, dw, dst, y0, r0, r1,
                  *scratch);
    pool.give(std::move(scratch));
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
  int y0 = dh, y1 = 0;
  for (int y = 0; y < dh; ++y) {
    const Span s = span_of(sh, dh, y);
    if (s.lo <= last && first < s.hi) {
      y0 = std::min(y0, y);
      y1 = y + 1;
    }
  }
  return y0 < y1 ? std::pair{y0, y1} : std::pair{0, 0};
}

}  // namespace numbra::imaging::detail
