// The score play bar and the segment play bar of a drafted tab, on SDL's dummy driver.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QStatusBar>
#include <QToolButton>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "numbra/audio/audio.h"
#include "numbra/support/json.h"
#include "numbra/ui_qt/delta_harmonica_pad.h"
#include "numbra/ui_qt/elided_label.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/insert_bar.h"
#include "numbra/ui_qt/note_edits.h"
#include "numbra/ui_qt/workspace_layout.h"
#include "numbra/ui_qt/play_bar.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/score_play_controls.h"
#include "numbra/ui_qt/segment_bar.h"
#include "tests/fixtures/audio_fixtures.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::ui_qt;

namespace {

using test_support::slurp;

// Drives the window's score play bar and the drafted tab's segment play bar through Qt Test,
// checking the enabled states, status-line messages, slider values, time labels and play state
// that follow each action. Each test builds a fresh MainWindow and reaches its parts through
// MainWindowProbe. init gives every test its own user directory, a settings file that picks the
// oscillator timbre, and a 3 s tone recording. cleanup tears them down. The helpers below set the
// body and selection without moving the editor's cursor, and add_drafted_tab opens a tab whose
// play context ties four notes to that recording. WAIT_MS is the ceiling in milliseconds for every
// QTRY wait on asynchronous playback; a wait returns as soon as its condition holds.
constexpr int WAIT_MS = 8000;

// Most assertions compare the window's status label against an expected message, so this reads it
// through the probe.
QString status(MainWindow& w) { return MainWindowProbe(w).status_label()->text(); }
// The score play service's state, compared by the QTRY waits while playback runs on its own.
app::PlayState state(const MainWindow& w) { return w.score_play().state(); }

// The BPM defaults to 240 so short bodies end fast: a beat lasts 0.25 s, so eight beats take 2 s.
// refresh_now rebuilds the preview at once, so the assertions that follow see the new body.
void set_body(MainWindow& w, const QString& body, const QString& bpm = "240") {
  const MainWindowProbe p(w);
  p.bpm_edit()->setText(bpm);
  p.editor()->setPlainText(body);
  p.refresh_now();
  p.preview()->clear_selection(false);  // the refresh selects the note at the editor's cursor
}

// The first hit of the note at (line, ordinal), selected without telling the editor.
void select(MainWindow& w, int line, int ord) {
  // Ordinals count across bar lines on a line. In "1 2 3 4 | 0 0 0 0" ordinal 4 is the first rest
  // of measure 2.
  MainWindowProbe(w).preview()->set_selection_key(app::SelectionKey{line, ord}, false);
}

}  // namespace

// Qt Test runs the private slots in order, with init before and cleanup after each. The three
// members are per-test state made in init.
class PlayControlsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test_support::TempDir> dir_;
  // Holds NUMBRA_USER_DIR at the temporary directory while it lives, so settings are read from and
  // saved to files the test owns.
  std::unique_ptr<test_support::ScopedEnv> env_;
  // Path of the tone written in init, which also serves as the drafted tab's source recording.
  std::string wav_;

  // A drafted tab over a 3 s recording: "1 2 3 4" drafted from 0.5 s to 2.5 s.
  app::DocumentPtr add_drafted_tab(MainWindow& w, std::optional<double> end = 2.5) {
    // The body has four notes, and the PlayIndex has four entries, one half-second window each,
    // from 0.5 s to 2.5 s in order.
    auto doc = std::make_shared<app::ScoreDocument>();
    doc->title = "初稿";
    doc->bpm = "120";
    doc->body = "1 2 3 4 |";
    auto ctx = std::make_shared<app::PlayContext>();
    ctx->path = wav_;
    ctx->start_seconds = 0.5;
    // With the default end of 2.5 s the segment lasts 2 s. Callers that pass 1.5 get a 1 s
    // segment, which reads "0:00 / 0:01".
    ctx->end_seconds = end;
    ctx->index = audio::PlayIndex({{0.5, 1.0, 0, 0}, {1.0, 1.5, 0, 1}, {1.5, 2.0, 0, 2}, {2.0, 2.5, 0, 3}});
    // The stored signature of the body lets the segment bar notice later edits. The invalidation
    // test shows that an added comment line or an extra space keeps it, while a changed note does
    // not.
    ctx->body_signature = app::token_signature(doc->body);
    doc->play_ctx = ctx;
    const MainWindowProbe p(w);
    // The drafted tab opens as tab 1 beside the window's first tab 0, which is what the tab-change
    // tests switch between.
    p.open_as_tab(doc);
    p.refresh_now();
    return doc;
  }

 private Q_SLOTS:
  void init() {
    dir_ = std::make_unique<test_support::TempDir>();
    // Set before the settings file is written and before any MainWindow is built, so each window
    // reads this test's settings.
    env_ = std::make_unique<test_support::ScopedEnv>("NUMBRA_USER_DIR", dir_->path().string());
    // The oscillator renders at once; the tests are about the controls, not the timbre.
    std::ofstream(dir_->path() / "settings.json") << R"({"play_timbre": "osc"})";
    // Written fresh for every test, because one test deletes it.
    wav_ = (dir_->path() / "take.wav").string();
    // A 3 s tone at 44100 Hz. If writing fails, QVERIFY fails init and the test body does not run.
    QVERIFY(fixtures::write_tone(wav_, fixtures::WAV16, 44100, 1, 3.0));
  }
  void cleanup() {
    // The variable is restored before its directory is deleted.
    env_.reset();
    dir_.reset();
  }

  // Checks the bar's fixed menus and defaults. Then it checks that an empty body turns play off in
  // the bar, in the menu action and in the command registry together.
  void bar_layout_and_empty_body() {
    MainWindow w;
    ScorePlayBar* bar = w.score_play().bar();
    QCOMPARE(bar->objectName(), QString("ScorePlayBar"));
    // Eight span entries. The third offers playing 3 measures from the selected one.
    QCOMPARE(bar->span_menu->actions().size(), 8);
    QCOMPARE(bar->span_menu->actions().at(2)->text(), QString("从选中小节播 3 小节"));
    QStringList volumes, timbres;
    for (QAction* a : bar->volume_menu->actions()) volumes << a->text();
    for (QAction* a : bar->timbre_menu->actions()) timbres << a->text();
    QCOMPARE(volumes, QStringList({"静音", "25%", "50%", "75%", "100%"}));
    QCOMPARE(timbres, QStringList({"自动（推荐）", "示意音", "口琴采样"}));
    QCOMPARE(bar->timbre->toolTip(), QString("演奏音色：示意音"));
    // The default volume shows as 60%, because the settings file sets only the timbre.
    QCOMPARE(bar->volume->toolTip(), QString("演奏音量：60%"));
    QVERIFY(w.segment_bar().isHidden());  // no drafted tab

    set_body(w, "");
    QVERIFY(!bar->play->isEnabled());
    QVERIFY(!bar->span->isEnabled());
    QVERIFY(!w.score_play().play_action()->isEnabled());
    QVERIFY(!MainWindowProbe(w).commands().enabled("score_play"));
    // Playable again, the menu item follows the bar through the registry.
    set_body(w, "1 2 3");
    QVERIFY(bar->play->isEnabled());
    QVERIFY(MainWindowProbe(w).commands().enabled("score_play"));
    QVERIFY(w.score_play().play_action()->isEnabled());
    set_body(w, "");
    QCOMPARE(bar->hint->text(), QString("还没有可演奏的音"));
    // On a score with nothing to play, press_play and press_stop still answer on the status line.
    w.score_play().press_play();
    QCOMPARE(status(w), QString("谱面里还没有可演奏的音"));
    w.score_play().press_stop();
    QCOMPARE(status(w), QString("当前没有在演奏"));
  }

  // At the window's minimum size the bar keeps its slider and the whole time; a hint too
  // long for its room ends in "…" and shows whole in its tooltip.
  void the_bar_fits_the_minimum_window_data() {
    // Runs the test once at the default size and once at the window's minimum.
    QTest::addColumn<QSize>("size");
    QTest::newRow("default") << QSize(1280, 800);
    QTest::newRow("minimum") << QSize(960, 640);
  }
  void the_bar_fits_the_minimum_window() {
    QFETCH(QSize, size);
    // Long enough to need eliding at both sizes, which the later is_elided check relies on.
    const std::string reason = "没有安装音频依赖（libsndfile、SDL2），谱面演奏暂不可用";
    MainWindow w;
    const MainWindowProbe p(w);
    // The reason is given as a callable, so the bar asks for it when it updates rather than
    // storing a copy.
    w.score_play().set_unavailable_reason([reason] { return reason; });
    w.resize(size);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    set_body(w, "1 2 3 4 | 5 6 7 1");
    // Lets the layout settle after the body change before widths are read.
    QCoreApplication::processEvents();
    QCOMPARE(w.size(), size);
    ScorePlayBar* bar = w.score_play().bar();
    // On failure, QVERIFY2 prints the slider's actual width.
    QVERIFY2(bar->slider->width() >= SLIDER_MIN_WIDTH, qPrintable(QString::number(bar->slider->width())));
    QVERIFY(bar->time->width() >= bar->time->sizeHint().width());
    QVERIFY(bar->width() >= bar->minimumSizeHint().width());
    for (QToolButton* b : {bar->span, bar->timbre}) QVERIFY(b->width() >= b->sizeHint().width());
    QCOMPARE(bar->hint->text(), QString::fromStdString(reason));
    // text() keeps the full reason, while shown_text() is the cut form ending in U+2026. The
    // tooltip carries the full text.
    QVERIFY(bar->hint->is_elided());
    QVERIFY(bar->hint->shown_text().endsWith(QChar(0x2026)));
    QCOMPARE(bar->hint->toolTip(), QString::fromStdString(reason));
    // The window's status line elides the same way.
    QVERIFY(p.status_label()->width() <= w.statusBar()->width());
  }

  // Every widget that runs a command shows the registry's answer after each change of a
  // tested state: the play item and the bar's play button follow the score, a selection
  // coming or going is told to the registry's listeners, the rest stay enabled.
  void widgets_running_commands_follow_each_state_change() {
    // A table of state changes, each with the play and selection state it should leave behind.
    MainWindow w;
    const MainWindowProbe p(w);
    ScorePlayBar* bar = w.score_play().bar();
    std::vector<QWidget*> always = {p.btn_save(), p.btn_export(), p.btn_preview()};
    // The three insert-bar buttons are picked out by their captions from the bar's tool buttons.
    for (QToolButton* b : w.note_edits().insert_bar()->findChildren<QToolButton*>())
      if (QStringList({"插小节", "删小节", "复制上节"}).contains(b->text())) always.push_back(b);
    // Three window buttons plus three insert-bar buttons. The count catches a caption filter that
    // missed one.
    QCOMPARE(always.size(), std::size_t(6));
    int told = 0;
    // Counts every notification the registry sends to its listeners.
    p.commands().listen([&] { ++told; });
    // QTRY_COMPARE fails the test but returns only from this lambda, so the loop checks
    // currentTestFailed after each row.
    const auto wait_for = [&](app::PlayState s) { QTRY_COMPARE_WITH_TIMEOUT(state(w), s, WAIT_MS); };
    const struct {
      const char* change;
      std::function<void()> make;
      bool playable;
      bool selected;
    } rows[] = {
        {"empty body", [&] { set_body(w, ""); }, false, false},
        {"a playable body", [&] { set_body(w, "1 2 3 4 | 5 6 7 1' | 1 2 3 4", "60"); }, true, false},
        {"a note selected", [&] { select(w, 1, 0); }, true, true},
        {"playing", [&] { w.score_play().press_play(); wait_for(app::PlayState::Playing); }, true, true},
        {"paused", [&] { w.score_play().press_play(); wait_for(app::PlayState::Paused); }, true, true},
        {"stopped", [&] { w.score_play().press_stop(); }, true, true},
        {"no note selected", [&] { p.preview()->clear_selection(false); }, true, false},
        {"output missing", [&] {
           w.score_play().set_unavailable_reason([] { return std::string("没有声音输出"); });
           set_body(w, "1 2 3");
         }, false, false},
    };
    // Seeded from the window's first state, so the first row's change is judged against it.
    bool playable = bar->play->isEnabled(), selected = p.commands().enabled("select_next");
    for (const auto& row : rows) {
      const int before = told;
      row.make();
      // A failed wait inside make leaves the failure set. Returning here stops the later rows from
      // running on a broken state.
      if (QTest::currentTestFailed()) return;
      QVERIFY2(bar->play->isEnabled() == row.playable, row.change);
      QVERIFY2(w.score_play().play_action()->isEnabled() == row.playable, row.change);
      QVERIFY2(p.commands().enabled("select_next") == row.selected, row.change);
      // Notification is required only when playable or selected flips. For example, "playing"
      // keeps both true, so no new notice is demanded there.
      if (row.playable != playable || row.selected != selected) QVERIFY2(told > before, row.change);
      QVERIFY2(w.score_play().stop_action()->isEnabled(), row.change);
      for (QWidget* b : always) QVERIFY2(b->isEnabled(), row.change);
      // Analysis follows whether audio support is present, not the play state.
      QVERIFY2(w.audio_line().analyze_action()->isEnabled() == audio::is_available(), row.change);
      playable = row.playable;
      selected = row.selected;
    }
  }

  void play_polls_to_the_end_with_a_playhead() {
    MainWindow w;
    const MainWindowProbe p(w);
    set_body(w, "1 2 3 4 | 5 6 7 1'");
    ScorePlayBar* bar = w.score_play().bar();
    QCOMPARE(bar->hint->text(), QString("BPM 240"));
    QVERIFY(bar->play->isEnabled());
    // Eight beats at 240 BPM last 2 s, so the slider counts hundredths of a second: 200. The time
    // label rounds that to 0:02.
    QCOMPARE(bar->slider->maximum(), 200);  // 8 beats at 240 BPM
    QCOMPARE(bar->time->text(), QString("0:00 / 0:02"));
    w.score_play().press_play();
    QVERIFY(w.score_play().playing());
    QVERIFY(w.score_play().polling());
    QCOMPARE(w.score_play().play_action()->text(), QString("暂停演奏"));
    // The playhead appears only once polling has seen the player reach a note, hence the wait.
    QTRY_VERIFY_WITH_TIMEOUT(p.preview()->playhead_key().has_value(), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(status(w), QString("谱面演奏结束"), WAIT_MS);
    // After the end, polling stops and the playhead is cleared with it.
    QVERIFY(!w.score_play().polling());
    QVERIFY(!w.score_play().playing());
    QVERIFY(!p.preview()->playhead_key());
    QCOMPARE(state(w), app::PlayState::Eof);
    QVERIFY(!bar->stop->isEnabled());
    QCOMPARE(w.score_play().play_action()->text(), QString("演奏谱面"));
    // The next play starts at the beginning: the knob is back there with the time.
    QCOMPARE(bar->slider->value(), 0);
    QCOMPARE(bar->time->text(), QString("0:00 / 0:02"));
    // The service keeps its ended plan: the menu's stop still clears it.
    w.score_play().press_stop();
    QCOMPARE(status(w), QString("已停止演奏"));
    QCOMPARE(state(w), app::PlayState::Idle);
  }

  void stop_clears_everything() {
    MainWindow w;
    const MainWindowProbe p(w);
    // Sixteen beats at 60 BPM last 16 s, so playback is surely still running when stop is clicked.
    set_body(w, "1 2 3 4 | 5 6 7 1' | 1 2 3 4 | 5 6 7 1'", "60");
    w.score_play().press_play();
    QTRY_COMPARE_WITH_TIMEOUT(state(w), app::PlayState::Playing, WAIT_MS);
    // Waits until the slider has moved, so the later check that it is back at 0 proves the reset.
    QTRY_VERIFY_WITH_TIMEOUT(w.score_play().bar()->slider->value() > 0, WAIT_MS);
    QVERIFY(w.score_play().bar()->stop->isEnabled());
    // The span menu is off while the score plays.
    QVERIFY(!w.score_play().bar()->span->isEnabled());
    QCOMPARE(w.score_play().bar()->hint->text(), QString("▶ BPM 60"));
    w.score_play().bar()->stop->click();
    QCOMPARE(status(w), QString("已停止演奏"));
    QCOMPARE(state(w), app::PlayState::Idle);
    QCOMPARE(w.score_play().bar()->slider->value(), 0);
    QVERIFY(!p.preview()->playhead_key());
    QVERIFY(!w.score_play().polling());
  }

  void span_play_and_its_refusals() {
    MainWindow w;
    const MainWindowProbe p(w);
    set_body(w, "1 2 3 4 | 0 0 0 0 | 5 6 7 1'");
    // Without a selection, span play is refused with an error rather than starting from measure 1.
    w.score_play().play_span(2);
    QCOMPARE(status(w), QString("先在谱面上点选一个音，再从小节菜单选段演奏"));
    QVERIFY(p.status_is_error());
    select(w, 1, 4);  // first rest of measure 2
    // Measure 2 is all rests, so a one-measure span from it has no sounding note and is refused.
    w.score_play().play_span(1);
    QCOMPARE(status(w), QString("选中的小节区间里没有能发声的音"));
    w.score_play().play_span(5);  // runs past the end: plays what exists
    QCOMPARE(status(w), QString("从第 2 小节起演奏 5 个小节"));
    // Span play sounds its own plan, separate from the whole score's plan.
    QVERIFY(w.score_play().sounding_plan() != w.score_play().plan());
    QTRY_COMPARE_WITH_TIMEOUT(status(w), QString("小节选段演奏结束"), WAIT_MS);
  }

  void space_with_and_without_a_selection() {
    MainWindow w;
    const MainWindowProbe p(w);
    // At 60 BPM one measure of four beats lasts 4 s, long enough for the pause and resume
    // keystrokes below.
    set_body(w, "1 2 3 4 | 5 6 7 1'", "60");
    QTest::keyClick(p.preview(), Qt::Key_Space);
    QCOMPARE(status(w), QString("先点选一个音，再按空格试听该小节"));
    select(w, 1, 0);
    QTest::keyClick(p.preview(), Qt::Key_Space);
    QCOMPARE(status(w), QString("从第 1 小节起演奏 1 个小节"));
    QTRY_COMPARE_WITH_TIMEOUT(state(w), app::PlayState::Playing, WAIT_MS);
    QTest::keyClick(p.preview(), Qt::Key_Space);
    QCOMPARE(status(w), QString("已暂停演奏（空格继续 / Ctrl+P 亦可）"));
    QCOMPARE(state(w), app::PlayState::Paused);
    QVERIFY(w.score_play().polling());  // polling goes on while paused
    QTest::keyClick(p.preview(), Qt::Key_Space);
    QCOMPARE(status(w), QString("继续演奏"));
    w.score_play().stop();
  }

  void space_with_the_preview_first_steps_and_appends() {
    MainWindow w;
    const MainWindowProbe p(w);
    // With the preview first, Space steps and appends notes instead of playing.
    w.workspace().swap_panes();
    set_body(w, "1 2 | 3");
    select(w, 1, 1);
    // From ordinal 1 the step crosses the bar line to "3" at ordinal 2.
    QTest::keyClick(p.preview(), Qt::Key_Space);
    QCOMPARE(status(w), QString("已到下一音（空格）"));
    QCOMPARE(p.preview()->selection_key(), std::optional<app::SelectionKey>({1, 2}));
    QTest::keyClick(p.preview(), Qt::Key_Space);  // on the last note
    // Space on the last note appends a rest "0" and selects it as ordinal 3.
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 | 3 0"));
    QCOMPARE(status(w), QString("已插入新音 0（空格）"));
    QCOMPARE(p.preview()->selection_key(), std::optional<app::SelectionKey>({1, 3}));
    p.preview()->clear_selection(false);
    QTextCursor end = p.editor()->textCursor();
    end.movePosition(QTextCursor::End);
    p.editor()->setTextCursor(end);
    QTest::keyClick(p.preview(), Qt::Key_Space);  // nothing selected: two spaces at the cursor
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 | 3 0  "));
  }

  void audition_of_a_note_and_a_rest() {
    MainWindow w;
    // Ordinal 0 is a rest and ordinal 1 is #5, so both audition refusals and a success can be
    // reached.
    set_body(w, "0 #5 1");
    w.score_play().audition_note();
    QCOMPARE(status(w), QString("先点选一个音再试听"));
    select(w, 1, 0);
    w.score_play().audition_note();
    QCOMPARE(status(w), QString("休止符没有音高，听不了"));
    select(w, 1, 1);
    w.score_play().audition_note();
    QCOMPARE(status(w), QString("试听：#5"));
    const auto plan = w.score_play().sounding_plan();
    // The audition sounds a one-event plan of its own, apart from the score's plan.
    QVERIFY(plan && plan != w.score_play().plan());
    QCOMPARE(plan->events.size(), std::size_t(1));
    QCOMPARE(plan->events[0].duration, NOTE_AUDITION_SECONDS);
    QCOMPARE(plan->events[0].midi, 80);  // #5 under C, copied from the plan's event
    // An audition ends with the same message as span play.
    QTRY_COMPARE_WITH_TIMEOUT(status(w), QString("小节选段演奏结束"), WAIT_MS);
  }

  void paused_playback_resumes_at_its_measure_after_an_edit() {
    MainWindow w;
    const MainWindowProbe p(w);
    // Three measures of four beats at 60 BPM last 12 s. The "5" appended below adds one beat,
    // hence 0:13.
    set_body(w, "1 2 3 4 | 5 6 7 1' | 1 2 3 4", "60");
    // Ordinal 4 is measure 2's first note, so the span starts at 4.0 s.
    select(w, 1, 4);
    w.score_play().play_span(2);
    QTRY_VERIFY_WITH_TIMEOUT(p.preview()->playhead_key().has_value(), WAIT_MS);
    w.score_play().toggle_via_space();
    QCOMPARE(state(w), app::PlayState::Paused);
    // An edit while paused drops the player to Idle but keeps a resume point. It is measure index
    // 1, shown to the user as measure 2, at 4.0 s, so the slider reads 400.
    p.editor()->appendPlainText("5");
    p.refresh_now();
    QCOMPARE(state(w), app::PlayState::Idle);
    QCOMPARE(w.score_play().resume_measure(), std::optional<int>(1));
    QCOMPARE(w.score_play().resume_position(), std::optional<double>(4.0));
    QCOMPARE(w.score_play().bar()->slider->value(), 400);
    QCOMPARE(w.score_play().bar()->time->text(), QString("0:04 / 0:13"));
    w.score_play().press_play();
    QCOMPARE(status(w), QString("从第 2 小节继续演奏"));
    // Pressing play uses up the saved resume position.
    QVERIFY(!w.score_play().resume_position());
    w.score_play().stop();
  }

  void volume_and_timbre_menus() {
    MainWindow w;
    w.score_play().bar()->volume_menu->actions().at(0)->trigger();  // 静音
    QCOMPARE(status(w), QString("演奏音量 0%"));
    QCOMPARE(w.score_play().volume(), 0.0);
    // The harmonica pad in the dock takes the same volume as the score.
    QCOMPARE(w.score_play().pad_dock().pad()->volume(), 0.0);
    QCOMPARE(w.score_play().bar()->volume->toolTip(), QString("演奏音量：0%"));
    w.score_play().bar()->timbre_menu->actions().at(2)->trigger();
    QCOMPARE(status(w), QString("演奏音色：口琴采样"));
    // Both choices are saved to the test's own settings file. The third timbre is stored as
    // "sample".
    const json::Json saved = json::Json::parse(slurp(dir_->path() / "settings.json"));
    QCOMPARE(saved.at("play_volume").get<double>(), 0.0);
    QCOMPARE(saved.at("play_timbre").get<std::string>(), std::string("sample"));
  }

  void missing_components_disable_play_and_name_the_reason() {
    MainWindow w;
    const MainWindowProbe p(w);
    const std::string reason = "没有安装音频依赖（SDL2），谱面演奏暂不可用";
    w.score_play().set_unavailable_reason([reason] { return reason; });
    set_body(w, "1 2 3");
    // Play and span are off, but the volume stays usable. An audition names the same reason as an
    // error.
    QVERIFY(!w.score_play().bar()->play->isEnabled());
    QVERIFY(!w.score_play().bar()->span->isEnabled());
    QVERIFY(!w.score_play().play_action()->isEnabled());
    QVERIFY(w.score_play().bar()->volume->isEnabled());
    QCOMPARE(w.score_play().bar()->hint->text(), QString::fromStdString(reason));
    select(w, 1, 0);
    w.score_play().audition_note();
    QCOMPARE(status(w), QString::fromStdString(reason));
    QVERIFY(p.status_is_error());
  }

  // ---- segment bar

  void segment_bar_follows_the_drafted_tab() {
    MainWindow w;
    const MainWindowProbe p(w);
    // The segment bar shows only while a drafted tab is active.
    QVERIFY(w.segment_bar().isHidden());
    add_drafted_tab(w);
    QVERIFY(!w.segment_bar().isHidden());
    QVERIFY(w.segment_bar().toggle_button()->isEnabled());
    QCOMPARE(w.segment_bar().info_label()->text(), QString("源 0:00–0:02 · 已转谱 2 秒"));
    // A 2 s segment gives 200 hundredths, the same scale as the score bar.
    QCOMPARE(w.segment_bar().slider()->maximum(), 200);
    p.on_tab_changed(0);
    QVERIFY(w.segment_bar().isHidden());
    p.on_tab_changed(1);
    QVERIFY(!w.segment_bar().isHidden());

    // A context without an end reads "结尾"; one with an empty index has no bar.
    p.active_doc()->play_ctx->end_seconds.reset();
    // The context is changed in place, so update_bar has to be called for the bar to read it
    // again.
    w.segment_bar().update_bar();
    QVERIFY(w.segment_bar().info_label()->text().contains("–结尾 · "));
    // An empty index leaves nothing to seek in, so the bar hides.
    p.active_doc()->play_ctx->index = audio::PlayIndex();
    w.segment_bar().update_bar();
    QVERIFY(w.segment_bar().isHidden());
  }

  void segment_plays_with_the_playhead_and_ends() {
    MainWindow w;
    const MainWindowProbe p(w);
    // An end of 1.5 s makes a 1 s segment, so it finishes within the wait.
    add_drafted_tab(w, 1.5);
    w.segment_bar().toggle_button()->click();
    QVERIFY(w.segment_bar().sounding());
    QVERIFY(w.segment_bar().polling());
    QTRY_VERIFY_WITH_TIMEOUT(p.preview()->playhead_key().has_value(), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(status(w), QString("播放结束"), WAIT_MS);
    QVERIFY(!w.segment_bar().sounding());
    QVERIFY(!p.preview()->playhead_key());
    QVERIFY(!w.segment_bar().polling());
  }

  // Stopped, or played to its end, the segment starts again from its start: the slider
  // goes back there with the time, not left where the player was.
  void segment_stop_and_end_put_the_slider_back_at_the_start() {
    // Both endings run, stop first and then a natural end, each with a fresh window.
    for (const bool stop : {true, false}) {
      MainWindow w;
      add_drafted_tab(w, 1.5);
      SegmentPlayBar& bar = w.segment_bar();
      bar.toggle_button()->click();
      QTRY_VERIFY_WITH_TIMEOUT(bar.slider()->value() > 0, WAIT_MS);
      if (stop) {
        bar.stop_button()->click();
        QCOMPARE(status(w), QString("已停止播放"));
      } else {
        QTRY_COMPARE_WITH_TIMEOUT(status(w), QString("播放结束"), WAIT_MS);
      }
      QVERIFY(!bar.sounding());
      QCOMPARE(bar.slider()->value(), 0);
      QCOMPARE(bar.time_label()->text(), QString("0:00 / 0:01"));
    }
  }

  void segment_invalidation_after_an_edit_and_its_recovery() {
    MainWindow w;
    const MainWindowProbe p(w);
    add_drafted_tab(w);
    w.segment_bar().toggle_button()->click();
    QVERIFY(w.segment_bar().sounding());
    p.editor()->appendPlainText("# 注释");  // comments do not count
    // poll compares the body's signature. An added comment line leaves it unchanged, so the
    // segment keeps sounding.
    w.segment_bar().poll();
    QVERIFY(w.segment_bar().sounding());
    // Changing the last note from 4 to 5 changes the signature. A later poll finds it, hence the
    // QTRY wait.
    p.editor()->setPlainText("1 2 3 5 |");
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(w.segment_bar().invalid_reason()),
                              QString("谱面已修改，选段播放已停用（重新生成可恢复）"), WAIT_MS);
    QVERIFY(!w.segment_bar().sounding());
    QVERIFY(!w.segment_bar().toggle_button()->isEnabled());
    QVERIFY(!w.segment_bar().slider()->isEnabled());
    QCOMPARE(w.segment_bar().info_label()->text(), QString::fromStdString(w.segment_bar().invalid_reason()));
    // The extra space keeps the tokens of the original body, so the signature matches again and
    // refresh_now brings the bar back.
    p.editor()->setPlainText("1  2 3 4 |");
    p.refresh_now();
    QCOMPARE(status(w), QString("选段播放已恢复"));
    QVERIFY(w.segment_bar().toggle_button()->isEnabled());
    QVERIFY(w.segment_bar().invalid_reason().empty());
  }

  void missing_recording_disables_the_bar() {
    MainWindow w;
    add_drafted_tab(w);
    // The recording is removed after the tab opens, so the failure shows only on the click. The
    // toggle is then turned off, and the info label repeats the status.
    std::filesystem::remove(wav_);
    w.segment_bar().toggle_button()->click();
    QCOMPARE(status(w), QString::fromStdString("找不到源音频：" + wav_));
    QVERIFY(!w.segment_bar().toggle_button()->isEnabled());
    QCOMPARE(w.segment_bar().info_label()->text(), status(w));
  }

  void the_two_bars_never_sound_together() {
    MainWindow w;
    add_drafted_tab(w);
    w.segment_bar().toggle_button()->click();
    QVERIFY(w.segment_bar().sounding());
    // Starting the score stops the segment at once, before the player reaches Playing.
    w.score_play().press_play();
    QVERIFY(!w.segment_bar().sounding());
    QVERIFY(w.score_play().playing());
    QTRY_COMPARE_WITH_TIMEOUT(state(w), app::PlayState::Playing, WAIT_MS);
    w.segment_bar().toggle_button()->click();
    QCOMPARE(state(w), app::PlayState::Idle);
    QVERIFY(!w.score_play().playing());
    QVERIFY(w.segment_bar().sounding());
    // The slider's release while the score plays stops the score first, then seeks.
    w.score_play().press_play();
    QVERIFY(!w.segment_bar().sounding());
    // Setting a value and then pressing and releasing the slider stands in for a drag. The release
    // stops the score and seeks the segment, which then sounds.
    w.segment_bar().slider()->setValue(100);
    w.segment_bar().slider()->setSliderDown(true);  // pressed and released
    w.segment_bar().slider()->setSliderDown(false);
    QCOMPARE(state(w), app::PlayState::Idle);
    QVERIFY(w.segment_bar().sounding());
  }

  void switching_tabs_stops_both() {
    MainWindow w;
    const MainWindowProbe p(w);
    add_drafted_tab(w);
    w.segment_bar().toggle_button()->click();
    QVERIFY(w.segment_bar().polling());
    // Leaving the drafted tab stops the segment and its polling. Leaving while the score plays
    // stops the score as well.
    p.on_tab_changed(0);
    QVERIFY(!w.segment_bar().sounding());
    QVERIFY(!w.segment_bar().polling());
    p.on_tab_changed(1);
    w.score_play().press_play();
    QVERIFY(w.score_play().polling());
    p.on_tab_changed(0);
    QCOMPARE(state(w), app::PlayState::Idle);
    QVERIFY(!w.score_play().playing());
    QVERIFY(!w.score_play().polling());
  }
};

// QTEST_MAIN builds the application object and runs the slots. The moc include is needed because
// the Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(PlayControlsTest)
#include "play_controls_test.moc"
