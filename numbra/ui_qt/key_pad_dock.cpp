#include "numbra/ui_qt/key_pad_dock.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QResizeEvent>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "numbra/shell/status.h"
#include "numbra/ui_qt/delta_harmonica_pad.h"
#include "numbra/ui_qt/guard.h"

namespace numbra::ui_qt {

KeyPadDock::KeyPadDock(Host host, QWidget* window) : _host(std::move(host)), _window(window) {}

void KeyPadDock::set_volume(double value) {
  _volume = value;
  if (_pad) _pad->set_volume(value);
}

QWidget* KeyPadDock::build_slot() {
  _slot = new QWidget;
  _slot->setObjectName("DeltaPadSlot");
  auto* pad_box = new QVBoxLayout(_slot);
  pad_box->setContentsMargins(0, 0, 0, 0);
  pad_box->setSpacing(0);
  return _slot;
}

void KeyPadDock::build(QSplitter* editor_split, QWidget* editor_pane, double volume) {
  _editor_split = editor_split;
  _editor_pane = editor_pane;
  _volume = volume;
  _slot->hide();
  _slot->installEventFilter(this);
}

DeltaHarmonicaPad* KeyPadDock::pad() {
  if (!_pad) make_pad();
  return _pad;
}

// Most windows never show the pad: its widgets, styled and measured with the window's at
// start, would only slow the start down.
void KeyPadDock::make_pad() {
  _pad = new DeltaHarmonicaPad;
  _pad->set_volume(_volume);
  if (_host.device_lent && _host.device_lent()) _pad->yield_audio();
  _slot->layout()->addWidget(_pad);
  connect(_pad, &DeltaHarmonicaPad::volumeChanged, this, guarded([this](double v) { _host.volume_changed(v); }));
  connect(_pad, &DeltaHarmonicaPad::statusMessage, this,
          guarded([this](const QString& text) { _host.status(shell::play_failure_text(text.toStdString()), true); }));
  connect(_pad, &DeltaHarmonicaPad::floatRequested, this, guarded([this] { float_pad(); }));
  connect(_pad, &DeltaHarmonicaPad::dockRequested, this, guarded([this] { dock_pad(); }));
  connect(_pad, &DeltaHarmonicaPad::positionChanged, this,
          guarded([this] { _float_ratio = _pad->position_ratio(); }));
}

// The pad's own least height is for floating; docked it keeps the height its holes' labels
// and its cards' wrapped texts need at the slot's width (above its own height, which is
// measured at a wider one), and the editor above gives way instead, which a 768 px screen
// needs.
void KeyPadDock::keep_pad_whole() {
  if (!_pad) return;
  int need = DeltaHarmonicaPad::MIN_HEIGHT;
  if (!_pad->is_float_mode()) {
    need = std::max(need, _pad->minimumSizeHint().height());
    if (_pad->hasHeightForWidth() && _slot->width() > 0) need = std::max(need, _pad->heightForWidth(_slot->width()));
  }
  if (_pad->minimumHeight() != need) _pad->setMinimumHeight(need);
}

bool KeyPadDock::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _slot && event->type() == QEvent::Resize) {
    auto* resize = static_cast<QResizeEvent*>(event);
    if (resize->size().width() != resize->oldSize().width()) barrier([&] { keep_pad_whole(); });
  }
  return false;
}

void KeyPadDock::sync_visibility() {
  if (!_slot) return;
  if (_host.annotation_mode() != "delta") {
    if (!_pad) {
      _slot->hide();
      return;
    }
    if (_pad->is_float_mode()) dock_pad();
    _pad->release_all();
    _pad->hide();
    _slot->hide();
    return;
  }
  if (!_pad) make_pad();
  if (_pad->is_float_mode()) {
    _pad->show();
    _pad->raise();
  } else {
    if (_pad->parentWidget() != _slot) _pad->setParent(_slot);
    if (_slot->layout()->indexOf(_pad) < 0) _slot->layout()->addWidget(_pad);
    _slot->show();
    _pad->show();
    keep_pad_whole();
    // The slot's first share (220 px) is less than the pad needs to show its holes' labels.
    const QList<int> sizes = _editor_split->sizes();
    const int want = _pad->sizeHint().height();
    if (sizes.size() == 2 && sizes[1] < want && sizes[0] + sizes[1] - want >= 160)
      _editor_split->setSizes({sizes[0] + sizes[1] - want, want});
  }
  _pad->prepare_audio();
}

// A new parent hides the pad on the way, and Qt passes its keyboard focus on to the next
// widget in the chain (an insert button, which Space would press): the pad takes it back.
bool KeyPadDock::pad_has_focus() const {
  const QWidget* focus = QApplication::focusWidget();
  return focus && (focus == _pad || _pad->isAncestorOf(focus));
}

void KeyPadDock::float_pad() {
  pad();
  const bool had_focus = pad_has_focus();
  if (_pad->parentWidget() != _editor_pane) {
    _slot->layout()->removeWidget(_pad);
    _pad->setParent(_editor_pane);
  }
  _pad->set_clamp_anchor(_editor_split);
  _pad->setMinimumHeight(DeltaHarmonicaPad::MIN_HEIGHT);
  _pad->set_float_mode(true);
  _slot->hide();
  _pad->show();
  _pad->raise();
  if (had_focus) _pad->setFocus(Qt::OtherFocusReason);
  QTimer::singleShot(0, this, guarded([this] { place_floating_pad(); }));
}

void KeyPadDock::place_floating_pad() {
  if (!_pad || !_pad->is_float_mode()) return;
  _pad->apply_position_ratio(_float_ratio.first, _float_ratio.second);
}

void KeyPadDock::dock_pad() {
  pad();
  const bool had_focus = pad_has_focus();
  if (_pad->is_float_mode()) _float_ratio = _pad->position_ratio();
  _pad->setParent(_slot);
  _slot->layout()->addWidget(_pad);
  _pad->set_float_mode(false);
  _pad->set_clamp_anchor(nullptr);
  keep_pad_whole();
  const bool shown = _host.annotation_mode() == "delta";
  _slot->setVisible(shown);
  _pad->setVisible(shown);
  if (shown && had_focus) _pad->setFocus(Qt::OtherFocusReason);
}

bool KeyPadDock::route_app_event(QObject* watched, QEvent* event) {
  if (!_pad || !event) return false;
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      return _pad->isVisible() && _pad->handle_app_key(event);
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
      // A widget's event, not its window's: each press is looked at once.
      if (!watched || !watched->isWidgetType()) return false;
      return _pad->isVisible() && _pad->handle_app_mouse(event);
    case QEvent::WindowDeactivate:
      if (watched == _window && _pad->isVisible()) _pad->release_all();
      return false;
    default: return false;
  }
}

}  // namespace numbra::ui_qt
