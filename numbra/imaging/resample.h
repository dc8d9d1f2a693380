#pragma once
#include <cstdint>

namespace numbra::imaging::detail {
// Lanczos (a = 3) resampling of 0xffRRGGBB pixels; rows are tightly packed.
void lanczos_resize(const std::uint32_t* src, int src_w, int src_h, std::uint32_t* dst, int dst_w, int dst_h);
}  // namespace numbra::imaging::detail
