#pragma once

#include <string_view>

namespace numbra::gui {

// Tcl procedures of the audio dialogs, the tooltips, the segment bar's scale bindings and
// the file-drop registration, from tcl/audio.tcl. Each dialog gets its own command prefix
// ("numbra::ad1_") and its own global array for its text variables, so two dialogs never
// share a name.
extern const std::string_view AUDIO_SCRIPT;

}  // namespace numbra::gui
