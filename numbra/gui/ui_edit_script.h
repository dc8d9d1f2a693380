#pragma once

namespace numbra::gui {

// Tcl procedures of the editing features: the insert toolbar, the canvas bindings, the note
// context menu, the global shortcuts and the wheel bindings.
extern const char* const UI_EDIT_SCRIPT;

}  // namespace numbra::gui
