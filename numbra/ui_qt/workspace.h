#pragma once
// Widgets of the work area right of the sidebar: the title bar at the top of each pane,
// which the user drags onto the other pane to swap the two.
#include <optional>

#include <QFrame>
#include <QPoint>
#include <QString>

class QHBoxLayout;

namespace numbra::ui_qt {

inline constexpr const char* PANE_EDITOR = "editor";
inline constexpr const char* PANE_PREVIEW = "preview";
inline constexpr const char* HEADER_HINT = "按住拖动：与另一侧的面板交换左右位置";

// The pane's label for a pane name ("谱面编辑", "预览").
QString pane_label(const QString& name);

class PaneHeader final : public QFrame {
  Q_OBJECT
 public:
  PaneHeader(const QString& name, const QString& title, const QString& subtitle = {}, QWidget* parent = nullptr);

  const QString& name() const { return _name; }
  void add_stretch();
  void add_trailing(QWidget* widget);
  bool is_dragging() const { return _dragging; }

 Q_SIGNALS:
  void dragStarted(const QString& name);
  void dragMoved(const QString& name, const QPoint& global);
  void dragDropped(const QString& name, const QPoint& global);
  void dragCancelled(const QString& name);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void reset();
  void set_drag_active(bool active);

  QString _name;
  QHBoxLayout* _row;
  std::optional<QPoint> _press;
  bool _dragging = false;
  bool _grabbed = false;
};

}  // namespace numbra::ui_qt
