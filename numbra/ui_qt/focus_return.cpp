#include "numbra/ui_qt/focus_return.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QScrollArea>
#include <QEvent>

#include "numbra/ui_qt/guard.h"

namespace numbra::ui_qt {

namespace {

// The closed window no longer counts as holding the focus: X has not told Qt yet.
bool focus_is_free(const QWidget* closed) {
  const QWidget* active = QApplication::activeWindow();
  return !active || active == closed || !active->isVisible();
}

void take_focus(QWidget* owner, const QWidget* closed) {
  if (owner && owner->isVisible() && focus_is_free(closed)) owner->activateWindow();
}

// The nearest shown window above `w`.
QWidget* shown_owner(const QWidget* w) {
  for (QWidget* up = w->parentWidget(); up; up = up->parentWidget()) {
    QWidget* window = up->window();
    if (window->isVisible()) return window;
    up = window;
  }
  return nullptr;
}

class FocusReturn final : public QObject {
 public:
  explicit FocusReturn(QDialog* dialog) : QObject(dialog), _dialog(dialog) { dialog->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Spontaneous hides come from the window system (an iconified window), not a close.
    if (watched == _dialog && event->type() == QEvent::Hide && !event->spontaneous())
      barrier([&] { take_focus(shown_owner(_dialog), _dialog); });
    return false;
  }

 private:
  QDialog* _dialog;
};

}  // namespace

void give_focus_back_on_close(QDialog* dialog) {
  if (dialog) new FocusReturn(dialog);
}

void keep_focus_on_click(QWidget* root) {
  if (!root) return;
  // The window's own, not a dialog's: a dialog's buttons are where its keys belong.
  auto in_dialog = [root](const QWidget* w) {
    for (; w && w != root; w = w->parentWidget())
      if (qobject_cast<const QDialog*>(w)) return true;
    return false;
  };
  auto calm = [&](QWidget* w) {
    if (!in_dialog(w) && (w->focusPolicy() & Qt::ClickFocus)) w->setFocusPolicy(Qt::TabFocus);
  };
  for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) calm(b);
  for (QComboBox* box : root->findChildren<QComboBox*>())
    if (!box->isEditable()) calm(box);
  // A click on a button passes the focus up to the first parent that takes it: the
  // sidebar's scroll area would, so it does not either.
  for (QScrollArea* area : root->findChildren<QScrollArea*>()) calm(area);
}

GiveFocusBack::GiveFocusBack() : _owner(QApplication::activeWindow()) {}

GiveFocusBack::~GiveFocusBack() {
  barrier([&] { take_focus(_owner, nullptr); });
}

}  // namespace numbra::ui_qt
