#pragma once
// What the local-state files share.
#include "numbra/config/config.h"

namespace numbra::detail {

// Like os.path.abspath: absolute, normalised, no trailing separator.
Path absolute_normal(const Path& p);

}  // namespace numbra::detail
