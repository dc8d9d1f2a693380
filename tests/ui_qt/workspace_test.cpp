// The workspace panes: order and widths by name, swapping by a header drag or the menu, the
// drop hint, and the insert bar that floats over the preview while the preview is main.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMouseEvent>
#include <QSplitter>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>
#include <QTimer>
#include <QtTest>

#include <fstream>
#include <memory>
#include <sstream>

#include "numbra/support/json.h"
#include "numbra/ui_qt/insert_bar.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/pane_drop_hint.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/workspace.h"
#include "numbra/ui_qt/workspace_layout.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::ui_qt;
using numbra::json::Json;

namespace {

// Pane names in the order the workspace reports them; the tests compare this with stored, default
// and swapped orders.
std::vector<std::string> order(const MainWindow& w) { return w.workspace().pane_order(); }

// The widget really at index i of the splitter, so a test can check the named pane sits there and
// not only in the reported order.
QWidget* pane_at(const MainWindow& w, int i) { return w.workspace().splitter()->widget(i); }

// Mouse events with an explicit global position: the header grabs the mouse while dragging,
// so the moves and the release reach it wherever the pointer is.
void send_mouse(QWidget* to, QEvent::Type type, const QPoint& global, Qt::MouseButton button,
                Qt::MouseButtons held) {
  // The local position is derived from the global one, so one global point serves any target;
  // `button` is the button that changed, `held` the buttons down after the event.
  QMouseEvent e(type, QPointF(to->mapFromGlobal(global)), QPointF(global), button, held, Qt::NoModifier);
  QApplication::sendEvent(to, &e);
}

QPoint centre_of(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

// Press on the header, move by steps to `global`, optionally release there.
void drag_header(PaneHeader* header, const QPoint& global, bool release = true) {
  // The drag starts from the header's centre in global coordinates.
  const QPoint start = centre_of(header);
  send_mouse(header, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
  // The first move goes 2 px past startDragDistance, so the header's drag threshold is crossed
  // wherever the target lies, even when the target is close to the header.
  send_mouse(header, QEvent::MouseMove, start + QPoint(QApplication::startDragDistance() + 2, 0), Qt::NoButton,
             Qt::LeftButton);
  send_mouse(header, QEvent::MouseMove, global, Qt::NoButton, Qt::LeftButton);
  // With release false the drag stays active, so a caller can inspect the drop hint and status
  // text, press Escape, or release elsewhere.
  if (release) send_mouse(header, QEvent::MouseButtonRelease, global, Qt::LeftButton, Qt::NoButton);
}

}  // namespace

// Each test slot runs in a fresh temporary user folder, with settings.json written before the
// window is built and read back to check what was saved.
class WorkspaceTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test_support::TempDir> dir_;
  // Declared after dir_ and reset before it in cleanup(), so the variable never names a folder
  // that is already removed.
  std::unique_ptr<test_support::ScopedEnv> env_;

  std::filesystem::path settings() const { return dir_->path() / "settings.json"; }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // window is built.
  void write_settings(const std::string& text) { std::ofstream(settings(), std::ios::binary) << text; }
  // Parses the whole file as it is on disk now; the tests read it straight after an action to show
  // the save happened at once.
  Json read_settings() const {
    std::ifstream in(settings(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return Json::parse(s.str());
  }
  // A window whose splitter has room for 300 + 900 px (sidebar 240, handle 5).
  std::unique_ptr<MainWindow> shown_window() {
    auto w = std::make_unique<MainWindow>("studio");
    w->resize(240 + 1200 + 5, 800);
    w->show();
    // A null result makes the caller's QVERIFY(w) fail the test instead of crashing on a window
    // that never showed.
    if (!QTest::qWaitForWindowExposed(w.get())) return nullptr;
    // Lets pending layout and deferred work run before the first check.
    QCoreApplication::processEvents();
    return w;
  }

 private Q_SLOTS:
  // Runs before every test slot, so no test sees settings left by another.
  void init() {
    dir_ = std::make_unique<test_support::TempDir>();
    env_ = std::make_unique<test_support::ScopedEnv>("NUMBRA_USER_DIR", dir_->path().string());
  }
  void cleanup() {
    env_.reset();
    dir_.reset();
  }

  void stored_order_and_widths_go_by_name() {
    write_settings(R"({"pane_order": ["preview", "editor"], "pane_sizes": [300, 900]})");
    auto w = shown_window();
    QVERIFY(w);
    MainWindowProbe p(*w);
    QCOMPARE(order(*w), (std::vector<std::string>{"preview", "editor"}));
    QCOMPARE(pane_at(*w, 0), w->workspace().pane("preview"));
    // pane_sizes are kept in editor, preview order whatever the pane order is: editor gets 300 and
    // preview 900, so with preview first the splitter reads {900, 300}.
    QCOMPARE(w->workspace().splitter()->sizes(), (QList<int>{900, 300}));
    // The preview counts as main when it is the first pane.
    QVERIFY(w->workspace().preview_is_main());
    // The bar floats at the bottom centre of the preview view, 6 px inside it.
    FloatingInsertBar* bar = w->workspace().insert_bar();
    // QTRY because the bar is put in place on a later turn of the event loop.
    QTRY_VERIFY(bar->is_float_mode() && bar->isVisible());
    QCOMPARE(bar->parentWidget(), w->workspace().pane("preview"));
    // While the bar floats, its docking slot is hidden.
    QVERIFY(!w->workspace().insert_bar_slot()->isVisible());
    QVERIFY(bar->handle()->isVisible());
    // The preview view's rectangle in the coordinates of the pane that parents the bar, so both
    // geometries compare in one frame.
    const QRect view(p.preview()->mapTo(w->workspace().pane("preview"), QPoint(0, 0)), p.preview()->size());
    // QRect::bottom() is the last pixel row, so both sides of the comparison measure the same 6 px
    // gap.
    QTRY_COMPARE(bar->geometry().bottom(), view.bottom() - 6);
    // Centring may round a half pixel, hence the 1 px tolerance.
    QVERIFY(std::abs(bar->geometry().center().x() - view.center().x()) <= 1);
    QCOMPARE(p.preview_shortcut_hint_text(), std::string(PREVIEW_SHORTCUT_HINT_MAIN));
  }

  void bad_stored_orders_fall_back_to_the_default() {
    // Too few names, an unknown name and a duplicate; each must give the default order with the
    // bar docked.
    for (const char* stored : {R"(["preview"])", R"(["preview", "sidebar"])", R"(["editor", "editor"])"}) {
      write_settings(std::string(R"({"pane_order": )") + stored + "}");
      // A window that is never shown is enough to check order and docking, and each iteration
      // builds its own after writing the file.
      MainWindow w("studio");
      QCOMPARE(order(w), (std::vector<std::string>{"editor", "preview"}));
      QVERIFY(!w.workspace().insert_bar()->is_float_mode());
      QCOMPARE(w.workspace().insert_bar()->parentWidget(), w.workspace().insert_bar_slot());
    }
  }

  void menu_swap_and_back_keeps_widths_and_moves_the_bar() {
    write_settings(R"({"pane_sizes": [300, 900]})");
    auto w = shown_window();
    QVERIFY(w);
    MainWindowProbe p(*w);
    QCOMPARE(w->workspace().splitter()->sizes(), (QList<int>{300, 900}));
    QAction* swap = nullptr;
    for (QAction* a : w->actions())
      if (a->text() == "交换编辑与预览位置") swap = a;
    QVERIFY(swap);
    // trigger() swaps synchronously, so order and sizes are checked straight away.
    swap->trigger();
    QCOMPARE(order(*w), (std::vector<std::string>{"preview", "editor"}));
    // Widths stay with their panes: the editor keeps 300 now that it is on the right.
    QCOMPARE(w->workspace().splitter()->sizes(), (QList<int>{900, 300}));
    QCOMPARE(p.status_label()->text(), QString("已换位：预览 在左，谱面编辑 在右（拖动标题可再换回来）"));
    // The bar floats once the preview is main, after the deferred placement.
    QTRY_VERIFY(w->workspace().insert_bar()->is_float_mode() && w->workspace().insert_bar()->isVisible());
    // Saved at once, by name.
    Json saved = read_settings();
    QCOMPARE(saved["pane_order"][0].get<std::string>(), std::string("preview"));
    // Saved widths stay in name order, 300 then 900, though the splitter now reads {900, 300}.
    QCOMPARE(saved["pane_sizes"][0].get<int>(), 300);
    QCOMPARE(saved["pane_sizes"][1].get<int>(), 900);

    // Move the floating bar, then swap back: it docks and keeps its ratio for next time.
    w->workspace().insert_bar()->apply_position_ratio(0.0, 0.0);
    swap->trigger();
    QCOMPARE(order(*w), (std::vector<std::string>{"editor", "preview"}));
    QCOMPARE(w->workspace().splitter()->sizes(), (QList<int>{300, 900}));
    QVERIFY(!w->workspace().insert_bar()->is_float_mode());
    QCOMPARE(w->workspace().insert_bar()->parentWidget(), w->workspace().insert_bar_slot());
    QVERIFY(w->workspace().insert_bar_slot()->isVisible());
    QVERIFY(!w->workspace().insert_bar()->handle()->isVisible());
    // While docked, the workspace still holds the bar's last floating ratio.
    QCOMPARE(w->workspace().float_ratio(), (std::pair<double, double>{0.0, 0.0}));
    swap->trigger();
    const QRect view(p.preview()->mapTo(w->workspace().pane("preview"), QPoint(0, 0)), p.preview()->size());
    // Floating again reuses ratio (0, 0): the view's top-left plus the 6 px margin.
    QTRY_COMPARE(w->workspace().insert_bar()->pos(), view.topLeft() + QPoint(6, 6));
  }

  // The swap saves at once, before the bar has been put in place on the next turn of the
  // event loop: the file gets the bar's ratio, not the corner it starts from.
  void a_swap_saves_the_ratio_the_bar_really_has() {
    write_settings(R"({"insert_bar_float_ratio": [0.25, 0.75]})");
    auto w = shown_window();
    QVERIFY(w);
    // Swaps without the menu action, then reads the file before any event processing.
    w->workspace().swap_panes();
    auto saved_ratio = [&] {
      const Json saved = read_settings();
      return std::pair<double, double>{saved["insert_bar_float_ratio"][0].get<double>(),
                                       saved["insert_bar_float_ratio"][1].get<double>()};
    };
    // The file holds the stored ratio, not the spot where the bar starts before it is placed.
    QCOMPARE(saved_ratio(), (std::pair<double, double>{0.25, 0.75}));
    // is_placed() turns true only after the deferred placement.
    QTRY_VERIFY(w->workspace().insert_bar()->is_placed());
    const auto [rx, ry] = w->workspace().insert_bar()->position_ratio();
    // Positions are whole pixels, so the placed ratio is only within a hundredth of 0.25, 0.75.
    QVERIFY(std::abs(rx - 0.25) < 0.01 && std::abs(ry - 0.75) < 0.01);
    w->workspace().swap_panes();
    // The second swap saves again before placement, so the saved ratio must come from the docked
    // bar's kept ratio.
    w->workspace().swap_panes();  // straight back to floating, again before the bar is placed
    // Docking kept the placed bar's ratio (whole pixels, so within a hundredth).
    QVERIFY(std::abs(saved_ratio().first - 0.25) < 0.01 && std::abs(saved_ratio().second - 0.75) < 0.01);
  }

  void dragging_a_header_onto_the_other_pane_swaps_them() {
    auto w = shown_window();
    QVERIFY(w);
    MainWindowProbe p(*w);
    PaneHeader* editor_header = w->workspace().header("editor");
    // Counts dragStarted so the test can prove the drag began exactly once.
    QSignalSpy started(editor_header, &PaneHeader::dragStarted);
    // Released later, so the drop hint and status can be checked mid-drag.
    drag_header(editor_header, centre_of(w->workspace().pane("preview")), false);
    QCOMPARE(started.count(), 1);
    // The header sets dragActive while a drag runs and clears it on the drop.
    QVERIFY(editor_header->property("dragActive").toBool());
    QCOMPARE(p.status_label()->text(), QString("拖动中：松手放到另一侧面板上即可换位（Esc 取消）"));
    QVERIFY(w->workspace().drop_hint()->isVisible());
    QCOMPARE(w->workspace().drop_hint()->text(), QString("放开：谱面编辑 换到右侧"));
    // The drop hint covers the whole target pane.
    QCOMPARE(w->workspace().drop_hint()->geometry().size(), w->workspace().pane("preview")->size());
    send_mouse(editor_header, QEvent::MouseButtonRelease, centre_of(w->workspace().pane("preview")), Qt::LeftButton,
               Qt::NoButton);
    QVERIFY(!w->workspace().drop_hint()->isVisible());
    QVERIFY(!editor_header->property("dragActive").toBool());
    QCOMPARE(order(*w), (std::vector<std::string>{"preview", "editor"}));
    QCOMPARE(p.status_label()->text(), QString("已换位：预览 在左，谱面编辑 在右（拖动标题可再换回来）"));
    // The editor now sits right, so the bar floats over the preview after its deferred placement.
    QTRY_VERIFY(w->workspace().insert_bar()->is_float_mode());
  }

  void drops_outside_the_other_pane_and_escape_change_nothing() {
    auto w = shown_window();
    QVERIFY(w);
    MainWindowProbe p(*w);
    PaneHeader* header = w->workspace().header("editor");
    // On its own pane, and on the sidebar.
    for (QWidget* target : {static_cast<QWidget*>(w->workspace().pane("editor")), static_cast<QWidget*>(p.sidebar())}) {
      // Released over its own pane and then over the sidebar: neither target is the other pane.
      drag_header(header, centre_of(target));
      QCOMPARE(order(*w), (std::vector<std::string>{"editor", "preview"}));
      QCOMPARE(p.status_label()->text(), QString("位置未变（拖到另一侧面板上才换位）"));
      QVERIFY(!w->workspace().drop_hint()->isVisible());
    }
    // Escape while dragging; the release afterwards does nothing.
    QSignalSpy dropped(header, &PaneHeader::dragDropped);
    drag_header(header, centre_of(w->workspace().pane("preview")), false);
    // Escape goes to the header, which still grabs the mouse.
    QTest::keyClick(header, Qt::Key_Escape);
    QCOMPARE(p.status_label()->text(), QString("已取消换位"));
    QVERIFY(!w->workspace().drop_hint()->isVisible());
    send_mouse(header, QEvent::MouseButtonRelease, centre_of(w->workspace().pane("preview")), Qt::LeftButton, Qt::NoButton);
    // After Escape, the release emits no dragDropped and the order stays.
    QCOMPARE(dropped.count(), 0);
    QCOMPARE(order(*w), (std::vector<std::string>{"editor", "preview"}));
    // A click that never moved far enough is no drag.
    QSignalSpy started(header, &PaneHeader::dragStarted);
    // A known status, so any change made by the short click shows.
    p.set_status("基线");
    const QPoint at = centre_of(header);
    send_mouse(header, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    // A 1 px move stays below startDragDistance.
    send_mouse(header, QEvent::MouseMove, at + QPoint(1, 0), Qt::NoButton, Qt::LeftButton);
    send_mouse(header, QEvent::MouseButtonRelease, at + QPoint(1, 0), Qt::LeftButton, Qt::NoButton);
    QCOMPARE(started.count(), 0);
    QCOMPARE(p.status_label()->text(), QString("基线"));
  }

  void the_floating_bar_stays_inside_the_view_and_keeps_its_ratio() {
    write_settings(R"({"pane_order": ["preview", "editor"]})");
    auto w = shown_window();
    QVERIFY(w);
    MainWindowProbe p(*w);
    FloatingInsertBar* bar = w->workspace().insert_bar();
    QTRY_VERIFY(bar->is_float_mode() && bar->isVisible());
    // An extra turn of the loop so the bar's layout settles before the handle's position is read.
    QCoreApplication::processEvents();
    // A handle drag far past the bottom right stops 6 px inside the preview view.
    QLabel* handle = bar->handle();
    const QPoint start = centre_of(handle);
    send_mouse(handle, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    // 5000 px past the bottom right, far beyond the view, to force clamping.
    send_mouse(handle, QEvent::MouseMove, start + QPoint(5000, 5000), Qt::NoButton, Qt::LeftButton);
    send_mouse(handle, QEvent::MouseButtonRelease, start + QPoint(5000, 5000), Qt::LeftButton, Qt::NoButton);
    QRect view(p.preview()->mapTo(w->workspace().pane("preview"), QPoint(0, 0)), p.preview()->size());
    QCOMPARE(bar->geometry().right(), view.right() - 6);
    QCOMPARE(bar->geometry().bottom(), view.bottom() - 6);
    // Clamped at the bottom right the ratio is (1, 1) of the travel, and it is saved at once.
    QCOMPARE(w->workspace().float_ratio(), (std::pair<double, double>{1.0, 1.0}));
    QCOMPARE(read_settings()["insert_bar_float_ratio"][0].get<double>(), 1.0);

    // Halfway across and at the top, then a smaller window: same ratio of the new travel.
    w->workspace().set_float_ratio(0.5, 0.0);
    w->resize(1000, 700);
    // Waits until the smaller window's layout has shrunk the preview view.
    QTRY_COMPARE(p.preview()->width() < 700, true);
    QCoreApplication::processEvents();
    view = QRect(p.preview()->mapTo(w->workspace().pane("preview"), QPoint(0, 0)), p.preview()->size());
    // Ratio 0 on y keeps the bar 6 px below the new view top.
    QTRY_COMPARE(bar->y(), view.top() + 6);
    const auto [rx, ry] = bar->position_ratio();
    QVERIFY(std::abs(rx - 0.5) < 0.01);
    QCOMPARE(ry, 0.0);
    // The bar lies in the view inset by 6 px, unless it is wider than the view less 12 px.
    QVERIFY(view.adjusted(6, 6, -6, -6).contains(bar->geometry()) || bar->width() > view.width() - 12);
  }

  void a_bar_larger_than_its_room_sits_at_the_top_left() {
    QWidget parent;
    parent.resize(100, 60);
    // Parented, so it is deleted with parent.
    auto* bar = new FloatingInsertBar(&parent);
    auto* wide = new QWidget;
    wide->setFixedSize(300, 100);
    // 300 x 100 content cannot fit in a 100 x 60 parent.
    bar->body_layout()->addWidget(wide);
    bar->set_float_mode(true);
    bar->apply_position_ratio(0.9, 0.9);
    // With no room to travel, the bar sits at the 6 px margin whatever ratio it was given.
    QCOMPARE(bar->pos(), QPoint(6, 6));
    // The bar reports (0.5, 1.0) here, not the 0.9, 0.9 it was given.
    QCOMPARE(bar->position_ratio(), (std::pair<double, double>{0.5, 1.0}));
    // Docked, nothing is clamped.
    bar->set_float_mode(false);
    bar->move(-20, -20);
    // Docked, clamp_position() leaves even a negative position alone.
    bar->clamp_position();
    QCOMPARE(bar->pos(), QPoint(-20, -20));
  }

  // A click on the floating bar gives the keys back to the preview; docked, the typed text
  // keeps the focus in the editor.
  void bar_clicks_leave_the_focus_where_the_user_works() {
    // Once with the preview first, so the bar floats, and once with the default order, so it
    // docks.
    for (const bool floating : {true, false}) {
      write_settings(floating ? R"({"pane_order": ["preview", "editor"]})" : "{}");
      auto w = shown_window();
      QVERIFY(w);
      MainWindowProbe p(*w);
      w->activateWindow();
      // Focus checks need an active window.
      QVERIFY(QTest::qWaitForWindowActive(w.get()));
      QTRY_COMPARE(w->workspace().insert_bar()->is_float_mode(), floating);
      p.editor()->setPlainText("1 2 3 ");
      p.refresh_now();
      QToolButton* paren = nullptr;
      // The "(" button is found by its text among the bar's children.
      for (QToolButton* b : w->workspace().insert_bar()->findChildren<QToolButton*>())
        if (b->text() == "(") paren = b;
      QVERIFY(paren);
      p.editor()->setFocus();
      QTextCursor c(p.editor()->document());
      c.movePosition(QTextCursor::End);
      // The cursor goes to the end, so the insertion lands after "1 2 3 ".
      p.editor()->setTextCursor(c);
      QTest::mouseClick(paren, Qt::LeftButton);
      // The click inserts the pair at the editor's cursor even though the click went to the bar.
      QCOMPARE(p.editor()->toPlainText(), QString("1 2 3 ()"));
      // Floating, the keys go back to the preview; docked, they stay in the editor.
      if (floating)
        QTRY_VERIFY(p.preview()->hasFocus());
      else
        QTRY_VERIFY(p.editor()->hasFocus());
    }
  }

  void splitter_moves_save_once_after_the_delay() {
    auto w = shown_window();
    QVERIFY(w);
    // A 400 ms single-shot timer, so a burst of splitter moves saves once.
    QCOMPARE(w->workspace().save_timer()->interval(), 400);
    QVERIFY(w->workspace().save_timer()->isSingleShot());
    // The file is removed so the later save is detectable.
    std::filesystem::remove(settings());
    w->workspace().splitter()->setSizes({500, 700});
    Q_EMIT w->workspace().splitter()->splitterMoved(500, 1);
    // A second move while the timer runs still gives only one pending save.
    Q_EMIT w->workspace().splitter()->splitterMoved(500, 1);
    QVERIFY(w->workspace().save_timer()->isActive());
    // Nothing is written before the timeout.
    QVERIFY(!std::filesystem::exists(settings()));
    QTRY_VERIFY(std::filesystem::exists(settings()));
    // The editor's new width, 500, is saved.
    QCOMPARE(read_settings()["pane_sizes"][0].get<int>(), 500);
  }
};

// Creates the QApplication and runs every private slot, with init() and cleanup() around each.
QTEST_MAIN(WorkspaceTest)
#include "workspace_test.moc"
