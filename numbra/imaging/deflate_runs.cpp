// A run of copies of one row as a single deflate block (RFC 1951). Two distances suffice:
// the pixel (3 bytes), which covers stretches of one colour at no extra-bit cost, and the
// row itself, which covers everything else.
#include "numbra/imaging/deflate_runs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace numbra::imaging::detail {

namespace {

constexpr int kPixel = 3;
// A stretch of one colour shorter than this is cheaper inside a copy of the row.
constexpr std::size_t kMinPixelRun = 16;

class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  // Up to 56 bits at once: fewer than 8 are ever held back.
  void put(std::uint64_t bits, int count) {
    buf_ |= bits << have_;
    have_ += count;
    while (have_ >= 8) {
      out_.push_back(char(buf_ & 0xff));
      buf_ >>= 8, have_ -= 8;
    }
  }
  void align() {
    if (have_) put(0, 8 - have_);
  }

 private:
  std::string& out_;
  std::uint64_t buf_ = 0;
  int have_ = 0;
};

struct Token {
  std::uint16_t length;  // 0: a literal
  std::uint16_t distance;
  std::uint8_t literal;
};

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthBits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                     33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                     1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistBits = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kCodeOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

int length_code(int length) {  // 0 .. 28
  return int(std::upper_bound(kLengthBase.begin(), kLengthBase.end(), length) - kLengthBase.begin()) - 1;
}
int distance_code(int distance) {  // 0 .. 29
  return int(std::upper_bound(kDistBase.begin(), kDistBase.end(), distance) - kDistBase.begin()) - 1;
}

// `n` bytes copied from `distance` back, as matches of 3 .. 258; under 3 bytes, literals.
void add_copy(std::vector<Token>& tokens, std::string_view row, std::size_t at, std::size_t n, int distance) {
  if (n < 3) {
    for (std::size_t i = 0; i < n; ++i) tokens.push_back({0, 0, std::uint8_t(row[at + i])});
    return;
  }
  while (n > 0) {
    std::size_t take = std::min<std::size_t>(n, 258);
    if (n > 258 && n - 258 < 3) take = n - 3;  // leave a whole match for the end
    tokens.push_back({std::uint16_t(take), std::uint16_t(distance), 0});
    n -= take;
  }
}

// The tokens of one copy of `row`, given that the bytes before it are another copy.
std::vector<Token> tokenise(std::string_view row) {
  const std::size_t p = row.size();
  auto before = [&](std::size_t i) { return row[(i + p * kPixel - kPixel) % p]; };  // the byte a pixel back
  // same[i]: how many bytes from i on repeat the bytes a pixel back.
  std::vector<std::uint32_t> same(p + 1, 0);
  for (std::size_t i = p; i-- > 0;) same[i] = row[i] == before(i) ? same[i + 1] + 1 : 0;
  std::vector<Token> tokens;
  std::size_t pending = 0;  // start of the stretch waiting to be copied from the row before
  for (std::size_t i = 0; i < p;) {
    if (p > std::size_t(kPixel) && same[i] >= kMinPixelRun) {
      add_copy(tokens, row, pending, i - pending, int(p));
      add_copy(tokens, row, i, same[i], kPixel);
      i += same[i];
      pending = i;
    } else {
      ++i;
    }
  }
  add_copy(tokens, row, pending, p - pending, int(p));
  return tokens;
}

// Huffman code lengths of at most `limit` bits for `freq`; every code complete (a lone
// symbol gets a partner), as strict decoders require.
std::vector<std::uint8_t> code_lengths(std::vector<std::uint64_t> freq, int limit) {
  const int n = int(freq.size());
  std::vector<int> used;
  for (int s = 0; s < n; ++s)
    if (freq[s]) used.push_back(s);
  std::vector<std::uint8_t> lengths(std::size_t(n), 0);
  if (used.empty()) return lengths;
  if (used.size() == 1) {
    lengths[std::size_t(used[0])] = 1;
    lengths[used[0] == 0 ? 1 : 0] = 1;
    return lengths;
  }
  for (;;) {
    // Two-queue Huffman over the used symbols sorted by frequency.
    std::sort(used.begin(), used.end(), [&](int a, int b) { return freq[a] < freq[b]; });
    const std::size_t m = used.size();
    std::vector<std::uint64_t> weight(2 * m);
    std::vector<std::size_t> parent(2 * m, 0);
    for (std::size_t i = 0; i < m; ++i) weight[i] = freq[std::size_t(used[i])];
    std::size_t leaf = 0, inner = m, next = m;
    auto take = [&]() {
      if (leaf < m && (inner >= next || weight[leaf] <= weight[inner])) return leaf++;
      return inner++;
    };
    for (; next < 2 * m - 1; ++next) {
      const std::size_t a = take(), b = take();
      weight[next] = weight[a] + weight[b];
      parent[a] = parent[b] = next;
    }
    std::vector<int> depth(2 * m - 1, 0);
    int deepest = 0;
    for (std::size_t i = 2 * m - 1; i-- > 0;) {
      if (i != 2 * m - 2) depth[i] = depth[parent[i]] + 1;
      if (i < m) deepest = std::max(deepest, depth[i]);
    }
    if (deepest <= limit) {
      for (std::size_t i = 0; i < m; ++i) lengths[std::size_t(used[i])] = std::uint8_t(depth[i]);
      return lengths;
    }
    for (int s : used) freq[std::size_t(s)] = std::max<std::uint64_t>(1, freq[std::size_t(s)] >> 1);
  }
}

// Canonical codes, bit-reversed for a writer that sends the low bit first.
std::vector<std::uint16_t> codes_of(const std::vector<std::uint8_t>& lengths) {
  int count[16] = {}, next[16] = {};
  for (auto l : lengths) ++count[l];
  count[0] = 0;
  for (int len = 1, code = 0; len < 16; ++len) next[len] = code = (code + count[len - 1]) << 1;
  std::vector<std::uint16_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const int len = lengths[s];
    if (!len) continue;
    const int code = next[len]++;
    int rev = 0;
    for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1) << (len - 1 - b);
    codes[s] = std::uint16_t(rev);
  }
  return codes;
}

struct LengthSymbol {
  int symbol, extra_bits = 0, extra = 0;
};

// The code lengths of both alphabets in deflate's run-length form.
std::vector<LengthSymbol> run_lengths(const std::vector<std::uint8_t>& all) {
  std::vector<LengthSymbol> out;
  for (std::size_t i = 0; i < all.size();) {
    const int v = all[i];
    std::size_t run = 1;
    while (i + run < all.size() && all[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      for (; run >= 11; ) {
        const std::size_t r = std::min<std::size_t>(run, 138);
        out.push_back({18, 7, int(r - 11)});
        run -= r;
      }
      if (run >= 3) {
        out.push_back({17, 3, int(run - 3)});
        run = 0;
      }
    } else {
      out.push_back({v});
      --run;
      for (; run >= 3;) {
        const std::size_t r = std::min<std::size_t>(run, 6);
        out.push_back({16, 2, int(r - 3)});
        run -= r;
      }
    }
    for (; run > 0; --run) out.push_back({v});
  }
  return out;
}

}  // namespace

void deflate_repeats(std::string_view row, std::size_t copies, bool final, std::string& out) {
  const std::vector<Token> tokens = tokenise(row);
  std::vector<std::uint64_t> lit_freq(286, 0), dist_freq(30, 0);
  for (const Token& t : tokens) {
    if (t.length) {
      ++lit_freq[std::size_t(257 + length_code(t.length))];
      ++dist_freq[std::size_t(distance_code(t.distance))];
    } else {
      ++lit_freq[t.literal];
    }
  }
  for (auto& f : lit_freq) f *= copies;
  for (auto& f : dist_freq) f *= copies;
  lit_freq[256] = 1;  // the end of the block
  const auto lit_len = code_lengths(lit_freq, 15), dist_len = code_lengths(dist_freq, 15);
  const auto lit_code = codes_of(lit_len), dist_code = codes_of(dist_len);

  int nlit = 286, ndist = 30;
  while (nlit > 257 && !lit_len[std::size_t(nlit - 1)]) --nlit;
  while (ndist > 1 && !dist_len[std::size_t(ndist - 1)]) --ndist;
  std::vector<std::uint8_t> all(lit_len.begin(), lit_len.begin() + nlit);
  all.insert(all.end(), dist_len.begin(), dist_len.begin() + ndist);
  const std::vector<LengthSymbol> header = run_lengths(all);
  std::vector<std::uint64_t> header_freq(19, 0);
  for (const auto& h : header) ++header_freq[std::size_t(h.symbol)];
  const auto header_len = code_lengths(header_freq, 7);
  const auto header_code = codes_of(header_len);
  int nheader = 19;
  while (nheader > 4 && !header_len[kCodeOrder[std::size_t(nheader - 1)]]) --nheader;

  BitWriter bits(out);
  bits.put(final ? 1 : 0, 1);
  bits.put(2, 2);  // dynamic Huffman codes
  bits.put(std::uint32_t(nlit - 257), 5);
  bits.put(std::uint32_t(ndist - 1), 5);
  bits.put(std::uint32_t(nheader - 4), 4);
  for (int i = 0; i < nheader; ++i) bits.put(header_len[kCodeOrder[std::size_t(i)]], 3);
  for (const auto& h : header) {
    bits.put(header_code[std::size_t(h.symbol)], header_len[std::size_t(h.symbol)]);
    if (h.extra_bits) bits.put(std::uint32_t(h.extra), h.extra_bits);
  }
  // Each token's codes and extra bits joined once, then sent once per copy.
  struct Coded {
    std::uint64_t bits;
    int count;
  };
  std::vector<Coded> coded;
  coded.reserve(tokens.size());
  for (const Token& t : tokens) {
    if (!t.length) {
      coded.push_back({lit_code[t.literal], lit_len[t.literal]});
      continue;
    }
    const auto lc = std::size_t(length_code(t.length)), dc = std::size_t(distance_code(t.distance));
    std::uint64_t v = lit_code[257 + lc];
    int n = lit_len[257 + lc];
    v |= std::uint64_t(t.length - kLengthBase[lc]) << n, n += kLengthBits[lc];
    v |= std::uint64_t(dist_code[dc]) << n, n += dist_len[dc];
    v |= std::uint64_t(t.distance - kDistBase[dc]) << n, n += kDistBits[dc];
    coded.push_back({v, n});  // at most 15 + 5 + 15 + 13 bits
  }
  for (std::size_t c = 0; c < copies; ++c)
    for (const Coded& k : coded) bits.put(k.bits, k.count);
  bits.put(lit_code[256], lit_len[256]);
  if (final) {
    bits.align();
    return;
  }
  bits.put(0, 3);  // a stored block, empty: the sync flush
  bits.align();
  out.append("\x00\x00\xff\xff", 4);
}

}  // namespace numbra::imaging::detail
