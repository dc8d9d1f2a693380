// The one symbol make_numbra looks up after opening the library.
#include "numbra/ui_qt/bootstrap.h"
#include "numbra/app/ui_tokens.h"

extern "C" __attribute__((visibility("default"))) int numbra_run_gui_qt() {
  return numbra::ui_qt::run_gui_qt(numbra::DEFAULT_UI_THEME);
}
