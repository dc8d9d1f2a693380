#pragma once
// A top-level window that opens on the screen it is shown on: at most the screen's
// available area, and, once the window manager has framed it, with the frame on that area.
#include <QSize>

class QWidget;

namespace numbra::ui_qt {

// Sizes `window` (not shown yet) to `wanted`, its minimum size and `wanted` each clamped to
// its screen's available area, and keeps it there while the window manager frames it
// after it is first shown; later moves are the user's.
void fit_to_screen(QWidget& window, QSize wanted);

}  // namespace numbra::ui_qt
