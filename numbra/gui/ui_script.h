#pragma once

#include <string_view>

namespace numbra::gui {

// Tcl procedures that build the window's widgets (numbra::build_ui, numbra::build_settings),
// from tcl/ui.tcl. Commands named numbra::* are the window's C++ handlers; colours that do not
// come from a ttk style are read from the ::UI array, which mirrors the active tokens.
extern const std::string_view UI_SCRIPT;

}  // namespace numbra::gui
