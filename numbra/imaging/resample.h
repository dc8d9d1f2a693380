#pragma once
#include <cstdint>
#include <utility>

namespace numbra::imaging::detail {
// Lanczos (a = 3) resampling of 0xffRRGGBB pixels; rows are tightly packed.
void lanczos_resize(const std::uint32_t* src, int src_w, int src_h, std::uint32_t* dst, int dst_w, int dst_h);
// The same for the output rows [y0, y1) only; the other rows of dst are not touched.
void lanczos_resize_rows(const std::uint32_t* src, int src_w, int src_h, std::uint32_t* dst, int dst_w, int dst_h,
                         int y0, int y1);
// Output rows [y0, y1) of an image sh rows high resampled to dw x dh, from a window of it:
// `src` holds its rows [src_top, src_top + src_rows), which must hold every row those
// filters read (lanczos_source_rows); `dst` holds the output rows from y0 on. The pixels
// equal the same rows of the whole image resampled, to the bit.
void lanczos_resize_window(const std::uint32_t* src, int sw, int src_top, int src_rows, int sh, std::uint32_t* dst,
                           int dw, int dh, int y0, int y1);
// The source rows [lo, hi) the filters of the output rows [y0, y1) read.
std::pair<int, int> lanczos_source_rows(int sh, int dh, int y0, int y1);
// The output rows [begin, end) whose filters read only source rows in [first, end).
std::pair<int, int> lanczos_rows_within(int sh, int dh, int first, int end);
// The output rows [begin, end) whose filter reaches a source row in [first, last].
std::pair<int, int> lanczos_rows_touched(int src_h, int dst_h, int first, int last);
}  // namespace numbra::imaging::detail
