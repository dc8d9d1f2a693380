#pragma once
// The audio dialogs of a window, opened on a generated tune for a screenshot.
#include <string>

class QWidget;

namespace numbra::ui_qt {

class MainWindow;

// The analysis dialog with its result and a chosen stretch, or (draft) the draft dialog
// with a finished draft; null when the run did not finish.
QWidget* open_audio_screen(MainWindow& window, const std::string& folder, bool draft);

}  // namespace numbra::ui_qt
