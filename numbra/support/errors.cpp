#include "numbra/support/errors.h"

namespace numbra {
// Out-of-line destructors anchor the vtables in one object file.
Error::~Error() = default;
ValueError::~ValueError() = default;
RuntimeError::~RuntimeError() = default;
IndexError::~IndexError() = default;
OSError::~OSError() = default;
FileNotFoundError::~FileNotFoundError() = default;
}  // namespace numbra
