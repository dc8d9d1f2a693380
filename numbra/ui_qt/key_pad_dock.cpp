#include "numbra/ui_qt/key_pad_dock.h"

#include <algorithm>

#include <QEvent>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "numbra/ui_qt/delta_harmonica_pad.h"
#include "numbra/ui_qt/guard.h"

namespace numbra::ui_qt {

KeyPadDock::KeyPadDock(Host host, QWidget* window) : host_(std::move(host)), window_(window) {}

void KeyPadDock::set_volume(double value) {
  if (pad_) pad_->set_volume(value);
}

QWidget* KeyPadDock::build_slot() {
  slot_ = new QWidget;
  slot_->setObjectName("DeltaPadSlot");
  auto* pad_box = new QVBoxLayout(slot_);
  pad_box->setContentsMargins(0, 0, 0, 0);
  pad_box->setSpacing(0);
  return slot_;
}

void KeyPadDock::build(QSplitter* editor_split, QWidget* editor_pane, double volume) {
  editor_split_ = editor_split;
  editor_pane_ = editor_pane;
  pad_ = new DeltaHarmonicaPad;
  pad_->set_volume(volume);
  slot_->layout()->addWidget(pad_);
  connect(pad_, &DeltaHarmonicaPad::volumeChanged, this, guarded([this](double v) { host_.volume_changed(v); }));
  connect(pad_, &DeltaHarmonicaPad::statusMessage, this,
          guarded([this](const QString& text) { host_.status(text.toStdString(), true); }));
  connect(pad_, &DeltaHarmonicaPad::floatRequested, this, guarded([this] { float_pad(); }));
  connect(pad_, &DeltaHarmonicaPad::dockRequested, this, guarded([this] { dock_pad(); }));
  connect(pad_, &DeltaHarmonicaPad::positionChanged, this,
          guarded([this] { float_ratio_ = pad_->position_ratio(); }));
  slot_->hide();
}

void KeyPadDock::sync_visibility() {
  if (!pad_ || !slot_) return;
  if (host_.annotation_mode() != "delta") {
    if (pad_->is_float_mode()) dock_pad();
    pad_->release_all();
    pad_->hide();
    slot_->hide();
    return;
  }
  if (pad_->is_float_mode()) {
    pad_->show();
    pad_->raise();
  } else {
    if (pad_->parentWidget() != slot_) pad_->setParent(slot_);
    if (slot_->layout()->indexOf(pad_) < 0) slot_->layout()->addWidget(pad_);
    slot_->show();
    pad_->show();
    // The slot's first share (220 px) is less than the pad needs to show its holes' labels.
    const QList<int> sizes = editor_split_->sizes();
    const int want = pad_->sizeHint().height();
    if (sizes.size() == 2 && sizes[1] < want && sizes[0] + sizes[1] - want >= 160)
      editor_split_->setSizes({sizes[0] + sizes[1] - want, want});
  }
  pad_->prepare_audio();
}

void KeyPadDock::float_pad() {
  if (pad_->parentWidget() != editor_pane_) {
    slot_->layout()->removeWidget(pad_);
    pad_->setParent(editor_pane_);
  }
  pad_->set_clamp_anchor(editor_split_);
  // Docked, the pad's own minimum keeps the pane wide enough; floating, the pane must.
  const int pane_extra = std::max(0, editor_pane_->width() - editor_split_->width());
  editor_pane_->setMinimumWidth(pad_->minimumSizeHint().width() + 2 * DeltaHarmonicaPad::MARGIN + pane_extra);
  pad_->set_float_mode(true);
  slot_->hide();
  pad_->show();
  pad_->raise();
  QTimer::singleShot(0, this, guarded([this] { place_floating_pad(); }));
}

void KeyPadDock::place_floating_pad() {
  if (!pad_ || !pad_->is_float_mode()) return;
  pad_->apply_position_ratio(float_ratio_.first, float_ratio_.second);
}

void KeyPadDock::dock_pad() {
  if (pad_->is_float_mode()) float_ratio_ = pad_->position_ratio();
  pad_->setParent(slot_);
  slot_->layout()->addWidget(pad_);
  pad_->set_float_mode(false);
  pad_->set_clamp_anchor(nullptr);
  editor_pane_->setMinimumWidth(0);
  const bool shown = host_.annotation_mode() == "delta";
  slot_->setVisible(shown);
  pad_->setVisible(shown);
}

bool KeyPadDock::route_app_event(QObject* watched, QEvent* event) {
  if (!pad_ || !event) return false;
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      return pad_->isVisible() && pad_->handle_app_key(event);
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
      // A widget's event, not its window's: each press is looked at once.
      if (!watched || !watched->isWidgetType()) return false;
      return pad_->isVisible() && pad_->handle_app_mouse(event);
    case QEvent::WindowDeactivate:
      if (watched == window_ && pad_->isVisible()) pad_->release_all();
      return false;
    default: return false;
  }
}

}  // namespace numbra::ui_qt
