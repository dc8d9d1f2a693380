// The one symbol make_numbra looks up after loading this library.
#include "numbra/gui/app.h"

extern "C" __attribute__((visibility("default"))) int numbra_run_gui() { return numbra::gui::run_gui(); }
