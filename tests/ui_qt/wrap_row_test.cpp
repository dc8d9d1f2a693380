// The wrapping button row: one line at the buttons' own widths when there is room, narrower
// buttons when there is a little less, and lines broken at its dividers when there is less
// still; every button stays whole inside the row.
#include <QFrame>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <vector>

#include "numbra/ui_qt/insert_bar.h"
#include "numbra/ui_qt/wrap_row.h"

using namespace numbra::ui_qt;

namespace {

// A button 40 px wide that may shrink to 20.
class Button final : public QToolButton {
 public:
  explicit Button(const QString& text) { setText(text); setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed); }
  QSize sizeHint() const override { return {40, 24}; }
  QSize minimumSizeHint() const override { return {20, 24}; }
};

QFrame* divider() {
  auto* d = new QFrame;
  d->setFixedSize(1, 18);
  return d;
}

// Groups of 4, 3 and 2 buttons between two dividers, in a host of the given width.
struct Row {
  QWidget host;
  WrapRow* row = new WrapRow(2, 3);
  std::vector<QToolButton*> buttons;
  std::vector<QFrame*> dividers;

  Row() {
    auto* box = new QVBoxLayout(&host);
    box->setContentsMargins(0, 0, 0, 0);
    box->addLayout(row);
    box->addStretch(1);
    for (int group : {4, 3, 2}) {
      if (!buttons.empty()) {
        dividers.push_back(divider());
        row->add_divider(dividers.back());
      }
      for (int i = 0; i < group; ++i) {
        buttons.push_back(new Button(QString::number(buttons.size())));
        row->addWidget(buttons.back());
      }
    }
  }
  void lay_out(int width) {
    host.resize(width, 400);
    host.show();
    QCoreApplication::processEvents();
    row->activate();
  }
  int line_of(QWidget* w) const { return w->y() / 27; }
};

}  // namespace

class WrapRowTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void buttons_stay_whole_and_groups_stay_together_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("button_width");  // of the first button
    QTest::addColumn<QList<int>>("line_of_each");
    // Own widths: 9 x 40, 2 dividers of 1 and 10 gaps of 2 = 382.
    QTest::newRow("room for its own widths") << 500 << 1 << 40 << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("buttons give up their padding") << 300 << 1 << 30 << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0};
    // At least 4 x 20 + 3 x 2 = 86 for the first group, 66 and 42 for the others.
    QTest::newRow("the last group wraps") << 170 << 2 << 22 << QList<int>{0, 0, 0, 0, 0, 0, 0, 1, 1};
    QTest::newRow("each group on its own line") << 100 << 3 << 23 << QList<int>{0, 0, 0, 0, 1, 1, 1, 2, 2};
    QTest::newRow("a group wider than the row breaks") << 50 << 5 << 24 << QList<int>{0, 0, 1, 1, 2, 2, 3, 4, 4};
  }
  void buttons_stay_whole_and_groups_stay_together() {
    QFETCH(int, width);
    QFETCH(int, lines);
    QFETCH(int, button_width);
    QFETCH(QList<int>, line_of_each);
    Row r;
    r.lay_out(width);
    QCOMPARE(r.row->line_count(), lines);
    QCOMPARE(r.row->heightForWidth(width), lines * 24 + (lines - 1) * 3);
    QCOMPARE(r.buttons[0]->width(), button_width);
    QList<int> got;
    for (std::size_t i = 0; i < r.buttons.size(); ++i) {
      QToolButton* b = r.buttons[i];
      got << r.line_of(b);
      QVERIFY2(r.host.rect().contains(b->geometry()), qPrintable(b->text()));
      QVERIFY(b->width() >= 20 && b->width() <= 40);
      if (i > 0 && r.line_of(r.buttons[i - 1]) == r.line_of(b)) QVERIFY(r.buttons[i - 1]->geometry().right() < b->x());
    }
    QCOMPARE(got, line_of_each);
    // A divider shows only between two groups on one line.
    for (std::size_t d = 0; d < r.dividers.size(); ++d) {
      QWidget* before = r.buttons[d == 0 ? 3 : 6];
      QWidget* after = r.buttons[d == 0 ? 4 : 7];
      const bool same_line = r.line_of(before) == r.line_of(after);
      QCOMPARE(r.dividers[d]->isVisible(), same_line);
      if (same_line) QVERIFY(before->geometry().right() < r.dividers[d]->x() && r.dividers[d]->x() < after->x());
    }
  }

  // Hidden buttons take no room; the row's own size is one line of everything shown.
  void the_row_measures_what_it_shows() {
    Row r;
    QCOMPARE(r.row->sizeHint(), QSize(9 * 40 + 2 * 1 + 10 * 2, 24));
    QCOMPARE(r.row->minimumSize(), QSize(20, 24));
    for (int i : {4, 5, 6}) r.buttons[i]->hide();
    r.row->invalidate();
    QCOMPARE(r.row->sizeHint(), QSize(6 * 40 + 1 + 6 * 2, 24));
    r.lay_out(500);
    QCOMPARE(r.row->line_count(), 1);
    // The middle group is gone: one divider between the two that are left.
    QCOMPARE(int(r.dividers[0]->isVisible()) + int(r.dividers[1]->isVisible()), 1);
  }

  // Floating in a narrow room, the bar takes the room's width and grows downwards.
  void a_floating_bar_narrows_to_its_room() {
    QWidget parent;
    parent.resize(500, 300);
    auto* bar = new FloatingInsertBar(&parent);
    auto* row = new WrapRow(2, 3);
    for (int i = 0; i < 9; ++i) {
      if (i == 4 || i == 7) row->add_divider(divider());
      row->addWidget(new Button(QString::number(i)));
    }
    bar->body_layout()->addLayout(row);
    bar->set_float_mode(true);
    parent.show();
    bar->apply_position_ratio(0.5, 1.0);
    QCOMPARE(bar->size(), bar->sizeHint());
    const int one_line = bar->height();
    parent.resize(200, 300);
    bar->apply_position_ratio(0.5, 1.0);
    QCoreApplication::processEvents();
    const QRect room = bar->clamp_rect_in_parent();
    QCOMPARE(bar->width(), room.width());
    QVERIFY(bar->height() > one_line);
    QVERIFY(room.contains(bar->geometry()));
    for (QToolButton* b : bar->findChildren<QToolButton*>())
      QVERIFY2(bar->rect().contains(QRect(b->mapTo(bar, QPoint(0, 0)), b->size())), qPrintable(b->text()));
    QCOMPARE(bar->geometry().bottom(), room.bottom());
  }
};

QTEST_MAIN(WrapRowTest)
#include "wrap_row_test.moc"
