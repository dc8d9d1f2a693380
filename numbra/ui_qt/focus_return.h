#pragma once
// Without a window manager, X gives the keyboard focus to the root window when a dialog or
// a message box closes, and the window that opened it gets no shortcuts until a click. The
// window that opened it takes the focus back.
#include <QPointer>
#include <QWidget>

class QDialog;

namespace numbra::ui_qt {

// For a dialog the window builds: once it hides, by whatever route, the nearest shown
// window above it takes the focus, unless another window has already taken it.
void give_focus_back_on_close(QDialog* dialog);

// The buttons, check boxes, lists and scroll areas under `root` no longer take the keyboard
// focus on a click: it stays in the editor or the preview, where the next typed note or
// Space belongs. The Tab key still reaches them.
void keep_focus_on_click(QWidget* root);

// For a box a toolkit call builds and runs: the window active when it is made takes the
// focus back when it goes out of scope.
class GiveFocusBack {
 public:
  GiveFocusBack();
  ~GiveFocusBack();
  GiveFocusBack(const GiveFocusBack&) = delete;
  GiveFocusBack& operator=(const GiveFocusBack&) = delete;

 private:
  QPointer<QWidget> _owner;
};

}  // namespace numbra::ui_qt
