/*
 * Lays items out as a Qt layout in one or more lines. Each entry carries a divider flag, and
 * groups() splits the entries into runs of shown items, each run led by the divider before it.
 * arrange() does both jobs: it only measures when heightForWidth asks (cached per width) and it
 * places the items when setGeometry calls it. A line is filled at the items' least widths, then
 * its leftover room is shared out by how much each item wants beyond that. The layout shows the
 * dividers it places and hides the rest, so it owns their visibility; any change to the items goes
 * through invalidate, which drops the cached height.
 */
#include "numbra/ui_qt/wrap_row.h"

#include <algorithm>

#include <QWidget>
#include <QWidgetItem>

namespace numbra::ui_qt {

// Margins start at zero; the neighbour spacing is kept by QLayout, while the line spacing is kept
// here because QLayout has no field for it.
WrapRow::WrapRow(int spacing, int line_spacing) : _line_spacing(line_spacing) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(spacing);
}

// takeAt hands back each wrapper in turn until it returns null; the QWidgetItem wrappers made by
// add_divider are owned here and deleted with the rest.
WrapRow::~WrapRow() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrapRow::add_divider(QWidget* divider) {
  // addChildWidget puts the divider under the layout's parent widget; the layout itself wraps it
  // in a QWidgetItem it owns.
  addChildWidget(divider);
  _items.append({new QWidgetItem(divider), true});
  invalidate();
}

void WrapRow::addItem(QLayoutItem* item) {
  // addWidget and the other QLayout adders arrive here, so everything that is not added through
  // add_divider counts as a button.
  _items.append({item, false});
  invalidate();
}

QLayoutItem* WrapRow::itemAt(int index) const {
  // An out-of-range index must give null, since QLayout walks its items until itemAt returns
  // nothing.
  return index >= 0 && index < _items.size() ? _items.at(index).item : nullptr;
}

QLayoutItem* WrapRow::takeAt(int index) {
  if (index < 0 || index >= _items.size()) return nullptr;
  // Only the entry is dropped; the caller now owns the returned item.
  QLayoutItem* item = _items.takeAt(index).item;
  invalidate();
  return item;
}

void WrapRow::invalidate() {
  // -1 never equals a real width, so the next heightForWidth measures again.
  _cached_width = -1;
  QLayout::invalidate();
}

// A hidden widget measures nothing as a layout item; the layout hides dividers itself and
// must still know their size.
QSize WrapRow::own_size(int index) const {
  const Entry& e = _items.at(index);
  if (!e.divider) return e.item->sizeHint();
  const QWidget* w = e.item->widget();
  // For example a hint of 4x20 with a minimum of 6x0 and a maximum of 10x30 gives 6x20.
  return w->sizeHint().expandedTo(w->minimumSize()).boundedTo(w->maximumSize());
}

int WrapRow::least_width(int index) const {
  const Entry& e = _items.at(index);
  if (e.divider) return own_size(index).width();
  // The smaller of the two values: a button with a minimum of 40 and a hint of 30 may shrink to
  // 30.
  return std::min(e.item->minimumSize().width(), e.item->sizeHint().width());
}

QList<WrapRow::Group> WrapRow::groups(QList<int>& unused) const {
  QList<Group> out;
  // The index of the latest divider not yet given to a group; when two dividers come in a row, the
  // earlier one goes to `unused`.
  int divider = -1;
  for (int i = 0; i < _items.size(); ++i) {
    const Entry& e = _items.at(i);
    if (e.divider) {
      if (divider >= 0) unused << divider;
      divider = i;
      continue;
    }
    // Empty items neither start nor join a group, so a waiting divider carries over them to the
    // next shown item.
    if (e.item->isEmpty()) continue;
    if (out.isEmpty() || divider >= 0) {
      // A divider before the first group has nothing to divide.
      if (out.isEmpty() && divider >= 0) unused << divider;
      // The first group never carries a divider. For D0 A1 D2 B3 D4, D0 is unused, the groups are
      // {-1,[1]} and {2,[3]}, and D4 is unused at the end.
      out.append(Group{out.isEmpty() ? -1 : divider, {}});
      divider = -1;
    }
    out.back().members << i;
  }
  if (divider >= 0) unused << divider;
  return out;
}

QSize WrapRow::sizeHint() const {
  QList<int> unused;
  int width = 0, height = 0, shown = 0;
  for (const Group& g : groups(unused)) {
    QList<int> parts = g.members;
    // The hint is the single line at the items' own sizes, with each group's divider in front of
    // it and spacing between every pair.
    if (g.divider >= 0) parts.prepend(g.divider);
    for (int i : parts) {
      const QSize s = own_size(i);
      width += s.width() + (shown++ ? spacing() : 0);
      height = std::max(height, s.height());
    }
  }
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

// The narrowest the row can become is one item per line, so the width is that of the widest button
// at its least width; dividers are left out because wrapping can always drop them.
QSize WrapRow::minimumSize() const {
  int width = 0, height = 0;
  for (int i = 0; i < _items.size(); ++i) {
    if (_items.at(i).divider || _items.at(i).item->isEmpty()) continue;
    width = std::max(width, least_width(i));
    height = std::max(height, own_size(i).height());
  }
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

int WrapRow::heightForWidth(int width) const {
  if (width != _cached_width) {
    // A measuring pass with a zero-height rect; only the returned height is used.
    _cached_height = arrange(QRect(0, 0, width, 0), false);
    _cached_width = width;
  }
  return _cached_height;
}

void WrapRow::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int WrapRow::arrange(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.marginsRemoved(m);
  // A room of at least 1 keeps the fit tests working at zero or negative widths: each item then
  // takes a line of its own.
  const int room = std::max(1, area.width());
  const int gap = spacing();
  QList<int> unused;
  const QList<Group> runs = groups(unused);

  // Lines at the minimum widths: a group joins the line before it when it fits there
  // whole, else it starts a line of its own; a group wider than the room breaks between
  // its buttons.
  QList<QList<int>> lines;
  int used = 0;
  auto add = [&](int i) {
    used += (lines.back().isEmpty() ? 0 : gap) + least_width(i);
    lines.back() << i;
  };
  for (const Group& g : runs) {
    // Members plus the gaps between them; a group always has at least one member, so the gap count
    // is never negative.
    int group_width = gap * (static_cast<int>(g.members.size()) - 1);
    for (int i : g.members) group_width += least_width(i);
    // Joining needs a gap on each side of the divider. With room 100, used 40, gap 2, divider 4
    // and group 50: 40+4+4+50=98 fits.
    if (!lines.isEmpty() && g.divider >= 0 && used + 2 * gap + least_width(g.divider) + group_width <= room) {
      add(g.divider);
      for (int i : g.members) add(i);
      continue;
    }
    // A divider whose group starts a new line would begin that line, so it is hidden.
    if (g.divider >= 0) unused << g.divider;
    bool fresh = true;
    for (int i : g.members) {
      // The first member of a group that did not join opens a line, and any later member opens one
      // if it overflows. The non-empty check means an item wider than the room still goes alone on
      // its line rather than leaving an empty line behind.
      if (lines.isEmpty() || (!lines.back().isEmpty() && (fresh || used + gap + least_width(i) > room))) {
        lines.append(QList<int>{});
        used = 0;
      }
      fresh = false;
      add(i);
    }
  }

  // Each line gives its buttons back as much of their own widths as it has room for.
  int y = area.top();
  for (const QList<int>& line : lines) {
    int least = gap * (static_cast<int>(line.size()) - 1), wanted = 0, height = 0;
    for (int i : line) {
      least += least_width(i);
      wanted += own_size(i).width() - least_width(i);
      height = std::max(height, own_size(i).height());
    }
    // With room 100, least 80 and wanted 40, spare is 20, so an item wanting 10 more gets
    // 10*20/40=5.
    const int spare = std::clamp(room - least, 0, std::max(0, wanted));
    if (apply) {
      int x = area.left();
      for (int i : line) {
        const int want = own_size(i).width() - least_width(i);
        // Integer division can leave a few pixels unused at the end of the line.
        const int width = least_width(i) + (wanted > 0 ? want * spare / wanted : 0);
        // Shown first: a hidden item takes no geometry.
        if (QWidget* w = _items.at(i).item->widget(); _items.at(i).divider && w->isHidden()) w->show();
        _items.at(i).item->setGeometry(QRect(x, y, width, height));
        x += width + gap;
      }
    }
    y += height + _line_spacing;
  }
  if (apply) {
    for (int i : unused)
      if (QWidget* w = _items.at(i).item->widget(); w && !w->isHidden()) w->hide();
    // Only placing passes update the count, so measuring for heightForWidth leaves line_count as
    // it was.
    _lines = static_cast<int>(lines.size());
  }
  // The last line has no spacing after it; with no lines the height is the margins alone.
  const int height = lines.isEmpty() ? 0 : y - _line_spacing - area.top();
  return height + m.top() + m.bottom();
}

}  // namespace numbra::ui_qt
