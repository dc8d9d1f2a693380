/*
 * Keeps a top-level window inside its screen's available area. fit_to_screen sizes the window to
 * the wanted size bounded by that area, moves it to the area's top-left corner only when it had to
 * shrink, and attaches a ScreenFit event filter owned by the window. For three seconds from the
 * first Show, each show, move or resize queues keep_on_screen, which shrinks and moves the framed
 * window back inside the area whenever its frame sticks out.
 */
#include "numbra/ui_qt/screen_fit.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "numbra/ui_qt/guard.h"

namespace numbra::ui_qt {

namespace {

QRect available_area(const QWidget& window) {
  // A window with no screen uses the primary one; with no screen at all the area is empty, and
  // both callers then leave the window unconstrained.
  const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

// How long after the first show a move or resize may still be the window manager's own.
constexpr int FRAMING_MS = 3000;

class ScreenFit final : public QObject {
 public:
  explicit ScreenFit(QWidget& window) : QObject(&window), _window(window) { window.installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &_window) return false;
    switch (event->type()) {
      case QEvent::Show:
        // The clock starts at the first Show only, so later shows do not reopen the three-second
        // window.
        if (!_since_show.isValid()) _since_show.start();
        [[fallthrough]];
      case QEvent::Move:
      case QEvent::Resize:
        // After the event is handled: the frame margins are known once the window is framed.
        if (_since_show.isValid() && _since_show.elapsed() < FRAMING_MS)
          QTimer::singleShot(0, this, guarded([this] { keep_on_screen(); }));
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void keep_on_screen() {
    const QRect area = available_area(_window);
    const QRect frame = _window.frameGeometry(), inner = _window.geometry();
    if (area.isEmpty() || area.contains(frame)) return;
    // Example: frame 1300x900, inner 1280x870, area 1280x800 gives a decoration of 20x30, so the
    // inner size becomes 1260x770.
    const QSize decoration = frame.size() - inner.size();
    const QSize fit = inner.size().boundedTo(area.size() - decoration).expandedTo(QSize(1, 1));
    // The minimum is lowered first, since resize cannot go below a widget's minimum size.
    _window.setMinimumSize(_window.minimumSize().boundedTo(fit));
    _window.resize(fit);
    const QSize outer = fit + decoration;
    // The frame's right edge may reach area.right()+1, because QRect's right() is left+width-1;
    // std::max keeps the window at the left edge when it is wider than the area.
    const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width()));
    const int y = std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
    _window.move(x, y);  // the frame's corner
  }

  QWidget& _window;
  QElapsedTimer _since_show;
};

}  // namespace

void fit_to_screen(QWidget& window, QSize wanted) {
  const QRect area = available_area(window);
  if (area.isEmpty()) {
    window.resize(wanted);
    return;
  }
  window.setMinimumSize(window.minimumSize().boundedTo(area.size()));
  const QSize size = wanted.boundedTo(area.size());
  window.resize(size);
  // The window is moved only when it had to shrink; otherwise it keeps its position.
  if (size != wanted) window.move(area.topLeft());
  new ScreenFit(window);
}

}  // namespace numbra::ui_qt
