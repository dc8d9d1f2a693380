// The window's Tcl, embedded at build time from tcl/*.tcl.
#include <cstddef>
#include <string_view>

#include "numbra/gui/audio_script.h"
#include "numbra/gui/ui_edit_script.h"
#include "numbra/gui/ui_script.h"

// Each script is declared as a byte array with its own length, so nothing here depends on a
// terminating zero byte.
extern const unsigned char numbra_tcl_ui[];
extern const std::size_t numbra_tcl_ui_size;
extern const unsigned char numbra_tcl_ui_edit[];
extern const std::size_t numbra_tcl_ui_edit_size;
extern const unsigned char numbra_tcl_audio[];
extern const std::size_t numbra_tcl_audio_size;

namespace numbra::gui {

namespace {
// Views the bytes as characters without copying. The arrays have static storage, so the views stay
// valid for the whole program.
std::string_view text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}
}  // namespace

// Built once during static initialisation; all three views share the arrays' storage.
const std::string_view UI_SCRIPT = text(numbra_tcl_ui, numbra_tcl_ui_size);
const std::string_view UI_EDIT_SCRIPT = text(numbra_tcl_ui_edit, numbra_tcl_ui_edit_size);
const std::string_view AUDIO_SCRIPT = text(numbra_tcl_audio, numbra_tcl_audio_size);

}  // namespace numbra::gui
