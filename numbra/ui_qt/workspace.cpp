/*
 * Builds the title bar of each work-area pane and runs its drag gesture. A left press only records
 * the point. Once the pointer has moved the platform's drag distance, the header grabs the mouse,
 * turns on its dragActive property and emits dragStarted, then dragMoved with a global position on
 * each move. A release emits dragDropped and Escape emits dragCancelled; both run reset first,
 * which ends the grab and the highlight.
 */
#include "numbra/ui_qt/workspace.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "numbra/ui_qt/guard.h"

namespace numbra::ui_qt {

QString pane_label(const QString& name) {
  if (name == PANE_EDITOR) return QStringLiteral("谱面编辑");
  if (name == PANE_PREVIEW) return QStringLiteral("预览");
  // Names other than the two pane constants come back unchanged.
  return name;
}

PaneHeader::PaneHeader(const QString& name, const QString& title, const QString& subtitle, QWidget* parent)
    : QFrame(parent), _name(name), _row(new QHBoxLayout) {
  setObjectName("PaneHeader");
  setProperty("dragActive", false);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(2, 0, 2, 0);
  outer->setSpacing(2);
  _row->setContentsMargins(0, 0, 0, 0);
  _row->setSpacing(6);
  auto* title_label = new QLabel(title);
  title_label->setObjectName("BrandLabel");
  // Presses on the labels belong to the header's drag zone.
  title_label->setAttribute(Qt::WA_TransparentForMouseEvents);
  _row->addWidget(title_label);
  outer->addLayout(_row);
  if (!subtitle.isEmpty()) {
    auto* sub = new QLabel(subtitle);
    sub->setObjectName("HintLabel");
    sub->setAttribute(Qt::WA_TransparentForMouseEvents);
    outer->addWidget(sub);
  }
  setCursor(Qt::OpenHandCursor);
  setToolTip(HEADER_HINT);
  setAccessibleName(QStringLiteral("拖动可移动的面板标题：%1").arg(title));
  setFocusPolicy(Qt::StrongFocus);
}

void PaneHeader::add_stretch() { _row->addStretch(1); }

void PaneHeader::add_trailing(QWidget* widget) { _row->addWidget(widget); }

void PaneHeader::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QFrame::mousePressEvent(event);
    return;
  }
  // Only a left press arms the drag, and _press marks this header as owning the gesture until
  // release.
  _press = event->position().toPoint();
  setFocus(Qt::MouseFocusReason);
  event->accept();
}

void PaneHeader::mouseMoveEvent(QMouseEvent* event) {
  if (!_press || !(event->buttons() & Qt::LeftButton)) {
    QFrame::mouseMoveEvent(event);
    return;
  }
  barrier([&] {
    if (!_dragging) {
      // Below the start distance nothing is emitted, so a click never starts a drag;
      // manhattanLength adds |dx| and |dy|, so 3 px right and 2 px down count as 5.
      if ((event->position().toPoint() - *_press).manhattanLength() < QApplication::startDragDistance()) return;
      _dragging = true;
      set_drag_active(true);
      setCursor(Qt::ClosedHandCursor);
      // The grab sends every mouse event to this header, even while the pointer is over the other
      // pane.
      grabMouse();
      _grabbed = true;
      Q_EMIT dragStarted(_name);
    }
    Q_EMIT dragMoved(_name, event->globalPosition().toPoint());
  });
  event->accept();
}

void PaneHeader::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !_press) {
    QFrame::mouseReleaseEvent(event);
    return;
  }
  const bool was_dragging = _dragging;
  const QPoint global = event->globalPosition().toPoint();
  // reset runs before the signal, so the grab and the highlight are already gone when listeners
  // react to the drop.
  reset();
  if (was_dragging) barrier([&] { Q_EMIT dragDropped(_name, global); });
  event->accept();
}

void PaneHeader::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && _dragging) {
    reset();
    barrier([&] { Q_EMIT dragCancelled(_name); });
    event->accept();
    return;
  }
  QFrame::keyPressEvent(event);
}

void PaneHeader::reset() {
  _press.reset();
  _dragging = false;
  set_drag_active(false);
  setCursor(Qt::OpenHandCursor);
  if (_grabbed) {
    releaseMouse();
    _grabbed = false;
  }
}

// The highlight is the application sheet's rule for the property, so it follows the theme.
void PaneHeader::set_drag_active(bool active) {
  // An unchanged value skips the re-polish.
  if (property("dragActive").toBool() == active) return;
  setProperty("dragActive", active);
  style()->unpolish(this);
  style()->polish(this);
  update();
}

}  // namespace numbra::ui_qt
