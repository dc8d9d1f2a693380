// The Qt window and its dialogs on the X screen the test runs on (1,024 x 768 and 1,280 x
// 800, with a window manager and without): each opens inside the screen's available area,
// its frame included, and every control the tests name reads in full there; without a
// window manager a closed dialog leaves the keys with the window that opened it.
#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <fstream>
#include <memory>

#include "numbra/audio/front/uihelpers.h"
#include "numbra/audio/types.h"
#include "numbra/ui_qt/analysis_dialog.h"
#include "numbra/ui_qt/audio_dialogs_probe.h"
#include "numbra/ui_qt/bootstrap.h"
#include "numbra/ui_qt/delta_harmonica_pad.h"
#include "numbra/ui_qt/draft_dialog.h"
#include "numbra/ui_qt/elided_label.h"
#include "numbra/ui_qt/insert_bar.h"
#include "numbra/ui_qt/key_pad_dock.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/score_play_controls.h"
#include "numbra/ui_qt/workspace_layout.h"
#include "tests/fixtures/synth.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::ui_qt;

namespace {

QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

QRect global_rect(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

// Shown, and framed by the window manager when there is one.
bool show_framed(QWidget& w) {
  w.show();
  if (!QTest::qWaitForWindowExposed(&w)) return false;
  QTest::qWait(700);
  return true;
}

// Every button of a window that shows lies inside the window, whole.
void expect_buttons_inside(QWidget& window, const char* where) {
  for (QPushButton* b : window.findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(&window)) continue;
    const QRect r(b->mapTo(&window, QPoint(0, 0)), b->size());
    QVERIFY2(window.rect().contains(r), qPrintable(QString("%1: %2").arg(where, b->text())));
    QVERIFY2(b->height() >= b->minimumSizeHint().height(), qPrintable(QString("%1: %2").arg(where, b->text())));
  }
}

}  // namespace

class ScreenFitTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test_support::TempDir> dir_;
  std::unique_ptr<test_support::ScopedEnv> env_;

 private Q_SLOTS:
  void init() {
    dir_ = std::make_unique<test_support::TempDir>();
    env_ = std::make_unique<test_support::ScopedEnv>("NUMBRA_USER_DIR", dir_->path().string());
  }
  void cleanup() {
    env_.reset();
    dir_.reset();
  }

  void the_window_and_its_status_line_lie_inside_the_screen() {
    MainWindow w("studio");
    MainWindowProbe p(w);
    QVERIFY(show_framed(w));
    const QRect area = available();
    QVERIFY2(area.contains(w.frameGeometry()), "the frame on the screen");
    QVERIFY(w.width() <= 1280 && w.height() <= 800);
    for (QWidget* part : std::initializer_list<QWidget*>{w.statusBar(), p.status_label(), p.btn_save(),
                                                         p.btn_export(), p.file_title()}) {
      QVERIFY2(part->isVisible(), part->metaObject()->className());
      QVERIFY2(area.contains(global_rect(part)), part->metaObject()->className());
      QVERIFY2(w.rect().contains(QRect(part->mapTo(&w, QPoint(0, 0)), part->size())), part->metaObject()->className());
    }
    expect_buttons_inside(w, "window");
    // A long file name ends in "…" and moves no button off the screen (once the window
    // manager's moves are over and the window no longer follows them).
    QTest::qWait(3000);
    p.file_title()->setText(QString("曲谱").repeated(80) + ".txt");
    QTest::qWait(100);
    QVERIFY(p.file_title()->is_elided());
    QVERIFY(area.contains(w.frameGeometry()));
    for (QWidget* part : std::initializer_list<QWidget*>{p.btn_save(), p.btn_export()})
      QVERIFY(area.contains(global_rect(part)));
    expect_buttons_inside(w, "window with a long file name");
    // The score's digits in a Latin monospace face in every locale: a CJK one runs them together.
    const QString family = QFontInfo(p.editor()->font()).family();
    QVERIFY2(!family.contains("CJK"), qPrintable(family));
    QVERIFY2(QFontInfo(p.editor()->font()).fixedPitch(), qPrintable(family));
    // On a screen 800 px high the sidebar's three groups show without scrolling.
    if (area.height() >= 800) {
      auto* scroll = p.sidebar()->findChild<QScrollArea*>();
      QVERIFY(scroll);
      QVERIFY2(!scroll->verticalScrollBar()->isVisible(),
               qPrintable(QString("sidebar overflows by %1 px").arg(scroll->verticalScrollBar()->maximum())));
    }
  }

  // With the harmonica row shown, one row more, the sidebar's groups still show whole without
  // scrolling on each screen of the suite (768 px high under a window frame, in Chinese too),
  // and again after the row is hidden and shown.
  void the_sidebar_shows_whole_with_the_harmonica_row() {
    std::ofstream(dir_->path() / "settings.json") << R"({"annotation_mode": "harmonica"})";
    MainWindow w("studio");
    MainWindowProbe p(w);
    QVERIFY(show_framed(w));
    auto* scroll = p.sidebar()->findChild<QScrollArea*>();
    QVERIFY(scroll);
    QComboBox* mode = p.annotation_mode_box();
    for (const int step : {0, 1, 2}) {
      if (step == 1) mode->setCurrentIndex(mode->findData(QString("off")));
      if (step == 2) mode->setCurrentIndex(mode->findData(QString("harmonica")));
      QCoreApplication::processEvents();
      QCOMPARE(p.harmonica_kind_box()->isVisible(), step != 1);
      QTRY_VERIFY2(!scroll->verticalScrollBar()->isVisible(),
                   qPrintable(QString("sidebar overflows by %1 px").arg(scroll->verticalScrollBar()->maximum())));
      const QRect room = global_rect(scroll->viewport());
      for (QWidget* part : scroll->widget()->findChildren<QWidget*>()) {
        if (!part->isVisible() || !qobject_cast<QGroupBox*>(part->parentWidget())) continue;
        QVERIFY2(room.contains(global_rect(part)), part->metaObject()->className());
      }
    }
  }

  // Docked under the editor, the key-map pad shows each of its labels whole: the editor
  // above gives up the height its holes and its cards' wrapped texts need. Floating, it
  // narrows to the editor pane as it does docked, and the window stays on the screen.
  void the_key_pad_shows_its_labels_whole_docked_and_floating() {
    std::ofstream(dir_->path() / "settings.json") << R"({"annotation_mode": "delta"})";
    MainWindow w("studio");
    MainWindowProbe p(w);
    QVERIFY(show_framed(w));
    KeyPadDock& dock = w.score_play().pad_dock();
    DeltaHarmonicaPad* pad = dock.pad();
    QVERIFY(pad && pad->isVisible() && !pad->is_float_mode());
    auto expect_labels_whole = [&](const char* where) {
      for (QLabel* label : pad->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        const int need = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        const QString what = QString("%1: %2 %3").arg(where, label->objectName(), label->text());
        QVERIFY2(label->height() >= need, qPrintable(what + QString(": %1 of %2 px").arg(label->height()).arg(need)));
        if (!label->wordWrap())
          QVERIFY2(label->width() >= label->sizeHint().width(),
                   qPrintable(what + QString(": %1 of %2 px wide").arg(label->width()).arg(label->sizeHint().width())));
        QVERIFY2(global_rect(label->parentWidget()).contains(global_rect(label)), qPrintable(what));
      }
      // All eight holes on the harmonica's body, the high 1 at its right end too.
      auto* body = pad->findChild<QFrame*>("DeltaHarmonicaBody");
      QVERIFY(body);
      const QList<DeltaHoleWidget*> holes = body->findChildren<DeltaHoleWidget*>();
      QCOMPARE(holes.size(), 8);
      for (DeltaHoleWidget* hole : holes) {
        const QString what = QString("%1: hole %2 at %3+%4 on a body of %5 px")
                                 .arg(where, hole->findChild<QLabel*>("DeltaHoleKbd")->text())
                                 .arg(hole->x())
                                 .arg(hole->width())
                                 .arg(body->width());
        QVERIFY2(body->rect().contains(QRect(hole->mapTo(body, QPoint(0, 0)), hole->size())), qPrintable(what));
      }
    };
    expect_labels_whole("docked");
    dock.float_pad();
    QTRY_VERIFY(pad->is_float_mode() && pad->isVisible());
    QTest::qWait(300);
    QVERIFY2(available().contains(w.frameGeometry()), "the window on the screen");
    expect_buttons_inside(w, "with the pad floating");
    QVERIFY(global_rect(p.editor_split()).adjusted(-1, -1, 1, 1).contains(global_rect(pad)));
    expect_labels_whole("floating");
  }

  // The insert bar floating over a narrow preview, and docked over a narrow editor: each
  // of its buttons lies whole on the pane, beside the others.
  void every_insert_button_stays_on_its_pane() {
    for (const bool floating : {true, false}) {
      std::ofstream(dir_->path() / "settings.json")
          << (floating ? R"({"pane_order": ["preview", "editor"], "pane_sizes": [8000, 240]})"
                       : R"({"pane_sizes": [240, 8000]})");
      MainWindow w("studio");
      MainWindowProbe p(w);
      QVERIFY(show_framed(w));
      FloatingInsertBar* bar = w.workspace().insert_bar();
      QTRY_VERIFY(bar->is_float_mode() == floating && (!floating || bar->is_placed()));
      const QRect room = floating ? global_rect(p.preview()) : global_rect(w.workspace().pane("editor"));
      const QList<QToolButton*> buttons = bar->findChildren<QToolButton*>();
      QCOMPARE(buttons.size(), 28);
      for (QToolButton* b : buttons) {
        const QRect r = global_rect(b);
        const QString what = QString("%1 %2").arg(floating ? "floating" : "docked", b->text());
        QVERIFY2(b->isVisible() && room.contains(r) && global_rect(bar).contains(r), qPrintable(what));
        QVERIFY2(b->width() >= b->minimumSizeHint().width(), qPrintable(what));
        for (QToolButton* other : buttons)
          QVERIFY2(other == b || !r.intersects(global_rect(other)), qPrintable(what + " / " + other->text()));
      }
    }
  }

  // Without a window manager a new window gets no keys unless it takes them: the window
  // the start function shows answers its shortcuts before any click.
  void the_started_window_answers_its_keys_at_once() {
    QCOMPARE(run_gui_qt("studio"), 0);  // the application exists: it shows the window and returns
    MainWindow* shown = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<MainWindow*>(top); m && m->isVisible()) shown = m;
    QVERIFY(shown);
    QVERIFY(QTest::qWaitForWindowExposed(shown));
    QTest::qWait(700);
    if (shown->frameGeometry() == shown->geometry()) {
      QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(shown));
      MainWindowProbe p(*shown);
      QTest::keyClick(p.editor(), Qt::Key_N, Qt::ControlModifier);
      QCOMPARE(p.tab_bar()->count(), 2);
    }
    shown->close();
  }

  // Without a window manager X leaves the focus on the root window when a dialog closes:
  // the window that opened it takes it back, so a key of the window works at once.
  void shortcuts_work_after_a_dialog_closes() {
    MainWindow w("studio");
    MainWindowProbe p(w);
    QVERIFY(show_framed(w));
    // A window manager (twm here) gives the focus to the window under the pointer itself.
    if (w.frameGeometry() != w.geometry()) QSKIP("a window manager places the focus");
    QApplication::setActiveWindow(&w);
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(&w));
    auto ctrl_n_opens_a_tab = [&] {
      // X's focus change lands, and Qt's wait for a focus that follows it runs out.
      QTest::qWait(600);
      const int before = p.tab_bar()->count();
      QTest::keyClick(p.editor(), Qt::Key_N, Qt::ControlModifier);
      return p.tab_bar()->count() == before + 1;
    };

    // The settings dialog runs its own loop: it is closed from a timer once it is up.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
    });
    closer.start(200);
    p.open_settings();
    closer.stop();
    QVERIFY2(ctrl_n_opens_a_tab(), "after the settings dialog");

    // The analysis dialog of a short recording, and the draft dialog its button opens,
    // which takes the keys itself.
    test_support::ScopedEnv engine("NUMBRA_KEYVANE_ENGINE", KEYVANE_STUB);
    const std::string song = (dir_->path() / "song.wav").string();
    synth::write_wav(song, synth::song({{60, 0}, {65, 0}, {67, 0}, {60, 0}}, 2, 120, 4));
    QPointer<AudioDialog> analysis = new AudioDialog(&w, song, AudioDialog::Options{});
    analysis->show();
    analysis->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(analysis.data()));
    QTRY_VERIFY_WITH_TIMEOUT(analysis->analysis().has_value(), 20000);
    AudioDialogProbe(*analysis).draft_button()->click();
    QPointer<DraftDialog> draft = analysis->draft_dialog();
    QVERIFY(draft);
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(draft.data()));
    draft->reject();
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(analysis.data()));
    analysis->reject();
    QVERIFY2(ctrl_n_opens_a_tab(), "after the audio dialogs");
  }

  void each_dialog_fits_and_keeps_its_buttons_at_its_minimum_size() {
    AudioDialog::Options o;
    o.on_apply = [](const app::Json&) { return true; };
    o.analyzer = analysis_until_cancelled();
    QPointer<AudioDialog> analysis = new AudioDialog(nullptr, (dir_->path() / "song.wav").string(), o);
    // The draft dialog starts its job at once, with the stub engine (on a file that is not there).
    test_support::ScopedEnv engine("NUMBRA_KEYVANE_ENGINE", KEYVANE_STUB);
    QVERIFY(!audio::available_engine_choices().empty());
    QPointer<DraftDialog> draft = new DraftDialog(nullptr, (dir_->path() / "song.wav").string(), DraftDialog::Options{});
    for (QDialog* dialog : std::initializer_list<QDialog*>{analysis.data(), draft.data()}) {
      QVERIFY(show_framed(*dialog));
      QVERIFY2(available().contains(dialog->frameGeometry()), dialog->metaObject()->className());
      expect_buttons_inside(*dialog, dialog->metaObject()->className());
      dialog->resize(dialog->minimumSize());
      QTest::qWait(200);
      expect_buttons_inside(*dialog, dialog->metaObject()->className());
    }
    delete draft.data();
    delete analysis.data();
  }
};

QTEST_MAIN(ScreenFitTest)
#include "screen_fit_test.moc"
