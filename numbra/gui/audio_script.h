#pragma once

namespace numbra::gui {

// Tcl procedures of the audio dialogs, the tooltips, the segment bar's scale bindings and
// the file-drop registration.
extern const char* const AUDIO_SCRIPT;

}  // namespace numbra::gui
