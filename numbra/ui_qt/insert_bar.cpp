/*
 * Lays out the insert bar as a frame with a hidden drag handle above a body layout. In float mode
 * it keeps the bar inside a clamp rectangle: the anchor's rectangle mapped into the parent, or
 * else the parent's own, inset by CLAMP_INSET. The event filter serves two sources. Resizes of the
 * anchor refit and reclamp the bar, and left-button presses, moves and releases on the handle drag
 * it, with a positionChanged signal on release. position_ratio and apply_position_ratio turn the
 * position into fractions of the free travel and back, and _placed records that a ratio or a drag
 * has put the bar somewhere.
 */
#include "numbra/ui_qt/insert_bar.h"

#include <algorithm>

#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "numbra/ui_qt/guard.h"

namespace numbra::ui_qt {

namespace {

// Keeps a ratio in 0..1, so a bar that sits past either end of its travel still reads as 0 or 1.
double unit(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

// _handle and _body start without a parent; adding them to the outer layout below makes them
// children of this frame.
FloatingInsertBar::FloatingInsertBar(QWidget* parent) : QFrame(parent), _handle(new QLabel), _body(new QVBoxLayout) {
  setObjectName("InsertBar");
  // Starts false so a style sheet that selects on floatMode matches the docked look from the first
  // paint.
  setProperty("floatMode", false);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(6, 4, 6, 4);
  outer->setSpacing(3);
  _handle->setText(QStringLiteral("插入工具 · 拖动"));
  _handle->setObjectName("InsertBarHandle");
  _handle->setAlignment(Qt::AlignCenter);
  _handle->setCursor(Qt::SizeAllCursor);
  _handle->setFixedHeight(18);
  // Shown only in float mode, by set_float_mode.
  _handle->hide();
  // The frame filters its handle's mouse events itself, so a drag moves the whole bar and not just
  // the label.
  _handle->installEventFilter(this);
  outer->addWidget(_handle);
  _body->setContentsMargins(0, 0, 0, 0);
  _body->setSpacing(3);
  outer->addLayout(_body);
  // Its height follows its width (the rows wrap when narrow), which a fixed height would
  // cut back to one line per row.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// Moves the filter from the old anchor to the new one, so only the current anchor's resizes reach
// eventFilter; a null anchor falls back to the parent's rectangle.
void FloatingInsertBar::set_clamp_anchor(QWidget* anchor) {
  if (_anchor) _anchor->removeEventFilter(this);
  _anchor = anchor;
  if (_anchor) _anchor->installEventFilter(this);
}

void FloatingInsertBar::set_float_mode(bool on) {
  if (on == _float_mode) {
    // Asking for the current mode again only raises a floating bar above its siblings; its
    // placement is kept.
    if (on) raise();
    return;
  }
  _float_mode = on;
  // Each switch clears _placed: a fresh float has no position worth reading as a ratio until
  // apply_position_ratio or a drag sets one.
  _placed = false;
  setProperty("floatMode", on);
  _handle->setVisible(on);
  // Unpolish then polish makes the style read the floatMode property again, so the sheet's rules
  // for the new state apply.
  style()->unpolish(this);
  style()->polish(this);
  if (on) {
    resize(fitting_size());
    raise();
  } else {
    // Docking ends a drag in progress, so a later move on the handle cannot resume it.
    _dragging = false;
  }
  update();
}

// Its own size while that fits the clamp rectangle's width; narrower, its rows wrap and it
// grows downwards, so every button stays on the view.
QSize FloatingInsertBar::fitting_size() const {
  const QSize own = sizeHint();
  const QRect r = clamp_rect_in_parent();
  // For example, with an own width of 500 and a clamp rectangle 380 wide, the width becomes
  // max(380, least width) and the height its heightForWidth; an empty rectangle keeps the own
  // size.
  if (r.isEmpty() || own.width() <= r.width()) return own;
  const int width = std::max(r.width(), minimumSizeHint().width());
  return {width, hasHeightForWidth() ? heightForWidth(width) : own.height()};
}

// In parent coordinates: the anchor's top-left mapped into the parent plus its size, inset 6 px on
// each side; with no parent the rectangle is empty, which callers read as nothing to clamp to.
QRect FloatingInsertBar::clamp_rect_in_parent() const {
  const QWidget* parent = parentWidget();
  if (!parent) return {};
  const int d = CLAMP_INSET;
  if (!_anchor) return parent->rect().adjusted(d, d, -d, -d);
  const QRect mapped(_anchor->mapTo(parent, QPoint(0, 0)), _anchor->size());
  return mapped.adjusted(d, d, -d, -d);
}

void FloatingInsertBar::clamp_position() {
  if (!_float_mode) return;
  const QRect r = clamp_rect_in_parent();
  if (r.isEmpty()) return;
  // right() and bottom() are the rectangle's last pixel column and row.
  const int x = std::min(std::max(this->x(), r.left()), std::max(r.left(), r.right() - width() + 1));
  const int y = std::min(std::max(this->y(), r.top()), std::max(r.top(), r.bottom() - height() + 1));
  if (x != this->x() || y != this->y()) move(x, y);
}

std::pair<double, double> FloatingInsertBar::position_ratio() const {
  const QRect r = clamp_rect_in_parent();
  if (r.isEmpty()) return {0.5, 1.0};
  const int travel_x = std::max(0, r.width() - width());
  const int travel_y = std::max(0, r.height() - height());
  // The offset from r's corner over the free travel: r.x() 6, width 588, a bar 200 wide gives a
  // travel of 388, so x 200 reads (200-6)/388 = 0.5. With no travel the defaults are 0.5 across
  // and 1.0 down, as for an empty rectangle.
  const double rx = travel_x == 0 ? 0.5 : static_cast<double>(x() - r.x()) / travel_x;
  const double ry = travel_y == 0 ? 1.0 : static_cast<double>(y() - r.y()) / travel_y;
  return {unit(rx), unit(ry)};
}

void FloatingInsertBar::apply_position_ratio(double rx, double ry) {
  const QRect r = clamp_rect_in_parent();
  if (r.isEmpty()) return;
  // Resized first so the travel is measured with the size the bar will have in this rectangle.
  resize(fitting_size());
  const int travel_x = std::max(0, r.width() - width());
  const int travel_y = std::max(0, r.height() - height());
  move(r.x() + static_cast<int>(unit(rx) * travel_x), r.y() + static_cast<int>(unit(ry) * travel_y));
  // The move truncates toward zero; clamping afterwards keeps even a bar larger than r at r's
  // corner.
  clamp_position();
  _placed = true;
}

bool FloatingInsertBar::eventFilter(QObject* watched, QEvent* event) {
  // An exception inside the filter yields false, so the event still goes on to its target.
  return barrier_or(false, [&] {
    if (watched == _anchor && event->type() == QEvent::Resize) {
      if (_float_mode) resize(fitting_size());
      clamp_position();
      // Returns false so the anchor still handles its own resize.
      return false;
    }
    // Handle events count only while floating; docked, the handle is hidden.
    if (watched != _handle || !_float_mode) return false;
    auto* mouse = dynamic_cast<QMouseEvent*>(event);
    // Filters out every event that is not a mouse event.
    if (!mouse) return false;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        if (mouse->button() != Qt::LeftButton) return false;
        _dragging = true;
        // Press points are global, because the bar moves under the cursor and positions local to
        // the handle would shift with it.
        _press_global = mouse->globalPosition().toPoint();
        _press_pos = pos();
        return true;
      case QEvent::MouseMove:
        if (!_dragging || !(mouse->buttons() & Qt::LeftButton)) return false;
        // The bar goes to its press position plus the cursor's total travel: pressed at (100,50)
        // with the bar at (20,300), a cursor at (130,40) puts it at (50,290).
        move(_press_pos + (mouse->globalPosition().toPoint() - _press_global));
        clamp_position();
        _placed = true;
        return true;
      case QEvent::MouseButtonRelease:
        if (!_dragging || mouse->button() != Qt::LeftButton) return false;
        _dragging = false;
        clamp_position();
        // Emitted once per drag, on release, so a listener stores one final ratio.
        Q_EMIT positionChanged();
        return true;
      default:
        return false;
    }
  });
}

void FloatingInsertBar::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // After its own resize the bar is clamped again, so a new size keeps its edges inside the
  // rectangle.
  barrier([&] { clamp_position(); });
}

}  // namespace numbra::ui_qt
