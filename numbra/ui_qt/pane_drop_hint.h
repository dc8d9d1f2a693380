#pragma once
// The overlay that covers the pane a dragged header would land on, with what the drop does.
// It is a child of the workspace frame, never of the splitter, which would take it for a
// pane of its own.
#include <string_view>

#include <QColor>
#include <QFrame>

class QLabel;

namespace numbra::ui_qt {

class PaneDropHint final : public QFrame {
  Q_OBJECT
 public:
  explicit PaneDropHint(QWidget* parent = nullptr);

  void apply_theme(std::string_view theme_id);
  void show_for(QWidget* target, const QString& text);
  void hide_hint() { hide(); }
  QString text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* _label;
  QColor _accent, _accent_bg;
};

}  // namespace numbra::ui_qt
