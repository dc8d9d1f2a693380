#pragma once
// A row of small buttons that stays whole in any width: with room it is one line at the
// buttons' own widths; with less the buttons give up their spare padding (down to their
// minimum widths); with less still it wraps, first at its dividers, so that a group of
// buttons moves to the next line together and no divider starts or ends a line.
#include <QLayout>
#include <QList>

namespace numbra::ui_qt {

class WrapRow final : public QLayout {
 public:
  // `spacing` between neighbours on a line, `line_spacing` between lines.
  explicit WrapRow(int spacing = 2, int line_spacing = 3);
  ~WrapRow() override;

  // A divider between two groups; shown only where both groups share a line.
  void add_divider(QWidget* divider);
  // Lines of the last geometry set.
  int line_count() const { return _lines; }

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(_items.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  void invalidate() override;

 private:
  struct Entry {
    QLayoutItem* item;
    bool divider;
  };
  // Runs of shown items, each with the divider before it (none for the first); dividers
  // with no group after them go to `unused`.
  struct Group {
    int divider = -1;
    QList<int> members;
  };
  QList<Group> groups(QList<int>& unused) const;
  // An item's minimum and own widths; a divider's also while it is hidden.
  int least_width(int index) const;
  QSize own_size(int index) const;
  // Lays the items out in `rect` (only measures unless `apply`); returns the height used.
  int arrange(const QRect& rect, bool apply) const;

  QList<Entry> _items;
  int _line_spacing;
  mutable int _cached_width = -1;
  mutable int _cached_height = 0;
  mutable int _lines = 0;
};

}  // namespace numbra::ui_qt
