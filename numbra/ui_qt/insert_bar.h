#pragma once
// The insert bar's frame: docked above the score editor, or floating over the preview view
// while the preview is the main pane, where the user drags it by its handle. Its floating
// place is kept as a ratio of the free travel inside the clamp rectangle, so it stays put
// relative to the view when the window or the splitter changes size.
#include <optional>
#include <utility>

#include <QFrame>
#include <QPoint>
#include <QPointer>
#include <QRect>

class QLabel;
class QVBoxLayout;

namespace numbra::ui_qt {

class FloatingInsertBar final : public QFrame {
  Q_OBJECT
 public:
  static constexpr int CLAMP_INSET = 6;

  explicit FloatingInsertBar(QWidget* parent = nullptr);

  QVBoxLayout* body_layout() const { return _body; }
  QLabel* handle() const { return _handle; }
  bool is_float_mode() const { return _float_mode; }
  // The widget whose rectangle (inset by 6 px) bounds the floating bar; none: the parent's.
  void set_clamp_anchor(QWidget* anchor);
  QWidget* clamp_anchor() const { return _anchor; }
  void set_float_mode(bool on);
  QRect clamp_rect_in_parent() const;
  // The floating size: its own, or narrower and taller to fit the clamp rectangle.
  QSize fitting_size() const;
  void clamp_position();
  std::pair<double, double> position_ratio() const;
  void apply_position_ratio(double rx, double ry);
  // Floating and put in place (by a ratio or a drag): until then its position is no ratio.
  bool is_placed() const { return _float_mode && _placed; }

 Q_SIGNALS:
  void positionChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* _handle;
  QVBoxLayout* _body;
  QPointer<QWidget> _anchor;
  bool _float_mode = false;
  bool _dragging = false;
  bool _placed = false;
  QPoint _press_global;
  QPoint _press_pos;
};

}  // namespace numbra::ui_qt
