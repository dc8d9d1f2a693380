#pragma once
// Deflating a run of repeated rows without searching for matches (private to the imaging
// library). A score's image repeats whole rows between its lines of notes; a general
// compressor spends nearly half its time rediscovering them. Here a row is tokenised once,
// assuming the row before it is the same, and its tokens are written once per copy under a
// Huffman code fitted to them.
#include <cstddef>
#include <string>
#include <string_view>

namespace numbra::imaging::detail {

// The longest row that a copy can reach back over: deflate's window.
constexpr std::size_t kMaxRepeatRow = 32768;

// Appends to `out` one dynamic-Huffman block that produces `copies` more copies of `row`
// (1 .. kMaxRepeatRow bytes), which must be the last bytes the decoder produced before this
// block. Unless `final`, the block is followed by a sync flush (an empty stored block), so
// that another stream may follow on a byte boundary; a final block ends padded to a byte.
void deflate_repeats(std::string_view row, std::size_t copies, bool final, std::string& out);

}  // namespace numbra::imaging::detail
