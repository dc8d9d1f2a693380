/*
 * Plain-text score editor with a line-number gutter, a highlighted current line and Ctrl+Y as a
 * second redo key. The gutter is a child widget placed over the viewport's left margin. The editor
 * sets that margin from its width and forwards scroll and repaint requests to it; the gutter calls
 * back into paint_line_numbers to draw. Theme colours are read from the UI tokens into members
 * that both the gutter painting and the current-line band use, so apply_ui_theme must run before
 * the first paint, as the constructor does.
 */
#include "numbra/ui_qt/score_editor.h"

#include <algorithm>
#include <string>

#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QTextBlock>

#include "numbra/ui_qt/guard.h"
#include "numbra/app/ui_tokens.h"
#include "numbra/ui_qt/theme/theme.h"

namespace numbra::ui_qt {

// The gutter is a child of the editor and keeps a pointer back to it for size and painting.
LineNumberArea::LineNumberArea(ScoreEditor* editor) : QWidget(editor), _editor(editor) {
  setObjectName("LineNumberArea");
  setCursor(Qt::ArrowCursor);
}

// Only the width matters; the height is set in ScoreEditor::resizeEvent.
QSize LineNumberArea::sizeHint() const { return {_editor->line_number_area_width(), 0}; }

void LineNumberArea::paintEvent(QPaintEvent* event) {
  barrier([&] { _editor->paint_line_numbers(event); });
}

ScoreEditor::ScoreEditor(QWidget* parent) : QPlainTextEdit(parent), _gutter(new LineNumberArea(this)) {
  setObjectName("ScoreEditor");
  // No wrapping keeps one block per line, so block numbers are line numbers.
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setCursorWidth(2);
  apply_ui_theme(DEFAULT_UI_THEME);
  // More lines can need another digit, and so a wider margin.
  connect(this, &QPlainTextEdit::blockCountChanged, this, guarded([this](int) { update_gutter_width(); }));
  connect(this, &QPlainTextEdit::updateRequest, this,
          guarded([this](const QRect& rect, int dy) { on_update_request(rect, dy); }));
  connect(this, &QPlainTextEdit::cursorPositionChanged, this, guarded([this] { highlight_current_line(); }));
  // Emptying the text shows the placeholder, which the current line must not cover.
  connect(this, &QPlainTextEdit::textChanged, this, guarded([this] { highlight_current_line(); }));
  // Sets the margin once at start, before any block count changes.
  update_gutter_width();
}

int ScoreEditor::line_number_area_width() const {
  const int digits = std::max(2, static_cast<int>(std::to_string(std::max(1, blockCount())).size()));
  return 2 * GUTTER_PADDING + digits * fontMetrics().horizontalAdvance(QLatin1Char('9')) + GUTTER_GAP;
}

void ScoreEditor::update_gutter_width() { setViewportMargins(line_number_area_width(), 0, 0, 0); }

void ScoreEditor::on_update_request(const QRect& rect, int dy) {
  // On a scroll the gutter's pixels are shifted by dy; otherwise only the band that changed is
  // repainted.
  if (dy != 0)
    _gutter->scroll(0, dy);
  else
    _gutter->update(0, rect.y(), _gutter->width(), rect.height());
  // A request covering the whole viewport, such as after a font or theme change, re-measures the
  // gutter.
  if (rect.contains(viewport()->rect())) update_gutter_width();
}

namespace {

// Ctrl+Y redoes beside Ctrl+Shift+Z: users of either habit find their key.
bool is_ctrl_y(const QEvent* event) {
  const auto* key = static_cast<const QKeyEvent*>(event);
  // The keypad flag is masked out so that only Control may be held with Y; Ctrl+Shift+Y does not
  // match.
  return key->key() == Qt::Key_Y && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

}  // namespace

bool ScoreEditor::event(QEvent* event) {
  // Accepting the override keeps any window shortcut on Ctrl+Y from taking the key, so it reaches
  // keyPressEvent.
  if (event->type() == QEvent::ShortcutOverride && is_ctrl_y(event)) {
    event->accept();
    return true;
  }
  return QPlainTextEdit::event(event);
}

void ScoreEditor::keyPressEvent(QKeyEvent* event) {
  // A read-only editor passes Ctrl+Y on to the base class instead of redoing.
  if (is_ctrl_y(event) && !isReadOnly()) {
    redo();
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void ScoreEditor::resizeEvent(QResizeEvent* event) {
  // The base class runs first so contentsRect reflects the new size before the gutter is placed.
  QPlainTextEdit::resizeEvent(event);
  barrier([&] {
    const QRect cr = contentsRect();
    _gutter->setGeometry(QRect(cr.left(), cr.top(), line_number_area_width(), cr.height()));
  });
}

void ScoreEditor::paint_line_numbers(QPaintEvent* event) {
  QPainter painter(_gutter);
  const QRect exposed = event->rect();
  const int width = line_number_area_width();
  painter.fillRect(exposed, _gutter_bg);
  painter.setPen(_gutter_line);
  painter.drawLine(width - 1, exposed.top(), width - 1, exposed.bottom());

  QFont small = font();
  // One and a half points smaller, not under 6.5: 10pt gives 8.5, 7pt gives 6.5. A pixel-sized
  // font loses 2px, not under 9.
  if (small.pointSizeF() > 0)
    small.setPointSizeF(std::max(6.5, small.pointSizeF() - 1.5));
  else
    small.setPixelSize(std::max(9, small.pixelSize() - 2));
  painter.setFont(small);
  // Row height comes from the editor's font, not the smaller one, so numbers stay aligned with
  // their lines.
  const int line_height = fontMetrics().height();

  QTextBlock block = firstVisibleBlock();
  int number = block.blockNumber();
  // Offset into viewport coordinates, which the gutter shares since it sits level with the
  // viewport.
  double top = blockBoundingGeometry(block).translated(contentOffset()).top();
  double bottom = top + blockBoundingRect(block).height();
  const int current = textCursor().blockNumber();
  // Stops at the first block below the exposed area; blocks above it are walked but not drawn.
  while (block.isValid() && top <= exposed.bottom()) {
    if (block.isVisible() && bottom >= exposed.top()) {
      painter.setPen(number == current ? _current_number : _number);
      painter.drawText(QRect(0, static_cast<int>(top), width - GUTTER_GAP - GUTTER_PADDING, line_height),
                       Qt::AlignRight | Qt::AlignTop, QString::number(number + 1));
    }
    block = block.next();
    top = bottom;
    bottom = top + blockBoundingRect(block).height();
    ++number;
  }
}

void ScoreEditor::insert_snippet(const QString& prefix, const QString& suffix) {
  setFocus();
  QTextCursor cursor = textCursor();
  cursor.beginEditBlock();
  try {
    if (cursor.hasSelection()) cursor.removeSelectedText();
    cursor.insertText(prefix + suffix);
    // With suffix ")" and prefix "(", the cursor ends between the two.
    if (!suffix.isEmpty()) cursor.movePosition(QTextCursor::Left, QTextCursor::MoveAnchor, suffix.size());
  } catch (...) {
    // Closes the edit block before rethrowing so the undo stack is not left with an open group.
    cursor.endEditBlock();
    throw;
  }
  cursor.endEditBlock();
  // The moved cursor must be set back on the editor; the local copy alone does not move the caret.
  setTextCursor(cursor);
  ensureCursorVisible();
}

void ScoreEditor::apply_ui_theme(std::optional<std::string_view> theme_id) {
  const TokenMap& tokens = theme_tokens(theme_id.value_or(DEFAULT_UI_THEME));
  _gutter_bg = token_color(tokens, "panel", "bg");
  _gutter_line = token_color(tokens, "line_soft", "line");
  _number = token_color(tokens, "muted2", "muted");
  _current_number = token_color(tokens, "accent");
  _current_line = token_color(tokens, "current_line", "accent_bg");
  highlight_current_line();
}

void ScoreEditor::highlight_current_line() {
  // An empty editor shows the placeholder on its first line; the band would paint over it.
  if (document()->isEmpty()) {
    setExtraSelections({});
    _gutter->update();
    return;
  }
  QTextEdit::ExtraSelection selection;
  selection.format.setBackground(_current_line);
  selection.format.setProperty(QTextFormat::FullWidthSelection, true);
  selection.cursor = textCursor();
  // Without clearing, the band would mark the selected text instead of the whole line.
  selection.cursor.clearSelection();
  setExtraSelections({selection});
  _gutter->update();
}

}  // namespace numbra::ui_qt
