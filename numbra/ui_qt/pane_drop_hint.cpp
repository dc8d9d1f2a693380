#include "numbra/ui_qt/pane_drop_hint.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "numbra/app/ui_tokens.h"

namespace numbra::ui_qt {

PaneDropHint::PaneDropHint(QWidget* parent) : QFrame(parent), label_(new QLabel) {
  setObjectName("PaneDropHint");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(12, 12, 12, 12);
  label_->setObjectName("PaneDropHintText");
  label_->setAlignment(Qt::AlignCenter);
  label_->setWordWrap(true);
  box->addWidget(label_, 0, Qt::AlignCenter);
  apply_theme({});
  hide();
}

void PaneDropHint::apply_theme(std::string_view theme_id) {
  const TokenMap& tokens = theme_tokens(theme_id);
  accent_ = QColor(QString::fromStdString(tokens.at("accent")));
  accent_bg_ = QColor(QString::fromStdString(tokens.at("accent_bg")));
  update();
}

void PaneDropHint::show_for(QWidget* target, const QString& text) {
  if (!parentWidget() || !target) return;
  // The target is a pane inside the hint's parent, the workspace frame.
  setGeometry(QRect(target->mapTo(parentWidget(), QPoint(0, 0)), target->size()));
  label_->setText(text);
  show();
  raise();
}

QString PaneDropHint::text() const { return label_->text(); }

void PaneDropHint::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = accent_bg_;
  fill.setAlpha(90);
  QColor border = accent_;
  border.setAlpha(230);
  QPen pen(border, 2, Qt::DashLine);
  p.setPen(pen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect().adjusted(2, 2, -3, -3)), 6, 6);
  // A plate behind the text keeps it readable over the pane's contents.
  const QRect plate = label_->geometry().adjusted(-12, -6, 12, 6);
  if (!plate.isEmpty()) {
    QColor plate_fill = accent_bg_;
    plate_fill.setAlpha(238);
    p.setPen(QPen(border, 1));
    p.setBrush(plate_fill);
    p.drawRoundedRect(QRectF(plate), 9, 9);
  }
}

}  // namespace numbra::ui_qt
