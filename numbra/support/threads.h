#pragma once
// Thread names as the system's own tools show them.
#include <string_view>

namespace numbra {

// Names the calling thread; the kernel keeps 15 bytes, so longer names are cut there
// (at a UTF-8 character boundary).
void set_current_thread_name(std::string_view name);

}  // namespace numbra
