#pragma once

#include <string_view>

namespace numbra::gui {

// Tcl procedures of the editing features, from tcl/ui_edit.tcl: the insert toolbar, the canvas
// bindings, the note context menu, the global shortcuts and the wheel bindings.
extern const std::string_view UI_EDIT_SCRIPT;

}  // namespace numbra::gui
