#pragma once
// The score body's text editor: a plain-text editor with a line-number gutter, a highlight
// of the cursor's line and snippet insertion as one undo step. Its colours come from the
// active UI theme's tokens; font, frame and spacing from the application style sheet.
#include <optional>
#include <string_view>

#include <QColor>
#include <QPlainTextEdit>
#include <QWidget>

namespace numbra::ui_qt {

class ScoreEditor;

class LineNumberArea final : public QWidget {
  Q_OBJECT
 public:
  explicit LineNumberArea(ScoreEditor* editor);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ScoreEditor* _editor;
};

class ScoreEditor final : public QPlainTextEdit {
  Q_OBJECT
 public:
  static constexpr int GUTTER_PADDING = 10;
  static constexpr int GUTTER_GAP = 6;

  explicit ScoreEditor(QWidget* parent = nullptr);

  int line_number_area_width() const;
  void paint_line_numbers(QPaintEvent* event);
  // Replaces the selection by prefix + suffix in one undo step, the cursor between them.
  void insert_snippet(const QString& prefix, const QString& suffix = {});
  void apply_ui_theme(std::optional<std::string_view> theme_id = std::nullopt);

  LineNumberArea* line_number_area() const { return _gutter; }
  QColor gutter_background() const { return _gutter_bg; }
  QColor line_number_color() const { return _number; }
  QColor current_line_number_color() const { return _current_number; }
  QColor current_line_color() const { return _current_line; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void update_gutter_width();
  void on_update_request(const QRect& rect, int dy);
  void highlight_current_line();

  LineNumberArea* _gutter;
  QColor _gutter_bg, _gutter_line, _number, _current_number, _current_line;
};

}  // namespace numbra::ui_qt
