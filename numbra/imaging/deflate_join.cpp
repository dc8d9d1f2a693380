// A walk through deflate blocks (RFC 1951) that decodes every code and skips every extra
// bit, keeping nothing but the bit positions of the last block's header and of the end.
#include "numbra/imaging/deflate_join.h"

#include <cstdint>
#include <cstring>

namespace numbra::imaging::detail {

namespace {

class Bits {
 public:
  Bits(const unsigned char* p, std::size_t n) : p_(p), n_(n) {}
  // The next `count` (<= 32) bits, low first, without taking them; bits past the end read 0.
  std::uint32_t peek(int count) {
    fill();
    return std::uint32_t(buf_ & ((std::uint64_t(1) << count) - 1));
  }
  void skip(int count) {
    fill();
    buf_ >>= count, have_ -= count, pos_ += std::size_t(count);
  }
  std::uint32_t take(int count) {
    const std::uint32_t v = peek(count);
    skip(count);
    return v;
  }
  void align() { skip(int((8 - pos_ % 8) % 8)); }
  std::size_t pos() const { return pos_; }
  bool overrun() const { return pos_ > n_ * 8; }
  // Jumps `bytes` whole bytes forward from a byte boundary.
  void jump(std::size_t bytes) {
    pos_ += bytes * 8;
    next_ = pos_ / 8, buf_ = 0, have_ = 0;
  }

 private:
  void fill() {
    if (have_ > 56) return;
    if (next_ + 8 <= n_) {  // a whole word at once, keeping the bytes that fit
      std::uint64_t word;
      std::memcpy(&word, p_ + next_, 8);
      buf_ |= word << have_;
      next_ += std::size_t(63 - have_) >> 3;
      have_ |= 56;
      return;
    }
    while (have_ <= 56) {
      const std::uint64_t byte = next_ < n_ ? p_[next_] : 0;
      buf_ |= byte << have_;
      ++next_, have_ += 8;
    }
  }
  const unsigned char* p_;
  std::size_t n_;
  std::size_t next_ = 0;  // the next byte to load
  std::uint64_t buf_ = 0;
  int have_ = 0;
  std::size_t pos_ = 0;  // bits taken
};

constexpr int kFast = 10;  // bits of the direct look-up table

// A canonical Huffman code: a direct table for codes of up to kFast bits, and the counts and
// symbols for the longer ones, decoded bit by bit (they are rare).
class Code {
 public:
  // False for lengths that over-subscribe the code. extra[s] is the count of extra bits
  // that follow symbol s (null: none), taken by decode with the symbol.
  bool build(const std::uint8_t* lengths, int n, const std::uint8_t* extra = nullptr) {
    extra_ = extra;
    std::memset(count_, 0, sizeof count_);
    for (int s = 0; s < n; ++s) ++count_[lengths[s]];
    count_[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; ++len) {
      left = left * 2 - count_[len];
      if (left < 0) return false;
    }
    int offs[16] = {};
    for (int len = 1; len < 15; ++len) offs[len + 1] = offs[len] + count_[len];
    for (int s = 0; s < n; ++s)
      if (lengths[s]) symbol_[offs[lengths[s]]++] = std::uint16_t(s);
    // Fill the direct table from the canonical codes, bit-reversed as they arrive.
    for (auto& e : fast_) e = 0;
    int code = 0, k = 0;
    for (int len = 1; len <= kFast; ++len) {
      for (int i = 0; i < count_[len]; ++i, ++code, ++k) {
        int rev = 0;
        for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1) << (len - 1 - b);
        const int sym = symbol_[k];
        const int bits = len + (extra_ ? extra_[sym] : 0);
        for (int fill = rev; fill < (1 << kFast); fill += 1 << len)
          fast_[fill] = std::uint32_t(sym) << 8 | std::uint32_t(bits);
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol, its extra bits skipped, or -1 for a code that is not there.
  int decode(Bits& in) const {
    const std::uint32_t e = fast_[in.peek(kFast)];
    if (e & 255) {
      in.skip(int(e & 255));
      return int(e >> 8);
    }
    // puff's canonical walk, one bit at a time.
    int code = 0, first = 0, index = 0;
    const std::uint32_t bits = in.peek(15);
    for (int len = 1; len <= 15; ++len) {
      code |= int((bits >> (len - 1)) & 1);
      const int count = count_[len];
      if (code - count < first) {
        const int sym = symbol_[index + (code - first)];
        in.skip(len + (extra_ ? extra_[sym] : 0));
        return sym;
      }
      index += count, first += count;
      first <<= 1, code <<= 1;
    }
    return -1;
  }

 private:
  std::uint16_t count_[16] = {};
  std::uint16_t symbol_[288] = {};
  std::uint32_t fast_[1 << kFast] = {};
  const std::uint8_t* extra_ = nullptr;
};

// Extra bits by symbol: of the literal/length alphabet (lengths from 257) and of distances.
struct LengthExtra {
  std::uint8_t bits[288] = {};
  constexpr LengthExtra() {
    for (int s = 265; s < 285; ++s) bits[s] = std::uint8_t((s - 261) / 4);
  }
};
constexpr LengthExtra kLength{};
constexpr const std::uint8_t* kLengthExtra = kLength.bits;
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static_assert(kLengthExtra[265] == 1 && kLengthExtra[284] == 5 && kLengthExtra[285] == 0);

bool codes(Bits& in, const Code& lit, const Code& dist) {
  for (;;) {
    const int s = lit.decode(in);
    if (s < 0 || s > 285) return false;
    if (s == 256) return true;
    if (in.overrun()) return false;
    if (s > 256 && unsigned(dist.decode(in)) > 29) return false;
  }
}

bool dynamic_codes(Bits& in, Code& lit, Code& dist) {
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const int nlen = int(in.take(5)) + 257, ndist = int(in.take(5)) + 1, ncode = int(in.take(4)) + 4;
  if (nlen > 286 || ndist > 30) return false;
  std::uint8_t lengths[320] = {};
  for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = std::uint8_t(in.take(3));
  Code lencode;
  if (!lencode.build(lengths, 19)) return false;
  std::memset(lengths, 0, sizeof lengths);
  for (int i = 0; i < nlen + ndist;) {
    const int s = lencode.decode(in);
    if (s < 0) return false;
    if (s < 16) {
      lengths[i++] = std::uint8_t(s);
      continue;
    }
    int repeat = 0;
    std::uint8_t value = 0;
    if (s == 16) {
      if (i == 0) return false;
      value = lengths[i - 1], repeat = 3 + int(in.take(2));
    } else if (s == 17) {
      repeat = 3 + int(in.take(3));
    } else {
      repeat = 11 + int(in.take(7));
    }
    if (i + repeat > nlen + ndist) return false;
    while (repeat--) lengths[i++] = value;
  }
  if (lengths[256] == 0) return false;
  return lit.build(lengths, nlen, kLengthExtra) && dist.build(lengths + nlen, ndist, kDistExtra);
}

}  // namespace

bool continue_deflate(std::string& stream) {
  Bits in(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
  Code lit, dist;  // on the stack: a thread_local here costs a TLS look-up per symbol
  std::size_t last = 0;
  for (bool final = false; !final;) {
    last = in.pos();
    final = in.take(1) != 0;
    const std::uint32_t type = in.take(2);
    if (type == 0) {
      in.align();
      const std::uint32_t len = in.take(16), nlen = in.take(16);
      if ((len ^ 0xffff) != nlen) return false;
      in.jump(len);
    } else if (type == 1) {
      std::uint8_t lengths[288 + 30];
      std::memset(lengths, 8, 144);
      std::memset(lengths + 144, 9, 112);
      std::memset(lengths + 256, 7, 24);
      std::memset(lengths + 280, 8, 8);
      std::memset(lengths + 288, 5, 30);
      if (!lit.build(lengths, 288, kLengthExtra) || !dist.build(lengths + 288, 30, kDistExtra) ||
          !codes(in, lit, dist))
        return false;
    } else if (type == 2) {
      if (!dynamic_codes(in, lit, dist) || !codes(in, lit, dist)) return false;
    } else {
      return false;
    }
    if (in.overrun()) return false;
  }
  const std::size_t end = in.pos();
  // Clear the final mark, cut whatever follows the end, then the empty stored block: three
  // zero header bits, zeros to the byte, LEN 0 and NLEN 0xffff.
  stream[last / 8] = char(std::uint8_t(stream[last / 8]) & ~(1u << (last % 8)));
  stream.resize((end + 3 + 7) / 8);
  if (end % 8) stream[end / 8] = char(std::uint8_t(stream[end / 8]) & ((1u << (end % 8)) - 1));
  for (std::size_t b = (end + 7) / 8; b < stream.size(); ++b) stream[b] = 0;
  stream.append("\x00\x00\xff\xff", 4);
  return true;
}

}  // namespace numbra::imaging::detail
