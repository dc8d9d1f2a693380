// Stands in for a window library: loaded with dlopen, it answers with the process-wide
// services it sees, so the test can compare them with the program's own.
#include "numbra/config/config.h"
#include "numbra/imaging/imaging.h"

extern "C" const void* probe_logger() { return numbra::logger().get(); }
extern "C" const void* probe_font() { return numbra::imaging::builtin_font(17.0).get(); }
