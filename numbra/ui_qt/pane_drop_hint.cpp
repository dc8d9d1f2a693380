/*
 * Draws a translucent overlay over one target widget, with a centred, word-wrapped label that says
 * what the drop would do. Mouse events pass through it, and it starts hidden. show_for maps the
 * target's top-left into the parent's coordinates and takes the target's size before showing and
 * raising the hint. apply_theme reads the accent colours, and paintEvent combines them at fixed
 * alphas into a dashed rounded border and a more opaque plate behind the text.
 */
#include "numbra/ui_qt/pane_drop_hint.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "numbra/app/ui_tokens.h"

namespace numbra::ui_qt {

PaneDropHint::PaneDropHint(QWidget* parent) : QFrame(parent), _label(new QLabel) {
  setObjectName("PaneDropHint");
  // Mouse events fall through to the panes below, so the drag under the hint keeps getting its
  // moves and its drop.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(12, 12, 12, 12);
  _label->setObjectName("PaneDropHintText");
  _label->setAlignment(Qt::AlignCenter);
  _label->setWordWrap(true);
  box->addWidget(_label, 0, Qt::AlignCenter);
  // Colours are set before the first paint, so a hint shown before any theme change still draws.
  apply_theme({});
  hide();
}

void PaneDropHint::apply_theme(std::string_view theme_id) {
  const TokenMap& tokens = theme_tokens(theme_id);
  _accent = QColor(QString::fromStdString(tokens.at("accent")));
  _accent_bg = QColor(QString::fromStdString(tokens.at("accent_bg")));
  update();
}

void PaneDropHint::show_for(QWidget* target, const QString& text) {
  // Without a parent there is no frame to map into; either missing pointer leaves geometry, text
  // and visibility unchanged.
  if (!parentWidget() || !target) return;
  // The target is a pane inside the hint's parent, the workspace frame.
  setGeometry(QRect(target->mapTo(parentWidget(), QPoint(0, 0)), target->size()));
  _label->setText(text);
  show();
  // Raising keeps the hint above panes or siblings created after it.
  raise();
}

QString PaneDropHint::text() const { return _label->text(); }

void PaneDropHint::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = _accent_bg;
  fill.setAlpha(90);
  QColor border = _accent;
  border.setAlpha(230);
  QPen pen(border, 2, Qt::DashLine);
  p.setPen(pen);
  p.setBrush(fill);
  // The inset keeps the 2-pixel dashed pen inside the widget's edges.
  p.drawRoundedRect(QRectF(rect().adjusted(2, 2, -3, -3)), 6, 6);
  // A plate behind the text keeps it readable over the pane's contents.
  const QRect plate = _label->geometry().adjusted(-12, -6, 12, 6);
  if (!plate.isEmpty()) {
    QColor plate_fill = _accent_bg;
    plate_fill.setAlpha(238);
    p.setPen(QPen(border, 1));
    p.setBrush(plate_fill);
    p.drawRoundedRect(QRectF(plate), 9, 9);
  }
}

}  // namespace numbra::ui_qt
