#pragma once
// Joining complete raw deflate streams into one (private to the imaging library). A
// compressor that only writes whole streams marks each stream's last block as final; to
// follow it with another stream that mark must go and the stream must end on a byte, as a
// sync flush leaves it. Finding the last block means walking the stream's blocks, which
// reads its codes but writes nothing, a small fraction of what compressing it cost.
#include <cstddef>
#include <string>

namespace numbra::imaging::detail {

// Turns `stream`, one complete raw deflate stream, into the same data ending in a sync
// flush (an empty stored block) with no final block, so that another stream may follow.
// False, leaving it unchanged, when the stream cannot be walked (it is not valid deflate).
bool continue_deflate(std::string& stream);

}  // namespace numbra::imaging::detail
