#include "numbra/ui_qt/type_ahead.h"

#include <cstring>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

namespace numbra::ui_qt {

TypeAhead::TypeAhead(QWidget& dialog) : _dialog(&dialog) {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  _connection = x11->connection();
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top != &dialog && top->isVisible()) _blocked.emplace_back(top);
  app->installNativeEventFilter(this);
  // Qt sends keys to the window it last saw take the focus: the dialog, from here on.
  connect(app, &QGuiApplication::focusWindowChanged, this, [this] {
    if (dialog_has_keys() && _in_flight == 0) hand_over();
  });
  // Keys Qt read with the one that asks for the dialog wait in its queue for the window that
  // will be blocked: they are taken now, while it is not.
  app->installEventFilter(this);
  QCoreApplication::processEvents();
  app->removeEventFilter(this);
}

TypeAhead::~TypeAhead() {
  if (_connection) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool TypeAhead::blocked(unsigned window) const {
  const QWidget* w = QWidget::find(window);
  if (!w) return false;
  for (const QPointer<QWidget>& b : _blocked)
    if (b == w->window()) return true;
  return false;
}

bool TypeAhead::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ShortcutOverride:  // no shortcut of the window acts on a key meant for the dialog
      event->accept();
      return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      // Each key reaches the window's toolkit window first: one copy of it is kept there.
      if (event->spontaneous() && qobject_cast<QWindow*>(watched))
        _early.emplace_back(static_cast<QKeyEvent*>(event->clone()));
      return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      return true;  // the dialog is about to block the window
    default:
      return false;
  }
}

void TypeAhead::give_early_keys() {
  _early_given = true;
  std::vector<std::unique_ptr<QKeyEvent>> early = std::move(_early);
  for (const auto& key : early) {
    if (!_dialog) return;
    QWidget* to = _dialog->focusWidget() ? _dialog->focusWidget() : _dialog.data();
    QCoreApplication::sendEvent(to, key.get());
  }
}

// The dialog, or a list it opened (its path completion), has the keys.
bool TypeAhead::dialog_has_keys() const {
  const QWindow* focus = QGuiApplication::focusWindow();
  if (!_dialog || !focus) return false;
  for (const QPointer<QWidget>& b : _blocked)
    if (b && b->windowHandle() == focus) return false;
  return true;
}

bool TypeAhead::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (!_dialog || type != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  const int kind = event->response_type & 0x7f;
  if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
  auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);  // a release has the same fields
  if (event->response_type & 0x80) {
    // One handed over comes back: Qt takes it to the dialog. What was held meanwhile follows it.
    if (_in_flight > 0 && --_in_flight == 0 && !_held.empty() && dialog_has_keys()) hand_over();
    return false;
  }
  // Keys the dialog gets itself pass, unless earlier ones still wait: the order is kept.
  if (!blocked(key->event) && (_held.empty() && _in_flight == 0)) return false;
  if (!QWidget::find(key->event)) return false;
  Key held;
  std::memcpy(held.bytes, key, sizeof held.bytes);
  _held.push_back(held);
  if (_in_flight == 0 && dialog_has_keys()) hand_over();
  return true;
}

// All at once, the early ones first, so that the dialog's own answers to what is typed (its
// completion list) come after the last key, as for keys typed into a dialog already shown.
void TypeAhead::hand_over() {
  if (!_early_given) give_early_keys();
  if (!_dialog || _held.empty()) return;
  auto* connection = static_cast<xcb_connection_t*>(_connection);
  const auto to = static_cast<xcb_window_t>(_dialog->winId());
  for (Key& k : _held) {
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(k.bytes);
    key->event = to;
    key->child = XCB_NONE;
    // With no event mask the server gives it to the dialog's own client: this program.
    xcb_send_event(connection, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(k.bytes));
    ++_in_flight;
  }
  _held.clear();
  xcb_flush(connection);
}

}  // namespace numbra::ui_qt
