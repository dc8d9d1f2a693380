#pragma once

namespace numbra::gui {

// Tcl procedures that build the window's widgets (numbra::build_ui, numbra::build_settings).
extern const char* const UI_SCRIPT;

}  // namespace numbra::gui
