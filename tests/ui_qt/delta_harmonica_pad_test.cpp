// The key-map pad: its notes and shifts, the keys it claims through the window's
// application filter, and where the window puts it.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QSplitter>
#include <QTabBar>
#include <QtTest>

#include <filesystem>
#include <memory>

#include "numbra/support/json.h"
#include "numbra/ui_qt/delta_harmonica_pad.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/workspace_layout.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/score_play_controls.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::ui_qt;

namespace {

using test_support::slurp;

const std::string DOT_ABOVE = "\u0307", DOT_BELOW = "\u0323";

// A mixer environment that never touches a device.
audio::PadEnvironment quiet_env(std::string readiness = {}) {
  audio::PadEnvironment env;
  env.readiness = [readiness] { return readiness; };
  env.lookup = [](int) { return std::optional<audio::PadRecording>(); };
  env.prefetch = [] {};
  env.open_device = [](int, int, int, audio::PullFn) -> std::unique_ptr<audio::CallbackDevice> {
    struct Null : audio::CallbackDevice {
      void start() override {}
      void close() override {}
    };
    return std::make_unique<Null>();
  };
  return env;
}

QMouseEvent mouse_at(QWidget* w, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held) {
  const QPointF local(w->width() / 2.0, w->height() / 2.0);
  return QMouseEvent(type, local, w->mapToGlobal(local), button, held, Qt::NoModifier);
}

}  // namespace

class DeltaPadTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test_support::TempDir> dir_;
  std::unique_ptr<test_support::ScopedEnv> env_;

  void choose_mode(MainWindow& w, const char* mode) {
    QComboBox* box = MainWindowProbe(w).annotation_mode_box();
    box->setCurrentIndex(box->findData(mode));
  }

 private Q_SLOTS:
  void init() {
    dir_ = std::make_unique<test_support::TempDir>();
    env_ = std::make_unique<test_support::ScopedEnv>("NUMBRA_USER_DIR", dir_->path().string());
  }
  void cleanup() {
    env_.reset();
    dir_.reset();
  }

  void labels_and_pitches_of_the_shifts() {
    struct Case {
      const char* key;
      bool flat, sharp, chromatic;
      int midi;
      std::string label;
    } cases[] = {
        {"z", false, false, false, 60, "1"},
        {"z", false, false, true, 61, "#1"},
        {"c", false, false, true, 64, "3"},
        {"m", false, false, true, 71, "7"},
        {",", false, true, false, 84, "1" + DOT_ABOVE + DOT_ABOVE},
        {"b", true, false, false, 55, "5" + DOT_BELOW},
        {"z", true, false, true, 49, "#1" + DOT_BELOW},
        {"z", true, true, false, 60, "1"},
    };
    for (const auto& c : cases) {
      const DeltaPadNote* n = find_note_by_key(c.key);
      QVERIFY(n);
      QCOMPARE(n->midi + pitch_offset_for(*n, c.flat, c.sharp, c.chromatic), c.midi);
      QCOMPARE(label_for_note(*n, c.flat, c.sharp, c.chromatic), c.label);
    }
    QCOMPARE(find_note_by_key("Z"), find_note_by_key("z"));
    QVERIFY(!find_note_by_key(""));
    QVERIFY(!find_note_by_key("a"));
  }

  void shifts_resound_held_keys_and_show_the_mode() {
    DeltaHarmonicaPad pad(nullptr, quiet_env());
    pad.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pad));
    QVERIFY(pad.handle_app_key(std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, "z").get()));
    QVERIFY(pad.mixer().voice(60));
    QCOMPARE(pad.note_label()->text(), QString("—"));  // repainted on the next turn
    QTRY_COMPARE(pad.note_label()->text(), QString("1"));
    QCOMPARE(pad.hole("z")->property("active").toBool(), true);

    // An auto-repeat is claimed and starts nothing new.
    auto repeat = std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, "z", true);
    const auto voice = pad.mixer().voice(60);
    QVERIFY(pad.handle_app_key(repeat.get()));
    QCOMPARE(pad.mixer().voice(60), voice);

    // The right button over the pad: an octave up, the old voice cut.
    QMouseEvent right = mouse_at(pad.body(), QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton);
    QVERIFY(pad.handle_app_mouse(&right));
    QVERIFY(!pad.mixer().voice(60));
    QVERIFY(pad.mixer().voice(72));
    QCOMPARE(pad.mode_label()->text(), QString("升调"));
    QTRY_COMPARE(pad.note_label()->text().toStdString(), "1" + DOT_ABOVE);

    // Left + middle: flat and chromatic.
    QMouseEvent both = mouse_at(pad.body(), QEvent::MouseButtonPress, Qt::MiddleButton, Qt::LeftButton | Qt::MiddleButton);
    QVERIFY(pad.handle_app_mouse(&both));
    QVERIFY(pad.mixer().voice(49));
    QCOMPARE(pad.mode_label()->text(), QString("降调 + 半音"));
    QCOMPARE(pad.mode_label()->property("mode").toString(), QString("flat"));
    QTRY_COMPARE(pad.note_label()->text().toStdString(), "#1" + DOT_BELOW);
    QCOMPARE(pad.hole("z")->property("accidental").toString(), QString("flat"));

    // A release anywhere clears the shift; a second key joins in table order.
    QMouseEvent up = mouse_at(pad.body(), QEvent::MouseButtonRelease, Qt::MiddleButton, Qt::NoButton);
    QVERIFY(!pad.handle_app_mouse(&up));
    QVERIFY(pad.handle_app_key(std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b").get()));
    QVERIFY(pad.handle_app_key(std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Comma, Qt::NoModifier, ",").get()));
    QTRY_COMPARE(pad.note_label()->text().toStdString(), "1  5  1" + DOT_ABOVE);
    QCOMPARE(pad.mode_label()->text(), QString("自然音"));

    // Releasing a key lets its tail sound; hiding releases the rest.
    QVERIFY(pad.handle_app_key(std::make_unique<QKeyEvent>(QEvent::KeyRelease, Qt::Key_B, Qt::NoModifier, "b").get()));
    QVERIFY(pad.mixer().voice(67)->releasing);
    pad.hide();
    QVERIFY(pad.held_keys().empty());
    QCOMPARE(pad.mixer().voice_count(), std::size_t(0));
    QCOMPARE(pad.note_label()->text(), QString("—"));
    QVERIFY(!pad.handle_app_key(std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, "z").get()));
  }

  void without_audio_the_reason_is_reported_and_the_hole_lights() {
    DeltaHarmonicaPad pad(nullptr, quiet_env("未安装 miniaudio，无法试吹（pip install numbra[audio]）"));
    pad.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pad));
    QSignalSpy said(&pad, &DeltaHarmonicaPad::statusMessage);
    QVERIFY(pad.handle_app_key(std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x").get()));
    QCOMPARE(said.size(), 1);
    QVERIFY(said.at(0).at(0).toString().startsWith("未安装 miniaudio"));
    QTRY_VERIFY(pad.hole("x")->property("active").toBool());
    QCOMPARE(pad.note_label()->text(), QString("2"));
  }

  void mode_switch_shows_and_hides_the_pad() {
    MainWindow w;
    const MainWindowProbe p(w);
    QVERIFY(w.score_play().pad_dock().slot()->isHidden());
    choose_mode(w, "delta");
    QVERIFY(!w.score_play().pad_dock().slot()->isHidden());
    QVERIFY(!w.score_play().pad_dock().pad()->isHidden());
    QCOMPARE(w.score_play().pad_dock().pad()->parentWidget(), w.score_play().pad_dock().slot());
    QVERIFY(p.harmonica_kind_box()->isHidden());
    choose_mode(w, "harmonica");
    QVERIFY(w.score_play().pad_dock().slot()->isHidden());
    QVERIFY(!p.harmonica_kind_box()->isHidden());
    choose_mode(w, "off");
    QVERIFY(w.score_play().pad_dock().slot()->isHidden());
    QVERIFY(p.harmonica_kind_box()->isHidden());
  }

  void keys_reach_the_pad_only_outside_text_inputs_and_shortcuts_keep_working() {
    MainWindow w;
    const MainWindowProbe p(w);
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    choose_mode(w, "delta");
    QTRY_VERIFY(w.score_play().pad_dock().pad()->isVisible());

    p.preview()->setFocus();
    QTRY_VERIFY(p.preview()->hasFocus());
    QTest::keyPress(p.preview(), Qt::Key_Z);
    QCOMPARE(w.score_play().pad_dock().pad()->held_keys(), std::set<std::string>({"z"}));
    QVERIFY(w.score_play().pad_dock().pad()->mixer().voice(60));
    QTest::keyRelease(p.preview(), Qt::Key_Z);
    QVERIFY(w.score_play().pad_dock().pad()->held_keys().empty());
    QVERIFY(w.score_play().pad_dock().pad()->mixer().voice(60)->releasing);

    // Ctrl+N still creates a tab: the shortcut wins before any key press is sent.
    QCOMPARE(p.tab_bar()->count(), 1);
    QTest::keyClick(p.preview(), Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(p.tab_bar()->count(), 2);
    QVERIFY(w.score_play().pad_dock().pad()->held_keys().empty());

    // In the editor and in the sidebar's fields Z types.
    p.editor()->setFocus();
    QTRY_VERIFY(p.editor()->hasFocus());
    QTest::keyClick(p.editor(), Qt::Key_Z);
    QVERIFY(p.editor()->toPlainText().contains("z"));
    p.title_edit()->setFocus();
    QTRY_VERIFY(p.title_edit()->hasFocus());
    p.title_edit()->clear();
    QTest::keyClick(p.title_edit(), Qt::Key_Z);
    QCOMPARE(p.title_edit()->text(), QString("z"));
    QVERIFY(w.score_play().pad_dock().pad()->held_keys().empty());

    // Leaving the mode releases everything and hides the pad.
    p.preview()->setFocus();
    QTRY_VERIFY(p.preview()->hasFocus());
    QTest::keyPress(p.preview(), Qt::Key_C);
    QCOMPARE(w.score_play().pad_dock().pad()->held_keys().size(), std::size_t(1));
    choose_mode(w, "off");
    QVERIFY(w.score_play().pad_dock().pad()->held_keys().empty());
    QTest::keyRelease(p.preview(), Qt::Key_C);
  }

  // SDL's dummy driver, like an exclusive sound card, offers one output device: the pad lets
  // the score's player have it and takes it back once the score has ended or stopped.
  void the_score_plays_on_the_one_device_the_pad_holds() {
    MainWindow w;
    const MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    choose_mode(w, "delta");
    DeltaHarmonicaPad* pad = w.score_play().pad_dock().pad();
    QTRY_VERIFY(pad->mixer().running());
    p.bpm_edit()->setText("240");
    p.editor()->setPlainText("1 2 3 4 | 5 6 7 1'");
    p.refresh_now();
    w.score_play().press_play();
    QTRY_COMPARE_WITH_TIMEOUT(p.status_label()->text(), QString("谱面演奏结束"), 8000);
    QTRY_VERIFY(pad->mixer().running());
    w.score_play().press_play();
    QTRY_COMPARE_WITH_TIMEOUT(w.score_play().state(), app::PlayState::Playing, 8000);
    QVERIFY(!pad->mixer().running());
    w.score_play().press_stop();
    QCOMPARE(p.status_label()->text(), QString("已停止演奏"));
    QTRY_VERIFY(pad->mixer().running());

    // A pad shown only while the score plays waits for the device too.
    pad->hide();
    w.score_play().press_play();
    QTRY_COMPARE_WITH_TIMEOUT(w.score_play().state(), app::PlayState::Playing, 8000);
    pad->show();
    QTest::qWait(50);  // the pad takes its device a turn after it is shown
    QVERIFY(!pad->mixer().running());
    w.score_play().press_stop();
    QTRY_VERIFY(pad->mixer().running());
  }

  void float_dock_and_the_remembered_place() {
    MainWindow w;
    const MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.workspace().splitter()->setSizes({700, 500});  // room for the pad's eight holes
    choose_mode(w, "delta");
    DeltaHarmonicaPad* pad = w.score_play().pad_dock().pad();
    QVERIFY(p.editor_split()->sizes().at(1) >= pad->sizeHint().height());
    w.score_play().pad_dock().float_pad();
    QCOMPARE(pad->parentWidget(), p.editor_pane());
    QVERIFY(pad->is_float_mode());
    QCOMPARE(pad->property("floatMode").toBool(), true);
    QCOMPARE(pad->handle_label()->text(), QString("三角洲键位 · 拖动定位（双击钉回）"));
    QVERIFY(w.score_play().pad_dock().slot()->isHidden());
    QTest::qWait(0);
    QCoreApplication::processEvents();
    // Centred at the bottom of the splitter's area, 6 px inside.
    const QRect area(p.editor_split()->mapTo(p.editor_pane(), QPoint(0, 0)), p.editor_split()->size());
    const QRect inner = area.adjusted(6, 6, -6, -6);
    QCOMPARE(pad->geometry().bottom(), inner.bottom());
    QCOMPARE(pad->x(), inner.x() + std::max(0, inner.width() - pad->width()) / 2);

    // Dragged to the top left, docked, floated again: back where it was left.
    pad->move(0, 0);
    pad->clamp_position();
    QCOMPARE(pad->pos(), inner.topLeft());
    QVERIFY(pad->width() <= inner.width());
    Q_EMIT pad->positionChanged();
    QCOMPARE(w.score_play().pad_dock().float_ratio().second, 0.0);
    Q_EMIT pad->dockRequested();
    QCOMPARE(pad->parentWidget(), w.score_play().pad_dock().slot());
    QVERIFY(!pad->is_float_mode());
    QVERIFY(!w.score_play().pad_dock().slot()->isHidden());
    w.score_play().pad_dock().float_pad();
    QCoreApplication::processEvents();
    QCOMPARE(pad->pos(), inner.topLeft());

    // Leaving the mode while floating docks and hides it, keeping the ratio.
    choose_mode(w, "off");
    QVERIFY(!pad->is_float_mode());
    QCOMPARE(pad->parentWidget(), w.score_play().pad_dock().slot());
    QVERIFY(w.score_play().pad_dock().slot()->isHidden());
    choose_mode(w, "delta");
    QVERIFY(!w.score_play().pad_dock().slot()->isHidden());
    QVERIFY(!pad->is_float_mode());
  }

  // Pressing the pad's handle gives it the keys; floating or docking it moves it to another
  // parent, and the keys stay with it instead of passing to the next widget in the chain (an
  // insert button, which Space would then press on the selected note).
  void the_keys_stay_with_the_pad_as_it_floats_and_docks() {
    MainWindow w;
    const MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    choose_mode(w, "delta");
    p.editor()->setPlainText("1 2 3 4 |");
    p.refresh_now();
    const QString body = p.editor()->toPlainText();
    DeltaHarmonicaPad* pad = w.score_play().pad_dock().pad();
    KeyPadDock& dock = w.score_play().pad_dock();
    for (const bool floating : {true, false}) {
      pad->setFocus(Qt::MouseFocusReason);
      QTRY_VERIFY(pad->hasFocus());
      if (floating)
        dock.float_pad();
      else
        Q_EMIT pad->dockRequested();
      QCoreApplication::processEvents();
      QCOMPARE(pad->is_float_mode(), floating);
      QWidget* focus = QApplication::focusWidget();
      QVERIFY2(focus == pad, focus ? focus->metaObject()->className() : "no focus");
      QTest::keyClick(focus, Qt::Key_Space);
      QCOMPARE(p.editor()->toPlainText(), body);
    }
  }

  void each_key_cap_stands_out_from_its_hole() {
    // The key letter sits on a faint light cap; a rule for every label in a hole must not
    // clear it to the hole's near-black.
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    choose_mode(w, "delta");
    DeltaHarmonicaPad* pad = w.score_play().pad_dock().pad();
    QTRY_VERIFY(pad->isVisible());
    for (const char* key : {"z", "x", ","}) {
      DeltaHoleWidget* hole = pad->hole(key);
      QVERIFY(hole);
      const QLabel* cap = hole->findChild<QLabel*>("DeltaHoleKbd");
      QVERIFY(cap);
      const QImage image = hole->grab().toImage();
      const qreal dpr = image.devicePixelRatio();
      const QPoint inside = cap->geometry().topLeft() + QPoint(2, cap->height() / 2);
      const QColor on_cap = image.pixelColor(QPoint(qRound(inside.x() * dpr), qRound(inside.y() * dpr)));
      const QColor on_hole = image.pixelColor(QPoint(qRound(4 * dpr), qRound(hole->height() / 2 * dpr)));
      QVERIFY2(on_cap.red() - on_hole.red() >= 20, qPrintable(QString("%1: cap %2, hole %3").arg(key, on_cap.name(), on_hole.name())));
    }
  }

  void pad_volume_is_the_score_volume_saved_once() {
    MainWindow w;
    choose_mode(w, "delta");
    const auto settings = dir_->path() / "settings.json";
    std::filesystem::remove(settings);
    w.score_play().pad_dock().pad()->volume_slider()->setValue(30);
    w.score_play().pad_dock().pad()->volume_slider()->setValue(25);
    QCOMPARE(w.score_play().volume(), 0.25);
    QVERIFY(!std::filesystem::exists(settings));
    QTRY_VERIFY(std::filesystem::exists(settings));
    QCOMPARE(json::Json::parse(slurp(settings)).at("play_volume").get<double>(), 0.25);
    // The other way: the score bar's menu moves the pad's slider without an echo.
    QSignalSpy echoed(w.score_play().pad_dock().pad(), &DeltaHarmonicaPad::volumeChanged);
    w.score_play().set_volume(0.75);
    QCOMPARE(w.score_play().pad_dock().pad()->volume_slider()->value(), 75);
    QCOMPARE(echoed.size(), 0);
  }
};

QTEST_MAIN(DeltaPadTest)
#include "delta_harmonica_pad_test.moc"
