#include "numbra/ui_qt/workspace.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace numbra::ui_qt {

QString pane_label(const QString& name) {
  if (name == PANE_EDITOR) return QStringLiteral("谱面编辑");
  if (name == PANE_PREVIEW) return QStringLiteral("预览");
  return name;
}

PaneHeader::PaneHeader(const QString& name, const QString& title, const QString& subtitle, QWidget* parent)
    : QFrame(parent), name_(name), row_(new QHBoxLayout) {
  setObjectName("PaneHeader");
  setProperty("dragActive", false);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(2, 0, 2, 0);
  outer->setSpacing(2);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(6);
  auto* title_label = new QLabel(title);
  title_label->setObjectName("BrandLabel");
  row_->addWidget(title_label);
  outer->addLayout(row_);
  if (!subtitle.isEmpty()) {
    auto* sub = new QLabel(subtitle);
    sub->setObjectName("HintLabel");
    outer->addWidget(sub);
  }
  setCursor(Qt::OpenHandCursor);
  setToolTip(HEADER_HINT);
  setAccessibleName(QStringLiteral("拖动可移动的面板标题：%1").arg(title));
  setFocusPolicy(Qt::StrongFocus);
}

void PaneHeader::add_stretch() { row_->addStretch(1); }

void PaneHeader::add_trailing(QWidget* widget) { row_->addWidget(widget); }

}  // namespace numbra::ui_qt
