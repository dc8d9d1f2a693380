// The preview view: pages and placeholder, zoom, hit testing, keys, navigation, selection
// and playhead kept by key across re-renders.
#include <QApplication>
#include <QGraphicsRectItem>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "numbra/imaging/imaging.h"
#include "numbra/app/settings.h"
#include "numbra/score/model.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/app/ui_tokens.h"

using namespace numbra;
using namespace numbra::ui_qt;

namespace {

// Notes laid out as a small fake render: one row of boxes 40 px wide per page.
struct FakeScore {
  std::vector<std::unique_ptr<Note>> notes;
  std::vector<NoteHit> hits;
  app::SlotMap slots;

  // (line, ord, page, x, measure, slot) per note; rows at y 100..140.
  void add(int line, int ord, int page, double x, int measure, int slot) {
    auto n = std::make_unique<Note>();
    n->num = "1";
    n->src_line = line;
    n->src_ord = ord;
    NoteHit h{n.get(), imaging::Box{x, 100, x + 40, 140}, x + 20, 120, page};
    hits.push_back(h);
    slots[{measure, slot}].push_back(h);
    notes.push_back(std::move(n));
  }
};

std::vector<imaging::Canvas> blank_pages(int n, int w = 800, int h = 1200) {
  std::vector<imaging::Canvas> pages;
  for (int i = 0; i < n; ++i) pages.emplace_back(w, h, imaging::Rgb{255, 255, 255});
  return pages;
}

// Mean difference of the colour channels of two images of one size, in levels.
double mean_difference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 255;
  const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int r = 0; r < x.height(); ++r)
    for (int c = 0; c < x.width(); ++c) {
      const QRgb p = x.pixel(c, r), q = y.pixel(c, r);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
    }
  return sum / (3.0 * x.width() * x.height());
}

// The worst row: the largest mean difference of the colour channels over one row of the
// two images (of one size) within the rectangle, and that row.
std::pair<double, int> worst_row(const QImage& a, const QImage& b, const QRect& within) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
  const QRect r = within.intersected(x.rect());
  std::pair<double, int> worst{0.0, -1};
  for (int row = r.top(); row <= r.bottom(); ++row) {
    double sum = 0;
    for (int c = r.left(); c <= r.right(); ++c) {
      const QRgb p = x.pixel(c, row), q = y.pixel(c, row);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
    }
    worst = std::max(worst, {sum / (3.0 * r.width()), row});
  }
  return worst;
}

// Two measures of two notes on one page.
FakeScore one_page_score() {
  FakeScore s;
  s.add(1, 0, 1, 100, 0, 0);
  s.add(1, 1, 1, 200, 0, 1);
  s.add(1, 2, 1, 300, 1, 0);
  s.add(1, 3, 1, 400, 1, 1);
  return s;
}

}  // namespace

class PreviewViewTest : public QObject {
  Q_OBJECT

  std::unique_ptr<PreviewView> view_;

 private Q_SLOTS:
  void init() {
    view_ = std::make_unique<PreviewView>();
    view_->resize(600, 500);
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
  }
  void cleanup() { view_.reset(); }

  void empty_page_list_shows_one_white_page() {
    QSignalSpy pages(view_.get(), &PreviewView::pageChanged);
    view_->show_pages({}, {}, {}, {});
    QCOMPARE(pages.count(), 1);
    QCOMPARE(pages.at(0).at(0).toInt(), 1);
    QCOMPARE(pages.at(0).at(1).toInt(), 1);
    QCOMPARE(view_->scene()->sceneRect(), QRectF(-24, -24, 1080 + 48, 1440 + 48));
  }

  void placeholder_page_sizes_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QSizeF>("size");
    QTest::newRow("auto") << "auto" << QSizeF(1080, 1440);
    QTest::newRow("16:9") << "16:9" << QSizeF(1920, 1080);
    QTest::newRow("unknown") << "B5" << QSizeF(1080, 1920);
  }
  void placeholder_page_sizes() {
    QFETCH(QString, page);
    QFETCH(QSizeF, size);
    FakeScore s = one_page_score();
    view_->show_pages(blank_pages(1), s.hits, {}, {});
    view_->set_selection_key(app::SelectionKey{1, 1});
    QSignalSpy selected(view_.get(), &PreviewView::noteSelected);
    view_->show_placeholder("等一下", "", false, page.toStdString());
    QCOMPARE(view_->scene()->sceneRect().size(), size + QSizeF(48, 48));
    QVERIFY(view_->hits().empty());
    QVERIFY(!view_->selection_key());
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.at(0).at(0).value<const Note*>(), nullptr);
  }

  void hit_test_picks_boxes_then_the_nearest_in_the_band_data() {
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<int>("ord");  // -1: nothing
    QTest::newRow("inside") << QPointF(210, 120) << 1;
    QTest::newRow("edge counts as inside") << QPointF(240, 140) << 1;
    QTest::newRow("above the row, within 60 %") << QPointF(330, 80) << 2;
    QTest::newRow("between two centres: the earlier") << QPointF(170, 150) << 0;
    QTest::newRow("far from any row") << QPointF(300, 400) << -1;
  }
  void hit_test_picks_boxes_then_the_nearest_in_the_band() {
    QFETCH(QPointF, point);
    QFETCH(int, ord);
    FakeScore s = one_page_score();
    view_->set_zoom_label("100%");
    view_->show_pages(blank_pages(1), s.hits, {}, {});
    QSignalSpy selected(view_.get(), &PreviewView::noteSelected);
    QTest::mouseClick(view_->viewport(), Qt::LeftButton, {}, view_->mapFromScene(point));
    QCOMPARE(selected.count(), 1);
    if (ord < 0) {
      QVERIFY(!view_->selection_key());
      QCOMPARE(selected.at(0).at(0).value<const Note*>(), nullptr);
    } else {
      QCOMPARE(view_->selection_key(), std::optional<app::SelectionKey>(app::SelectionKey{1, ord}));
      QCOMPARE(selected.at(0).at(0).value<const Note*>(), s.notes[ord].get());
    }
    QVERIFY(view_->hasFocus());
  }

  void keys_run_their_commands_data() {
    QTest::addColumn<bool>("selected");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ran");
    const int none = Qt::NoModifier, shift = Qt::ShiftModifier, ctrl = Qt::ControlModifier;
    QTest::newRow("up without a selection") << false << int(Qt::Key_Up) << none << "" << "pitch_up:Up";
    QTest::newRow("shift down") << true << int(Qt::Key_Down) << shift << "" << "octave_down:Down";
    QTest::newRow("digit") << true << int(Qt::Key_5) << none << "5" << "set_degree:5";
    QTest::newRow("ctrl digit forces the advance") << true << int(Qt::Key_3) << ctrl << "3" << "set_degree_advance:3";
    QTest::newRow("shift 3 types a sharp") << true << int(Qt::Key_NumberSign) << shift << "#" << "toggle_sharp:#";
    QTest::newRow("digit without a selection") << false << int(Qt::Key_5) << none << "5" << "";
    QTest::newRow("space") << false << int(Qt::Key_Space) << none << " " << "space_play:Space";
    QTest::newRow("bracket") << true << int(Qt::Key_BracketRight) << none << "]" << "duration_longer:]";
    QTest::newRow("equals") << true << int(Qt::Key_Equal) << none << "=" << "duration_longer:=";
    QTest::newRow("minus") << true << int(Qt::Key_Minus) << none << "-" << "duration_shorter:-";
    QTest::newRow("ctrl bracket is not a preview key") << true << int(Qt::Key_BracketLeft) << ctrl << "" << "";
    QTest::newRow("backspace") << true << int(Qt::Key_Backspace) << none << "" << "delete_note:Backspace";
    QTest::newRow("enter") << true << int(Qt::Key_Return) << none << "" << "measure_newline:Return";
    QTest::newRow("delete without a selection") << false << int(Qt::Key_Delete) << none << "" << "";
  }
  // The view only reads the key: the command is the registry's, whoever registered it.
  void keys_run_their_commands() {
    QFETCH(bool, selected);
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(QString, text);
    QFETCH(QString, ran);
    shell::CommandRegistry registry(shell::Window::qt);
    QStringList log;
    for (const char* id : {"pitch_up", "pitch_down", "octave_up", "octave_down", "set_degree", "set_degree_advance",
                           "toggle_sharp", "space_play", "duration_longer", "duration_shorter", "delete_note",
                           "measure_newline"})
      registry.add(id, [&log, id](std::string_view arg) {
        log << QString::fromStdString(std::string(id) + ":" + std::string(arg));
      });
    PreviewView view(nullptr, &registry);
    FakeScore s = one_page_score();
    view.show_pages(blank_pages(1), s.hits, {}, {});
    if (selected) view.set_selection_key(app::SelectionKey{1, 1});
    QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(mods), text);
    QApplication::sendEvent(&view, &press);
    QCOMPARE(log, ran.isEmpty() ? QStringList{} : QStringList{ran});
  }

  void arrows_walk_notes_and_measures_and_stop_at_the_ends() {
    FakeScore s = one_page_score();
    view_->show_pages(blank_pages(1), s.hits, {}, {});
    view_->set_play_slots(s.slots);
    view_->set_selection_key(app::SelectionKey{1, 0});
    QSignalSpy selected(view_.get(), &PreviewView::noteSelected);
    QTest::keyClick(view_.get(), Qt::Key_Left);
    QCOMPARE(selected.count(), 0);  // first note: nothing
    QTest::keyClick(view_.get(), Qt::Key_Right);
    QCOMPARE(view_->selection_key()->second, 1);
    QTest::keyClick(view_.get(), Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(view_->selection_key()->second, 2);  // first slot of the next measure
    QTest::keyClick(view_.get(), Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(view_->selection_key()->second, 2);  // no measure after the last
    QTest::keyClick(view_.get(), Qt::Key_Right);
    QTest::keyClick(view_.get(), Qt::Key_Right);
    QCOMPARE(view_->selection_key()->second, 3);
    QCOMPARE(selected.count(), 3);  // the moves past either end emitted nothing
  }

  void ctrl_wheel_steps_the_zoom_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("to");
    QTest::newRow("fit width up") << "适应宽度" << true << "125%";
    QTest::newRow("fit width down") << "适应宽度" << false << "75%";
    QTest::newRow("top stays") << "200%" << true << "200%";
    QTest::newRow("bottom stays") << "50%" << false << "50%";
  }
  void ctrl_wheel_steps_the_zoom() {
    QFETCH(QString, from);
    QFETCH(bool, up);
    QFETCH(QString, to);
    view_->show_pages(blank_pages(1), {}, {}, {});
    view_->set_zoom_label(from.toStdString());
    QSignalSpy zoom(view_.get(), &PreviewView::zoomLabelChanged);
    const QPointF at(100, 100);
    QWheelEvent wheel(at, view_->viewport()->mapToGlobal(at), QPoint(), QPoint(0, up ? 120 : -120), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view_->viewport(), &wheel);
    QCOMPARE(QString::fromStdString(view_->zoom_label()), to);
    QCOMPARE(zoom.count(), 1);
    QCOMPARE(zoom.at(0).at(0).toString(), to);
    QCOMPARE(view_->transform().m11(), *app::zoom_factor(to.toStdString()));
  }

  // A recorded page is painted a band at a time as it comes into view: the view shows the
  // very pixels of the page drawn whole, at full size, scaled, at a band's seam and after
  // scrolling to the far end of a long page.
  void a_recorded_page_shows_what_the_drawn_page_shows() {
    const auto font = imaging::builtin_font(40);
    const int h = 6000;
    imaging::Canvas whole(800, h, imaging::Rgb{255, 255, 255});
    auto recorded = std::make_shared<imaging::StripImage>(800, h, imaging::Rgb{255, 255, 255});
    for (imaging::Surface* s : {static_cast<imaging::Surface*>(&whole), static_cast<imaging::Surface*>(recorded.get())})
      for (int y = 30; y < h - 60; y += 97) {
        s->text(40, y, "1 2 3 #4", *font, imaging::Rgb{0, 0, 0});
        s->line({{20, double(y + 50)}, {780, double(y + 60)}}, imaging::Rgb{200, 40, 40}, 3);
      }
    auto canvases = [&] {
      std::vector<imaging::Canvas> pages;
      pages.push_back(whole.clone());
      return pages;
    };
    for (const char* zoom : {"100%", "适应宽度", "适应窗口"}) {
      for (bool far_end : {false, true}) {
        const QString where = QString("%1 %2").arg(zoom, far_end ? "end" : "top");
        view_->set_zoom_label(zoom);
        view_->show_pages(canvases(), {}, {}, {}, false);
        if (far_end) view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
        const QImage expected = view_->viewport()->grab().toImage();
        view_->show_recorded_pages({recorded}, {}, {}, {}, false);
        if (far_end) view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
        const QImage shown = view_->viewport()->grab().toImage();
        // Scaled, a band's edge row is filtered against itself rather than its neighbour,
        // and a page fitted whole is shrunk in two steps: alike, not equal, there.
        if (std::string(zoom) == "100%")
          QVERIFY2(shown == expected, qPrintable(where));
        else
          QVERIFY2(mean_difference(shown, expected) < 2.0, qPrintable(where));
      }
    }
  }

  // The bands of a recorded page join without a seam, and the page's edge shows no line of
  // the card under it, in both score colour schemes and at every zoom: each row of the view
  // is the row of the whole page resampled.
  void recorded_bands_join_without_a_seam() {
    const auto font = imaging::builtin_font(40);
    const int h = 4000;
    for (const bool black : {true, false}) {
      const imaging::Rgb bg = black ? imaging::Rgb{0, 0, 0} : imaging::Rgb{255, 255, 255};
      const imaging::Rgb fg = black ? imaging::Rgb{255, 255, 255} : imaging::Rgb{0, 0, 0};
      imaging::Canvas whole(1080, h, bg);
      auto recorded = std::make_shared<imaging::StripImage>(1080, h, bg);
      for (imaging::Surface* s : {static_cast<imaging::Surface*>(&whole), static_cast<imaging::Surface*>(recorded.get())})
        for (int y = 60; y < h - 60; y += 230) s->text(90, y, "1 2 3 4 | 5 6 7 1", *font, fg);
      for (const char* zoom : {"适应宽度", "适应窗口", "75%", "100%", "150%"}) {
        // At the top (the page's edge), around the first band's seam, and further down.
        for (const int scene_y : {-24, 400, 1900}) {
          const QString where = QString("%1 %2 %3").arg(black ? "black" : "white", zoom).arg(scene_y);
          const auto shown_at = [&](bool bands) {
            std::vector<imaging::Canvas> pages;
            pages.push_back(whole.clone());
            view_->set_zoom_label(zoom);
            if (bands)
              view_->show_recorded_pages({recorded}, {}, {}, {}, false);
            else
              view_->show_pages(std::move(pages), {}, {}, {}, false);
            view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->value() +
                                                 view_->mapFromScene(QPointF(0, scene_y)).y());
            return view_->viewport()->grab().toImage();
          };
          const QImage expected = shown_at(false), shown = shown_at(true);
          // The page's pixels: its corners mapped, the far ones exclusive.
          const QPoint tl = view_->mapFromScene(QPointF(0, 0)), br = view_->mapFromScene(QPointF(1080, h));
          const QRect page(tl, br - QPoint(1, 1));
          // Fitted whole, the bands are kept shrunk (filtered otherwise than the page
          // scaled at once): alike there, not row for row.
          if (view_->compute_scale() >= 0.25) {
            const auto [difference, row] = worst_row(shown, expected, page);
            QVERIFY2(difference < 3.0,
                     qPrintable(QString("%1: row %2 differs by %3").arg(where).arg(row).arg(difference)));
          }
          // The page's own rows, edges included, carry the page's colour where nothing is
          // written: no seam, and no row of the card or the view's background shows through.
          const QImage img = shown.convertToFormat(QImage::Format_RGB32);
          const QRect inside = page.intersected(img.rect());
          const int want = black ? 0 : 255;
          for (const double blank_x : {2.0, 1000.0, 1077.0}) {  // the margins hold no text
            const int x = view_->mapFromScene(QPointF(blank_x, 0)).x();
            if (x < inside.left() || x > inside.right()) continue;
            for (int y = inside.top(); y <= inside.bottom(); ++y) {
              const QRgb p = img.pixel(x, y);
              QVERIFY2(std::abs(qRed(p) - want) <= 2 && std::abs(qBlue(p) - want) <= 2,
                       qPrintable(QString("%1: row %2 of the page is #%3 at x %4")
                                      .arg(where)
                                      .arg(y)
                                      .arg(p & 0xffffff, 6, 16, QChar('0'))
                                      .arg(x)));
            }
          }
        }
      }
    }
  }

  // Rows the refresh worker scaled ahead with the view's own scaling show exactly what the
  // view paints itself, at each zoom that scales and down the page; a scroll past them shows
  // the rest painted here, joined without a seam.
  void rows_scaled_ahead_show_what_the_view_paints() {
    const auto font = imaging::builtin_font(40);
    const int h = 5000;
    auto recorded = std::make_shared<imaging::StripImage>(1080, h, imaging::Rgb{255, 255, 255});
    for (int y = 60; y < h - 60; y += 97) recorded->text(90, y, "1 2 3 4 | 5 6 7 1", *font, imaging::Rgb{0, 0, 0});
    const auto scroll_by = [&](int dy) { view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->value() + dy); };
    for (const char* zoom : {"适应宽度", "75%", "100%", "150%"}) {
      for (const int scene_y : {-24, 1900}) {
        const QString where = QString("%1 %2").arg(zoom).arg(scene_y);
        view_->set_zoom_label(zoom);
        view_->show_recorded_pages({recorded}, {}, {}, {}, false);
        scroll_by(view_->mapFromScene(QPointF(0, scene_y)).y());
        const QImage expected = view_->viewport()->grab().toImage();
        const std::optional<shell::PrepaintHint> hint = view_->prepaint_hint();
        QVERIFY2(hint && hint->scaler, qPrintable(where));
        const std::pair<int, int> shown{hint->shown_w, hint->shown_h};
        const shell::ScaledBand ahead =
            shell::paint_scaled_rows(recorded, 0, hint->shown_rows.first, hint->shown_rows.second, shown.first,
                                     shown.second, 2, nullptr, nullptr, nullptr, hint->scaler.get());
        const auto show_ahead = [&] {
          std::vector<shell::ScaledBand> scaled;
          scaled.push_back({ahead.tile.clone(), ahead.top, ahead.valid});
          view_->show_recorded_pages({recorded}, {}, {}, {}, true, {}, 0, std::move(scaled), shown);
        };
        show_ahead();
        QVERIFY2(view_->viewport()->grab().toImage() == expected, qPrintable(where));
        // Half a view further down: the rows ahead above, the rest painted here.
        show_ahead();
        scroll_by(view_->viewport()->height() / 2);
        const QImage scrolled = view_->viewport()->grab().toImage();
        view_->show_recorded_pages({recorded}, {}, {}, {}, true);
        QVERIFY2(view_->viewport()->grab().toImage() == scrolled, qPrintable(where + " scrolled"));
      }
    }
  }

  // The card under a page takes the page's own ground: a black page is black to its edge,
  // with no rim of the paper colour inside the card's outline, whether drawn whole or in bands.
  void a_black_page_has_no_paper_rim() {
    const imaging::Rgb black{0, 0, 0};
    for (const bool bands : {false, true}) {
      for (const char* zoom : {"150%", "200%"}) {
        const QString where = QString("%1 %2").arg(bands ? "bands" : "whole", zoom);
        view_->set_zoom_label(zoom);
        if (bands) {
          view_->show_recorded_pages({std::make_shared<imaging::StripImage>(1080, 1440, black)}, {}, {}, {}, false);
        } else {
          std::vector<imaging::Canvas> pages;
          pages.emplace_back(1080, 1440, black);
          view_->show_pages(std::move(pages), {}, {}, {}, false);
        }
        view_->horizontalScrollBar()->setValue(view_->horizontalScrollBar()->minimum());
        view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->minimum());
        const QImage img = view_->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Between the card's outline and the page: left of it and above it.
        for (const QPointF at : {QPointF(-1.5, 200), QPointF(200, -1.5)}) {
          const QPoint px = view_->mapFromScene(at);
          QVERIFY2(img.rect().contains(px), qPrintable(where));
          const QRgb p = img.pixel(px);
          QVERIFY2(qRed(p) < 8 && qGreen(p) < 8 && qBlue(p) < 8,
                   qPrintable(QString("%1: #%2 beside the page").arg(where).arg(p & 0xffffff, 6, 16, QChar('0'))));
        }
      }
    }
  }

  void fit_width_scale_does_not_depend_on_the_scroll_bar() {
    view_->set_zoom_label("适应宽度");
    // A page whose scaled height is about the viewport's.
    view_->show_pages(blank_pages(1, 1000, 760), {}, {}, {});
    const double with_bar_state = view_->compute_scale();
    view_->verticalScrollBar()->setVisible(!view_->verticalScrollBar()->isVisible());
    QCOMPARE(view_->compute_scale(), with_bar_state);
    QVERIFY(with_bar_state < 1.0);
    view_->set_zoom_label("适应窗口");
    QVERIFY(view_->compute_scale() <= 1.0);
    view_->show_pages(blank_pages(1, 100, 100), {}, {}, {});
    QCOMPARE(view_->compute_scale(), 1.0);  // fit modes never enlarge
  }

  void selection_and_playhead_survive_a_rerender_by_key() {
    FakeScore first = one_page_score();
    view_->show_pages(blank_pages(1), first.hits, {}, {});
    view_->set_play_slots(first.slots);
    view_->set_selection_key(app::SelectionKey{1, 2});
    view_->set_playhead_key(app::PlayKey{0, 1});
    QSignalSpy selected(view_.get(), &PreviewView::noteSelected);

    FakeScore second = one_page_score();  // new note objects, same keys
    view_->show_pages(blank_pages(1), second.hits, {}, {});
    view_->set_play_slots(second.slots);
    view_->redraw_playhead_from_key();
    QCOMPARE(view_->selected_note(), second.notes[2].get());
    QCOMPARE(selected.count(), 0);
    // Selection (dashed) and playhead boxes sit on the new geometry.
    QCOMPARE(view_->overlay_items().size(), std::size_t(2));

    // A playhead key of none keeps the lit box; clearing removes it.
    view_->set_playhead_key(std::nullopt);
    QCOMPARE(view_->overlay_items().size(), std::size_t(2));
    view_->clear_playhead();
    QCOMPARE(view_->overlay_items().size(), std::size_t(1));

    // A re-render without that note drops the selection silently.
    FakeScore shorter;
    shorter.add(1, 0, 1, 100, 0, 0);
    view_->show_pages(blank_pages(1), shorter.hits, {}, {});
    QVERIFY(!view_->selection_key());
    QCOMPARE(selected.count(), 0);
  }

  // What a new page replaces (the pages and their painted rows, the slot map, the page
  // before kept for presses and what its hits point into) goes whole to the retire hook,
  // to be freed off the window's thread: nothing of it stays behind in the view, and
  // nothing is freed before the hook lets go. Without a hook it is freed at once.
  void what_a_new_page_replaces_goes_to_the_retire_hook() {
    for (const bool hooked : {true, false}) {
      view_ = std::make_unique<PreviewView>();
      view_->resize(600, 500);
      view_->show();
      QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
      std::vector<std::shared_ptr<const void>> bag;
      if (hooked) view_->set_retire([&](std::shared_ptr<const void> gone) { bag.push_back(std::move(gone)); });
      const imaging::Rgb white{255, 255, 255};
      FakeScore first = one_page_score(), second = one_page_score();
      auto page = std::make_shared<imaging::StripImage>(800, 1200, white);
      const std::weak_ptr<const imaging::StripImage> first_page = page;
      view_->show_recorded_pages({std::move(page)}, first.hits, {}, {});
      view_->set_play_slots(app::SlotMap(first.slots));
      (void)view_->viewport()->grab();  // bands painted and kept by the page's item
      shell::EditTrail trail;
      auto keep = std::make_shared<int>(1);
      const std::weak_ptr<int> first_keep = keep;
      view_->keep_page_before(trail, std::move(keep), 0, "");
      view_->show_recorded_pages({std::make_shared<imaging::StripImage>(800, 1200, white)}, second.hits, {}, {});
      view_->set_play_slots(app::SlotMap(second.slots));
      view_->keep_page_before(trail, std::make_shared<int>(2), 0, "");
      QCOMPARE(first_page.expired(), !hooked);
      QCOMPARE(first_keep.expired(), !hooked);
      bag.clear();
      QVERIFY(first_page.expired());
      QVERIFY(first_keep.expired());
    }
  }

  void playhead_turns_to_its_page() {
    FakeScore s;
    s.add(1, 0, 1, 100, 0, 0);
    s.add(2, 0, 2, 100, 1, 0);
    s.add(3, 0, 3, 100, 2, 0);
    view_->show_pages(blank_pages(3), s.hits, {}, {});
    view_->set_play_slots(s.slots);
    QSignalSpy pages(view_.get(), &PreviewView::pageChanged);
    view_->set_playhead_key(app::PlayKey{1, 0});
    QCOMPARE(view_->page_index(), 1);
    QCOMPARE(pages.count(), 1);
    QCOMPARE(pages.at(0).at(0).toInt(), 2);
    QCOMPARE(pages.at(0).at(1).toInt(), 3);
  }

  void beat_warnings_mark_their_measures_in_the_danger_colour() {
    view_->apply_ui_theme("paper");
    std::vector<MeasureBox> boxes = {{1, 1, imaging::Box{0, 0, 100, 50}, 1}, {1, 2, imaging::Box{100, 0, 200, 50}, 1}};
    view_->show_pages(blank_pages(1), {}, boxes, {BeatIssue{1, 2, 3, 4}});
    QCOMPARE(view_->overlay_items().size(), std::size_t(1));
    QGraphicsRectItem* item = view_->overlay_items().front();
    QCOMPARE(item->rect(), QRectF(100, 0, 100, 50));
    QCOMPARE(item->pen().color(), QColor(QString::fromStdString(theme_tokens("paper").at("danger"))));
    QCOMPARE(item->brush().color().alpha(), 40);
  }
};

QTEST_MAIN(PreviewViewTest)
#include "preview_view_test.moc"
