/*
 * Decodes UTF-8 one code point per call to next, reading a string_view it does not own, so the
 * bytes must outlive the reader; next returns false once every byte has been read.
 */
#pragma once
// A minimal allocation-free UTF-8 reader for drawing text (invalid bytes read as U+FFFD).
#include <string_view>

namespace numbra::imaging::detail {

class Utf8Reader {
 public:
  explicit Utf8Reader(std::string_view s) : p_(reinterpret_cast<const unsigned char*>(s.data())), end_(p_ + s.size()) {}

  bool next(char32_t& c) {
    if (p_ >= end_) return false;
    unsigned char b = *p_++;
    if (b < 0x80) {
      c = b;
      return true;
    }
    int extra;
    char32_t min;
    // The lead byte gives the number of continuation bytes, its own payload bits, and the smallest
    // value that length may encode.
    if ((b & 0xe0) == 0xc0) extra = 1, c = b & 0x1f, min = 0x80;
    else if ((b & 0xf0) == 0xe0) extra = 2, c = b & 0x0f, min = 0x800;
    else if ((b & 0xf8) == 0xf0) extra = 3, c = b & 0x07, min = 0x10000;
    else {
      // A stray continuation byte or an invalid lead byte gives U+FFFD, consuming only that one
      // byte.
      c = 0xfffd;
      return true;
    }
    const unsigned char* q = p_;
    for (int i = 0; i < extra; ++i, ++q) {
      // On a short or broken sequence p_ still sits just past the lead byte, so the next call
      // starts again at the offending byte.
      if (q >= end_ || (*q & 0xc0) != 0x80) {
        c = 0xfffd;
        return true;
      }
      c = (c << 6) | (*q & 0x3f);
    }
    p_ = q;
    // Overlong forms, values past U+10FFFF and surrogates become U+FFFD after the whole sequence
    // is consumed; e.g. C0 80 decodes to 0, below 0x80.
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
    return true;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace numbra::imaging::detail
