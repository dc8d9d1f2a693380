#include "numbra/ui_qt/sidebar_fit.h"

#include <algorithm>

#include <QEvent>
#include <QFormLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include "numbra/ui_qt/guard.h"

namespace numbra::ui_qt {

SidebarFit::SidebarFit(QScrollArea* scroll, QVBoxLayout* column, std::vector<QFormLayout*> forms)
    : QObject(scroll), _scroll(scroll), _column(column), _forms(std::move(forms)) {
  _built.column_margins = _column->contentsMargins();
  _built.column_spacing = _column->spacing();
  for (QFormLayout* f : _forms) {
    _built.form_margins.push_back(f->contentsMargins());
    _built.form_spacing.push_back(f->verticalSpacing());
  }
  // Tight: half the space above and below the groups and between them, the groups' own
  // bottom margin (their frame's padding stays) and rows 3 px apart.
  _tight_spacing = _built;
  QMargins& c = _tight_spacing.column_margins;
  c.setTop(c.top() / 2);
  c.setBottom(c.bottom() / 2);
  _tight_spacing.column_spacing = _built.column_spacing / 2;
  for (QMargins& m : _tight_spacing.form_margins) m.setBottom(std::min(m.bottom(), 2));
  for (int& s : _tight_spacing.form_spacing) s = std::min(s, 3);
  _scroll->viewport()->installEventFilter(this);
}

void SidebarFit::apply(const Spacing& s) {
  _column->setContentsMargins(s.column_margins);
  _column->setSpacing(s.column_spacing);
  for (std::size_t i = 0; i < _forms.size(); ++i) {
    _forms[i]->setContentsMargins(s.form_margins[i]);
    _forms[i]->setVerticalSpacing(s.form_spacing[i]);
  }
}

// Summed from the groups' own sizes, which follow a changed spacing at once (the column's
// record of them catches up only on the next layout pass).
int SidebarFit::content_height() const {
  const QMargins m = _column->contentsMargins();
  int height = m.top() + m.bottom(), shown = 0;
  for (int i = 0; i < _column->count(); ++i) {
    QWidget* w = _column->itemAt(i)->widget();
    if (!w || w->isHidden()) continue;
    height += w->sizeHint().height() + (shown++ ? _column->spacing() : 0);
  }
  return height;
}

void SidebarFit::fit() {
  const int room = _scroll->viewport()->height();
  if (room <= 0) return;
  apply(_built);
  _tight = content_height() > room;
  if (_tight) apply(_tight_spacing);
}

bool SidebarFit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _scroll->viewport() && event->type() == QEvent::Resize) barrier([&] { fit(); });
  return false;
}

}  // namespace numbra::ui_qt
