#include "numbra/ui_qt/elided_label.h"

#include <QPainter>
#include <QStyle>

namespace numbra::ui_qt {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  sync_tooltip();
}

void ElidedLabel::setText(const QString& text) {
  // Every keystroke names the same title again; eliding it anew means shaping it.
  if (text == this->text()) return;
  QLabel::setText(text);
  sync_tooltip();
}

QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, contentsRect().width()));
}

QSize ElidedLabel::minimumSizeHint() const {
  // As wide as "…", as tall as a line: the layout may shrink it to any width.
  const QSize full = QLabel::minimumSizeHint();
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(QChar(0x2026)) + m.left() + m.right(), full.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, palette(),
                        isEnabled(), shown_text(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  sync_tooltip();
}

void ElidedLabel::sync_tooltip() { setToolTip(is_elided() ? text() : QString()); }

}  // namespace numbra::ui_qt
