#pragma once
#include <cstdint>
#include <utility>

namespace numbra::imaging::detail {
// Lanczos (a = 3) resampling of 0xffRRGGBB pixels; rows are tightly packed.
void lanczos_resize(const std::uint32_t* src, int src_w, int src_h, std::uint32_t* dst, int dst_w, int dst_h);
// The same for the output rows [y0, y1) only; the other rows of dst are not touched.
void lanczos_resize_rows(const std::uint32_t* src, int src_w, int src_h, std::uint32_t* dst, int dst_w, int dst_h,
                         int y0, int y1);
// The output rows [begin, end) whose filter reaches a source row in [first, last].
std::pair<int, int> lanczos_rows_touched(int src_h, int dst_h, int first, int last);
}  // namespace numbra::imaging::detail
