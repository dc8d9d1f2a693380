// Every test program uses the model and runtime that the set-up put in its build folder,
// unless NUMBRA_DATA_DIR already names another.
#include <stdlib.h>

namespace {
const int data_dir_named = ::setenv("NUMBRA_DATA_DIR", NUMBRA_BUILD_DIR, 0);
}
