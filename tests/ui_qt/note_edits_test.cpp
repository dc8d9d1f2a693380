// Structured note edits from the preview and the insert bar: each edit checked against the
// editor text, the selection and the status line, and undone by one Ctrl+Z.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QTabBar>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <chrono>
#include <functional>
#include <memory>

#include "numbra/shell/edit_trail.h"
#include "numbra/shell/press_page.h"
#include "numbra/shell/texts.h"
#include "numbra/ui_qt/insert_bar.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/main_window_probe.h"
#include "numbra/ui_qt/note_edits.h"
#include "numbra/ui_qt/workspace_layout.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/text_columns.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::ui_qt;

using Key = app::SelectionKey;
using Action = std::function<void(MainWindow&)>;
// Registering the std::function alias as a metatype lets data rows carry a callable in a QTest
// column and lets QFETCH read it back as an Action.
Q_DECLARE_METATYPE(Action)

namespace {

// Resets the window to a fresh body and waits for nothing: the preview is refreshed at once, so
// notes and selection keys match the body before any select() or key press.
void load(MainWindow& w, const QString& body, const QString& time_signature = "4/4") {
  const MainWindowProbe p(w);
  // findText returns -1 for a signature the box lacks, and std::max clamps that to the first entry
  // rather than leaving the box with no current index.
  p.time_box()->setCurrentIndex(std::max(0, p.time_box()->findText(time_signature)));
  p.editor()->setPlainText(body);  // also starts a fresh undo history
  // Without this synchronous refresh the preview would still show the previous row's page, and
  // keys would name notes of the old text.
  p.refresh_now();
  p.page_seen();
}

// Keys pair a 1-based line with a 0-based note ordinal on it, as the rows show: {1, 1} on "1 2 3"
// names the 2.
void select(MainWindow& w, Key key) {
  const MainWindowProbe p(w);
  p.preview()->set_selection_key(key, true);
  // A QVERIFY2 failure returns only from this helper; the test is already marked failed, but the
  // caller's next lines still run.
  QVERIFY2(p.preview()->selection_key() == key, "the key names no note of the preview");
}

// Builds a deferred key press aimed at the preview widget rather than the editor, so data rows can
// hold it and the test body can fire it after selecting.
Action press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  return [key, mods](MainWindow& w) {
    QTest::keyClick(MainWindowProbe(w).preview(), static_cast<Qt::Key>(key), mods);
  };
}

// The char overload of keyClick types the character itself, which covers '#' without naming a
// shifted key.
Action press_text(char c) {
  return [c](MainWindow& w) { QTest::keyClick(MainWindowProbe(w).preview(), c); };
}

// The insert bar's button with this label.
QToolButton* bar_button(MainWindow& w, const QString& label) {
  // Searches every descendant tool button and returns the first whose text matches exactly;
  // nullptr when none does, which some callers dereference without checking.
  for (QToolButton* b : w.note_edits().insert_bar()->findChildren<QToolButton*>())
    if (b->text() == label) return b;
  return nullptr;
}

// Unlike a direct bar_button() call, a missing label here fails the test with the label named in
// the message.
Action click(const QString& label) {
  return [label](MainWindow& w) {
    QToolButton* b = bar_button(w, label);
    QVERIFY2(b, qPrintable("no insert button " + label));
    b->click();
  };
}

// The status line's current text; tests compare it whole, so any extra wording in a message breaks
// the comparison.
QString status(MainWindow& w) { return MainWindowProbe(w).status_label()->text(); }
bool status_is_error(MainWindow& w) { return MainWindowProbe(w).status_is_error(); }

}  // namespace

// Each slot gets its own window, user directory and press clock from init(), so no state crosses
// from one test or data row to the next.
class NoteEditsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test_support::TempDir> dir_;
  // Points NUMBRA_USER_DIR at the temporary directory for as long as the window lives, so the
  // window's user files land in a fresh place for each test.
  std::unique_ptr<test_support::ScopedEnv> env_;
  std::unique_ptr<MainWindow> w_;

 private Q_SLOTS:
  // Qt calls this before every test function and before every data row, so each row starts from a
  // new window.
  void init() {
    dir_ = std::make_unique<test_support::TempDir>();
    env_ = std::make_unique<test_support::ScopedEnv>("NUMBRA_USER_DIR", dir_->path().string());
    w_ = std::make_unique<MainWindow>("studio");
    // Advance is off by default, so an edit keeps the selection on the edited note unless a test
    // ticks the box itself.
    MainWindowProbe(*w_).advance_check()->setChecked(false);
    // A user who looks at each page a while before pressing on it.
    auto now = std::make_shared<shell::PressPage::Clock::time_point>();
    // Each read of this clock moves the shared time point on by one second, so every press looks
    // at least a second later than the page it was aimed at.
    MainWindowProbe(*w_).set_press_clock([now] { return *now += std::chrono::seconds(1); });
  }
  // Tears down in reverse order: the window goes first, while the environment variable and
  // directory it used still exist.
  void cleanup() {
    w_.reset();
    env_.reset();
    dir_.reset();
  }

  // Each row gives a body, the note to select, one act, the expected text and status, and the key
  // the selection should end on.
  void edits_rewrite_the_note_and_undo_in_one_step_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<Key>("key");
    QTest::addColumn<Action>("act");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Key>("selected");

    // The 5 key replaces only the degree: "2" at {1, 1} becomes "5", the bar lines and other notes
    // stay.
    QTest::newRow("degree key") << "1 2 3 | 4 5 6 7 |" << Key{1, 1} << press(Qt::Key_5) << "1 5 3 | 4 5 6 7 |"
                                << "改音级为 5：2 → 5" << Key{1, 1};
    // With Ctrl the selection moves from {1, 0} to {1, 1} even though init() leaves advance
    // unticked.
    QTest::newRow("ctrl+degree advances once") << "1 2 3" << Key{1, 0} << press(Qt::Key_4, Qt::ControlModifier)
                                               << "4 2 3" << "改音级为 4：1 → 4" << Key{1, 1};
    // Degree 0 drops the accidental and the octave mark too: "#5'" becomes a bare "0".
    QTest::newRow("degree 0 makes a rest") << "#5' 2" << Key{1, 0} << press(Qt::Key_0) << "0 2"
                                           << "改为休止：#5' → 0" << Key{1, 0};
    // Up from 7' wraps to 1' and keeps the octave mark as written instead of moving to the next
    // octave.
    QTest::newRow("up wraps 7 to 1, marks kept") << "1 7' 3" << Key{1, 1} << press(Qt::Key_Up) << "1 1' 3"
                                                 << "升音：7' → 1'" << Key{1, 1};
    // Down from the double-high 1 wraps to 7 and drops one level of mark: "1''" becomes "7'".
    QTest::newRow("down on double-high 1") << "1'' 2" << Key{1, 0} << press(Qt::Key_Down) << "7' 2"
                                           << "降音：1'' → 7'" << Key{1, 0};
    // A degree key on "1''" also comes out one mark lower, "3'".
    QTest::newRow("degree 3 on double-high 1") << "1'' 2" << Key{1, 0} << press(Qt::Key_3) << "3' 2"
                                               << "改音级为 3：1'' → 3'" << Key{1, 0};
    // Inside a parenthesised group the octave step goes straight from "1" to "1'", as the expected
    // text and status show.
    QTest::newRow("octave up in a low group skips the natural level")
        << "(1 2 3) 4" << Key{1, 0} << press(Qt::Key_Up, Qt::ShiftModifier) << "(1' 2 3) 4" << "升八度：1 → 1'"
        << Key{1, 0};
    QTest::newRow("octave down") << "1 5 3" << Key{1, 1} << press(Qt::Key_Down, Qt::ShiftModifier) << "1 5, 3"
                                 << "降八度：5 → 5," << Key{1, 1};
    // The '#' is placed before the degree, "4" → "#4".
    QTest::newRow("sharp") << "1 4 3" << Key{1, 1} << press_text('#') << "1 #4 3" << "升降号：4 → #4" << Key{1, 1};
    // The duration ladder runs plain → dotted → dotted with dash; ']' and '=' both step up, as the
    // next row shows.
    QTest::newRow("longer adds the dot") << "3 1" << Key{1, 0} << press(Qt::Key_BracketRight) << "3. 1"
                                         << "加长时值：3 → 3." << Key{1, 0};
    QTest::newRow("longer after the dot adds a dash") << "3. 1" << Key{1, 0} << press(Qt::Key_Equal) << "3.- 1"
                                                      << "加长时值：3. → 3.-" << Key{1, 0};
    // Lengthening first removes an underline and keeps the dot: "3_." → "3.".
    QTest::newRow("longer drops an underline, keeps the dot")
        << "3_. 1" << Key{1, 0} << press(Qt::Key_BracketRight) << "3. 1" << "加长时值：3_. → 3." << Key{1, 0};
    // Shortening adds an underline to a plain note and, on the next row, first removes a dash.
    QTest::newRow("shorter adds an underline") << "3 1" << Key{1, 0} << press(Qt::Key_Minus) << "3_ 1"
                                               << "缩短时值：3 → 3_" << Key{1, 0};
    QTest::newRow("shorter drops a dash") << "3- 1" << Key{1, 0} << press(Qt::Key_BracketLeft) << "3 1"
                                          << "缩短时值：3- → 3" << Key{1, 0};
    QTest::newRow("tie from the bar") << "3 3" << Key{1, 0} << click("~") << "3~ 3" << "加连音：3 → 3~" << Key{1, 0};
    // The tie toggle removes only the trailing "~"; the underline and dot before it stay.
    QTest::newRow("tie off keeps the marks") << "3_.~ 3" << Key{1, 0} << click("~") << "3_. 3"
                                             << "去连音：3_.~ → 3_." << Key{1, 0};
    // Making a grace note drops both the dot and the tie, "5.~" → "^5", since later rows refuse
    // duration and tie marks on grace notes.
    QTest::newRow("grace on a tied dotted note") << "5.~ 3" << Key{1, 0} << click("^") << "^5 3"
                                                 << "加倚音：5.~ → ^5" << Key{1, 0};
    QTest::newRow("grace off") << "^5 3" << Key{1, 0} << click("^") << "5 3" << "去倚音：^5 → 5" << Key{1, 0};
    // The triplet braces wrap the selected note and the next two; the status names no notes.
    QTest::newRow("triplet on") << "1 2 3 4 |" << Key{1, 0} << click("{") << "{1 2 3} 4 |" << "加上三连音" << Key{1, 0};
    QTest::newRow("triplet off") << "{1 2 3} 4 |" << Key{1, 1} << click("{") << "1 2 3 4 |" << "去掉三连音"
                                 << Key{1, 1};
    // After deleting the "2" the selection stays at {1, 1}, which now names the "3" that moved
    // into its place.
    QTest::newRow("delete selects the note that moved up") << "1 2 3" << Key{1, 1} << press(Qt::Key_Delete)
                                                           << "1 3" << "已删除音符：2" << Key{1, 1};
    // Deleting the last note of a line moves the selection back one ordinal, {1, 2} → {1, 1}.
    QTest::newRow("delete the last note selects the one before")
        << "1 2 3_." << Key{1, 2} << press(Qt::Key_Backspace) << "1 2" << "已删除音符：3_." << Key{1, 1};
  }

  // Runs one edit row: a clean document, one act, then checks the text, status, selection, unsaved
  // mark and a single-step undo.
  void edits_rewrite_the_note_and_undo_in_one_step() {
    QFETCH(QString, body);
    QFETCH(Key, key);
    QFETCH(Action, act);
    QFETCH(QString, after);
    QFETCH(QString, message);
    QFETCH(Key, selected);
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    load(w, body);
    // Marking clean and refreshing the title first makes the later dirty-mark checks prove that
    // this edit set the mark.
    p.mark_clean();
    p.update_window_title();
    QVERIFY(!w.windowTitle().contains(QString::fromUtf8(shell::DIRTY_MARK.data())));
    select(w, key);
    // Each Action runs against the whole window, so a key press and a bar click share this one
    // call.
    act(w);
    QCOMPARE(p.editor()->toPlainText(), after);
    QCOMPARE(status(w), message);
    QVERIFY(!status_is_error(w));
    QVERIFY(p.preview()->selection_key() == selected);
    // The edit is the document's own change: marked unsaved, no debounce left pending.
    const QString mark = QString::fromUtf8(shell::DIRTY_MARK.data());
    QVERIFY(w.windowTitle().contains(mark));
    QVERIFY(p.tab_bar()->tabText(0).endsWith(mark));
    QVERIFY(!p.preview_timer()->isActive());
    // The editor shows the (re)selected note's head.
    QVERIFY(p.editor()->textCursor().hasSelection());
    // One Ctrl+Z must give back the exact body, so the edit has to reach the editor as a single
    // undo step.
    QTest::keyClick(p.editor(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(p.editor()->toPlainText(), body);
  }

  // Rows of acts that must be refused: the text stays, and the status carries the given message
  // with the given error flag.
  void refusals_leave_the_text_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<Key>("key");
    QTest::addColumn<Action>("act");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("error");

    QTest::newRow("pitch of a rest") << "0 1" << Key{1, 0} << press(Qt::Key_Up) << "休止符 0 没有音高，改不了音高"
                                     << true;
    // Key and bar button reach the same shortest-duration limit, "3___", but each has its own
    // message, as the two rows show.
    QTest::newRow("shortest: ladder") << "3___ 1" << Key{1, 0} << press(Qt::Key_Minus)
                                      << "已经是最短时值（三十二分），无法再缩短" << true;
    QTest::newRow("shortest: bar underline") << "3___ 1" << Key{1, 0} << click("_")
                                             << "已经是最短时值（三十二分），无法再减时" << true;
    QTest::newRow("grace: no duration") << "^3 1" << Key{1, 0} << press(Qt::Key_BracketRight)
                                        << "倚音不写时值标记，改不了" << true;
    QTest::newRow("grace: bar dash") << "^3 1" << Key{1, 0} << click("-") << "倚音不写时值标记，改不了" << true;
    QTest::newRow("grace: no tie") << "^3 1" << Key{1, 0} << click("~") << "倚音不写连音，改不了" << true;
    QTest::newRow("grace: no rest") << "^3 1" << Key{1, 0} << press(Qt::Key_0) << "倚音没有休止符，不能写 ^0"
                                    << true;
    // Making a rest into a grace note gives the same message as typing 0 on a grace note.
    QTest::newRow("grace of a rest") << "0 1" << Key{1, 0} << click("^") << "倚音没有休止符，不能写 ^0" << true;
    QTest::newRow("grace of a triplet member") << "{1 2 3} 4" << Key{1, 1} << click("^")
                                               << "先去掉三连音，再改倚音" << true;
    // From the "3" at {1, 2} only "3 4" remain before the bar line, fewer than the three notes a
    // triplet takes.
    QTest::newRow("triplet: too few notes") << "1 2 3 4 |" << Key{1, 2} << click("{")
                                            << "三连音需要从选中音起同小节还有连续 3 个非倚音" << true;
  }

  void refusals_leave_the_text() {
    QFETCH(QString, body);
    QFETCH(Key, key);
    QFETCH(Action, act);
    QFETCH(QString, message);
    QFETCH(bool, error);
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    load(w, body);
    select(w, key);
    act(w);
    // The body must come back unchanged, so a refusal may not leave even a partial rewrite behind.
    QCOMPARE(p.editor()->toPlainText(), body);
    QCOMPARE(status(w), message);
    QCOMPARE(status_is_error(w), error);
  }

  // With advance ticked, acts that would rewrite a note to the text it already has must leave the
  // text, the status and the selection alone.
  void an_edit_that_changes_nothing_writes_no_status() {
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    p.advance_check()->setChecked(true);
    load(w, "1 2' 3");
    // The 2 key on "2'" and Shift+Up on "2'" both come out as the same text, as the checks below
    // require.
    for (Action act : {press(Qt::Key_2), press(Qt::Key_Up, Qt::ShiftModifier)}) {
      select(w, Key{1, 1});
      // A known status text set before each act shows afterwards that the act wrote no message
      // over it.
      p.set_status("基线");
      act(w);
      QCOMPARE(p.editor()->toPlainText(), QString("1 2' 3"));
      QCOMPARE(status(w), QString("基线"));
      QVERIFY(p.preview()->selection_key() == (Key{1, 1}));  // no advance either
    }
  }

  // With no note selected, a preview key press changes nothing and puts a prompt in the status
  // line that is not flagged as an error.
  void without_a_selection_the_preview_asks_for_a_note() {
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    load(w, "1 2 3");
    p.preview()->clear_selection();
    QTest::keyClick(p.preview(), Qt::Key_Up);
    QCOMPARE(status(w), QString("先在谱面上点选一个音符"));
    QVERIFY(!status_is_error(w));
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 3"));
  }

  // Advance is ticked only after load(), so the first Up moves the selection on from {1, 0} to {1,
  // 1}.
  void ticked_advance_moves_on_after_a_pitch_change() {
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    load(w, "1 2 3");
    p.advance_check()->setChecked(true);
    select(w, Key{1, 0});
    QTest::keyClick(p.preview(), Qt::Key_Up);
    QCOMPARE(p.editor()->toPlainText(), QString("2 2 3"));
    QVERIFY(p.preview()->selection_key() == (Key{1, 1}));
    // An octave change never advances.
    QTest::keyClick(p.preview(), Qt::Key_Up, Qt::ShiftModifier);
    QCOMPARE(p.editor()->toPlainText(), QString("2 2' 3"));
    QVERIFY(p.preview()->selection_key() == (Key{1, 1}));
  }

  // Typed text leaves the page shown behind the editor until its refresh lands; a note
  // picked on that page is the note the edit changes, wherever the typing moved it.
  void an_edit_before_the_page_catches_up_changes_the_note_picked() {
    // Typing here does not refresh the preview, so the select below names a note by the page drawn
    // before the typing.
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    load(w, "1 2 3");
    QTextCursor c(p.editor()->document());
    c.setPosition(0);
    p.editor()->setTextCursor(c);
    // The debounce timer is started but has not fired, so the page and the editor text now differ
    // by the "5 " in front.
    QTest::keyClicks(p.editor(), "5 ");  // "5 1 2 3"; the preview still shows "1 2 3"
    QVERIFY(p.preview_timer()->isActive());
    select(w, Key{1, 1});  // the "2" drawn
    QCOMPARE(p.editor()->textCursor().selectedText(), QString("2"));  // its head, where it stands now
    QTest::keyClick(p.preview(), Qt::Key_Up);
    // "5 1 2 3" becomes "5 1 3 3": the drawn 2 is found at its new place and raised.
    QCOMPARE(p.editor()->toPlainText(), QString("5 1 3 3"));
    QCOMPARE(status(w), QString("升音：2 → 3"));
    // The edit refreshes the page, so the selection is reported at {1, 2}, the same note's ordinal
    // in the new text.
    QVERIFY(p.preview()->selection_key() == (Key{1, 2}));

    // A mark typed onto the picked note's head keeps it that note; an edit of its line.
    c.setPosition(0);
    p.editor()->setTextCursor(c);
    // The page drawn after the Up shows "5" first; typing "#" in front of it gives "#5 1 3 3"
    // before any refresh.
    QTest::keyClicks(p.editor(), "#");
    select(w, Key{1, 0});
    // Delete takes the whole "#5", including the mark typed after the page was drawn, as the
    // status shows.
    QTest::keyClick(p.preview(), Qt::Key_Delete);
    QCOMPARE(p.editor()->toPlainText(), QString("1 3 3"));
    QCOMPARE(status(w), QString("已删除音符：#5"));
  }

  // Typing "5 " at the start of a line, then at once a click, a key, a bar button or a
  // measure command: the outcome is the one of the same act after the refresh landed,
  // whether the debounce still runs or the worker holds the refresh.
  void a_quick_edit_after_typing_equals_the_one_after_waiting_data() {
    // For each state the rows expect the same text, so an act must give one outcome whether the
    // debounce runs, the worker holds the refresh, or the page has landed.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("act");
    QTest::addColumn<QString>("after");
    for (const char* state : {"debounce", "worker", "landed"}) {
      const QString s = state;
      // The cursor stands right after the typed "5 ", on the "1", so an act with no clicked note
      // edits that "1".
      QTest::newRow(qPrintable(s + ": bar # on the note at the cursor")) << s << "bar #" << "5 #1 2 3 4 | 5 6 7 1 |";
      QTest::newRow(qPrintable(s + ": Up on the note at the cursor")) << s << "up" << "5 2 2 3 4 | 5 6 7 1 |";
      QTest::newRow(qPrintable(s + ": click the last 1, Up")) << s << "click last, up" << "5 1 2 3 4 | 5 6 7 2 |";
      QTest::newRow(qPrintable(s + ": click the 2, bar #")) << s << "click 2, bar #" << "5 1 #2 3 4 | 5 6 7 1 |";
      QTest::newRow(qPrintable(s + ": click the 6, insert a measure"))
          << s << "click 6, measure" << "5 1 2 3 4 | 5 6 7 1 | 0 0 0 0 |";
    }
  }
  // The window is shown so that mouse clicks can be mapped onto the preview's viewport and focus
  // can move.
  void a_quick_edit_after_typing_equals_the_one_after_waiting() {
    QFETCH(QString, state);
    QFETCH(QString, act);
    QFETCH(QString, after);
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    load(w, "1 2 3 4 | 5 6 7 1 |");
    QTextCursor c(p.editor()->document());
    c.setPosition(0);
    p.editor()->setTextCursor(c);
    p.editor()->setFocus();
    QTest::keyClicks(p.editor(), "5 ");
    // In the "debounce" row neither branch runs and the timer is still pending when the act comes.
    if (state == "worker") {
      // The debounce fired and the worker has the refresh; nothing lands while no event runs.
      p.start_preview_refresh();
      QVERIFY(p.preview_refresh_pending());
    } else if (state == "landed") {
      // QTRY_VERIFY runs the event loop until the refresh has landed, so the act meets the new
      // page.
      QTRY_VERIFY(!p.preview_refresh_pending());
    }
    // A click where the note is drawn now.
    auto click_note = [&](const QString& num, bool last) {
      const NoteHit* hit = nullptr;
      for (const NoteHit& h : p.preview()->hits())
        if (QString::fromStdString(h.note->num) == num && (!hit || last)) hit = &h;
      QVERIFY(hit);
      // The hit's centre is in scene coordinates and is mapped into the viewport, which is the
      // widget that takes mouse events.
      QTest::mouseClick(p.preview()->viewport(), Qt::LeftButton, {},
                        p.preview()->mapFromScene(QPointF(hit->cx, hit->cy)));
    };
    if (act == "bar #") {
      click("#")(w);
    } else if (act == "up") {
      // No note is clicked in this row, so Up is taken as acting on the note at the editor cursor.
      p.preview()->setFocus();
      QTest::keyClick(p.preview(), Qt::Key_Up);
    } else if (act == "click last, up") {
      click_note("1", true);
      QTest::keyClick(p.preview(), Qt::Key_Up);
    } else if (act == "click 2, bar #") {
      click_note("2", false);
      click("#")(w);
    } else {
      click_note("6", false);
      // The new measure follows the clicked 6's measure, and its four rests match load()'s default
      // 4/4.
      click("插小节")(w);
    }
    QCOMPARE(p.editor()->toPlainText(), after);
  }

  // Typing "5 " at the start, then the refresh lands while the user clicks the "2" as drawn:
  // a press before the new page is painted, or up to 150 ms after, is aimed at the page
  // before and edits that "2"; a press later is aimed at the new page, where a "1" now
  // stands under the pointer.
  void a_press_just_after_a_page_swap_is_aimed_at_the_page_before_data() {
    // When true the refresh is drawn on the worker and lands by itself; when false refresh_now()
    // lands it at once.
    QTest::addColumn<bool>("worker");         // the refresh drawn on the worker, landing on its own
    QTest::addColumn<int>("after_paint_ms");  // -1: before the new page is painted
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("message");
    // The clicked 2 raised gives old_two; a "1" raised where the 2 was drawn gives new_one.
    const QString old_two = "5 1 3 3 4 | 5 6 7 1 |", new_one = "5 2 2 3 4 | 5 6 7 1 |";
    QTest::newRow("before the paint") << false << -1 << old_two << "升音：2 → 3";
    QTest::newRow("at the paint") << false << 0 << old_two << "升音：2 → 3";
    QTest::newRow("60 ms after") << false << 60 << old_two << "升音：2 → 3";
    // The 149 and 150 ms rows place the edge: presses less than 150 ms after the paint still go to
    // the old page.
    QTest::newRow("149 ms after") << false << 149 << old_two << "升音：2 → 3";
    QTest::newRow("150 ms after") << false << 150 << new_one << "升音：1 → 2";
    QTest::newRow("a second after") << false << 1000 << new_one << "升音：1 → 2";
    QTest::newRow("worker: 0 ms after") << true << 0 << old_two << "升音：2 → 3";
    QTest::newRow("worker: 149 ms after") << true << 149 << old_two << "升音：2 → 3";
    QTest::newRow("worker: 150 ms after") << true << 150 << new_one << "升音：1 → 2";
  }
  // Clicks where the "2" was drawn, lands a page shifted by typing, then presses Up after the
  // row's delay and checks which note was raised.
  void a_press_just_after_a_page_swap_is_aimed_at_the_page_before() {
    QFETCH(bool, worker);
    QFETCH(int, after_paint_ms);
    QFETCH(QString, after);
    QFETCH(QString, message);
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    // This clock only moves when the test moves it, so the row's delay is measured exactly rather
    // than by init()'s one second per read.
    auto now = std::make_shared<shell::PressPage::Clock::time_point>(std::chrono::hours(1));
    p.set_press_clock([now] { return *now; });
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    load(w, "1 2 3 4 | 5 6 7 1 |");
    // The wait lets the first page be painted before the clock moves a second past it.
    QTest::qWait(20);  // painted
    *now += std::chrono::seconds(1);
    QPoint two;
    // The 2's position is taken from the first page, before typing shifts the notes, and is reused
    // for the click after the swap.
    for (const NoteHit& h : p.preview()->hits())
      if (h.note->num == "2") two = p.preview()->mapFromScene(QPointF(h.cx, h.cy));
    QVERIFY(!two.isNull());
    QTextCursor c(p.editor()->document());
    c.setPosition(0);
    p.editor()->setTextCursor(c);
    QTest::keyClicks(p.editor(), "5 ");
    if (worker) {
      p.start_preview_refresh();
      QTRY_VERIFY(!p.preview_refresh_pending());  // landed
    } else {
      p.refresh_now();  // the new page lands
    }
    // A row of -1 skips both the paint wait and the clock step, so the click comes before the new
    // page is painted.
    if (after_paint_ms >= 0) {
      QTest::qWait(20);  // painted
      *now += std::chrono::milliseconds(after_paint_ms);
    }
    // The click lands on the same viewport point where the 2 stood on the first page.
    QTest::mouseClick(p.preview()->viewport(), Qt::LeftButton, {}, two);
    QTest::keyClick(p.preview(), Qt::Key_Up);
    QCOMPARE(p.editor()->toPlainText(), after);
    QCOMPARE(status(w), message);
  }

  // A note the typing removed, still drawn and clicked: the edit does nothing and says so.
  void a_note_the_typing_removed_is_not_edited() {
    // Both passes use the same window; load() resets its text and page at the start of each.
    for (const bool worker : {false, true}) {
      MainWindow& w = *w_;
      const MainWindowProbe p(w);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      load(w, "1 2 3 4 | 5 6 7 1 |");
      QTextCursor c(p.editor()->document());
      // Position 4 is the "3" of "1 2 3 4"; Delete then typing "6" replaces it without a refresh.
      c.setPosition(4);
      p.editor()->setTextCursor(c);
      p.editor()->setFocus();
      QTest::keyClick(p.editor(), Qt::Key_Delete);  // the "3"
      QTest::keyClicks(p.editor(), "6");              // typed in its place: "1 2 6 4 | …"
      // With worker set the refresh is only started, never waited on, so the page still shows the
      // "3" in both passes.
      if (worker) {
        p.start_preview_refresh();
      }
      const NoteHit* three = nullptr;
      for (const NoteHit& h : p.preview()->hits())
        if (h.note->num == "3") three = &h;
      QVERIFY(three);
      // The click hits the drawn "3", a note that no longer exists in the editor text.
      QTest::mouseClick(p.preview()->viewport(), Qt::LeftButton, {},
                        p.preview()->mapFromScene(QPointF(three->cx, three->cy)));
      QTest::keyClick(p.preview(), Qt::Key_Up);
      QCOMPARE(p.editor()->toPlainText(), QString("1 2 6 4 | 5 6 7 1 |"));
      // Up on the removed note leaves the text and shows the NOTE_GONE text.
      QCOMPARE(status(w), QString::fromUtf8(shell::NOTE_GONE.data(), int(shell::NOTE_GONE.size())));
      // A measure command aimed at the same removed note is refused as well and changes nothing.
      click("插小节")(w);
      QCOMPARE(p.editor()->toPlainText(), QString("1 2 6 4 | 5 6 7 1 |"));
    }
  }

  void deleting_the_only_note_clears_the_selection() {
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    load(w, "1\n2 3");
    select(w, Key{1, 0});
    QTest::keyClick(p.preview(), Qt::Key_Delete);
    QCOMPARE(p.editor()->toPlainText(), QString("\n2 3"));
    QVERIFY(p.preview()->selection_key() == (Key{2, 0}));  // the note that moved into its place
    // setPlainText plus refresh_now replaces the body while keeping the time signature load()
    // chose.
    p.editor()->setPlainText("5");
    p.refresh_now();
    select(w, Key{1, 0});
    // With "5" the only note left, deleting it leaves no note to select, so the selection ends
    // empty.
    QTest::keyClick(p.preview(), Qt::Key_Delete);
    QCOMPARE(p.editor()->toPlainText(), QString(""));
    QVERIFY(!p.preview()->selection_key());
  }

  // Engine columns count code points, the editor UTF-16 units: a character outside the
  // basic plane takes two units.
  void columns_convert_at_the_editor_edge() {
    // The line holds five code points but six UTF-16 units, since its second character is outside
    // the basic plane.
    const QString line = QString::fromUtf8("a\xF0\x9D\x84\x9E" "b 1");  // a, G clef, b, blank, 1
    QCOMPARE(utf16_offset(line, 0), 0);
    // Code point 2 is "b", which sits at unit 3 after "a" (one unit) and the two-unit character.
    QCOMPARE(utf16_offset(line, 2), 3);
    QCOMPARE(utf16_offset(line, 4), 5);
    // Columns past the end clamp to the line length, six units here.
    QCOMPARE(utf16_offset(line, 99), static_cast<int>(line.size()));
    QCOMPARE(code_points_before(line, 3), 2);
    // Unit 6 is the line's end, and the five code points before it are a, the wide character, b,
    // blank and 1.
    QCOMPARE(code_points_before(line, 6), 5);
  }

  // The right button on a note: the menu's items carry the command table's labels and run
  // their command.
  void the_note_menu_runs_its_commands() {
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    load(w, "1 2 3 |", "3/4");
    const NoteHit* hit = nullptr;
    for (const NoteHit& h : p.preview()->hits())
      if (h.note->src_ord == 1) hit = &h;
    QVERIFY(hit);
    const QPoint at = p.preview()->mapFromScene(QPointF(hit->cx, hit->cy));
    QStringList items;
    bool shown = false;
    // The timer is queued before the click; the menu's own event loop runs it while the popup is
    // open, so it can read the items and pick one.
    QTimer::singleShot(0, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      // If no popup is open when the timer runs, shown stays false and the check below fails.
      if (!menu) return;
      shown = true;
      for (QAction* a : menu->actions())
        if (!a->isSeparator()) items << a->text();
      for (QAction* a : menu->actions())
        if (a->text() == "在此小节后插入空小节") menu->setActiveAction(a);
      // Return triggers the active action, which runs the command and closes the menu.
      QTest::keyClick(menu, Qt::Key_Return);
    });
    QTest::mouseClick(p.preview()->viewport(), Qt::RightButton, {}, at);
    QVERIFY(shown);
    QCOMPARE(items, (QStringList{"升音 ↑", "降音 ↓", "升八度 ⇧↑", "降八度 ⇧↓", "加/去升降号 #", "加长时值（- / 附点）",
                                 "缩短时值（_）", "从当前小节播放", "在此小节后插入空小节"}));
    // Under 3/4 the inserted measure has three rests.
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 3 | 0 0 0 |"));
    QCOMPARE(status(w), QString("已插入空小节：0 0 0（3/4）"));
  }

  // ---- measures

  void measure_operations_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("time_signature");
    // In line-0 rows, the key's second part gives the 1-based line whose end takes the editor
    // cursor.
    QTest::addColumn<Key>("key");  // line 0: use the editor cursor at the end of line 1
    QTest::addColumn<Action>("act");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("error");
    QTest::addColumn<Key>("selected");  // line 0: not checked

    // These actions call the measure commands directly, without the bar or the preview.
    const Action insert = [](MainWindow& w) { w.note_edits().measure_insert_after(); };
    const Action remove = [](MainWindow& w) { w.note_edits().measure_delete(); };
    const Action copy = [](MainWindow& w) { w.note_edits().measure_copy_previous(); };
    QTest::newRow("insert after, 3/4") << "1 2 3 | 4 5 6 |" << "3/4" << Key{1, 0} << insert
                                       << "1 2 3 | 0 0 0 | 4 5 6 |" << "已插入空小节：0 0 0（3/4）" << false
                                       << Key{1, 3};
    QTest::newRow("insert needs a time signature") << "1 2 3 |" << "" << Key{1, 0} << insert << "1 2 3 |"
                                                   << "先设置拍号，再插入小节" << true << Key{0, 0};
    // Return on the last measure starts a new line holding an empty measure, and the selection
    // moves to that line's first rest.
    QTest::newRow("enter on the last measure") << "1 2 3 4 |" << "4/4" << Key{1, 3}
                                               << press(Qt::Key_Return) << "1 2 3 4 |\n0 0 0 0 |"
                                               << "已换行插入空小节：0 0 0 0（4/4）" << false << Key{2, 0};
    QTest::newRow("enter needs a time signature") << "1 2 3 4 |" << "" << Key{1, 0} << press(Qt::Key_Enter)
                                                  << "1 2 3 4 |" << "先设置拍号，再换行创建小节" << true
                                                  << Key{0, 0};
    // {1, 2} is the "3" in the second measure; deleting that measure leaves "1 2 |".
    QTest::newRow("delete the measure") << "1 2 | 3 4 |" << "2/4" << Key{1, 2} << remove << "1 2 |"
                                        << "已删除当前小节" << false << Key{0, 0};
    QTest::newRow("delete the only measure") << "1 2 |" << "2/4" << Key{1, 0} << remove << "1 2 |"
                                             << "这是本行唯一的小节，删掉就成空行了" << true << Key{0, 0};
    // The current measure "4 5" is overwritten with the previous one, underlines included.
    QTest::newRow("copy the previous measure") << "1 2_ 3_ | 4 5 |" << "" << Key{1, 3} << copy
                                               << "1 2_ 3_ | 1 2_ 3_ |" << "已用上一小节内容覆盖当前小节：1 2_ 3_"
                                               << false << Key{0, 0};
    QTest::newRow("copy at the first measure") << "1 2 | 3 4 |" << "" << Key{1, 0} << copy << "1 2 | 3 4 |"
                                               << "第一小节前面没有可复制的内容" << true << Key{0, 0};
    QTest::newRow("the cursor on a lyric line") << "1 2 3\n一 二 三" << "4/4" << Key{0, 2} << insert
                                                << "1 2 3\n一 二 三" << "当前行是歌词行，小节操作只对谱面行生效"
                                                << true << Key{0, 0};
  }

  // Runs one measure row, choosing the target from a selected note or, for line-0 keys, from the
  // editor cursor.
  void measure_operations() {
    QFETCH(QString, body);
    QFETCH(QString, time_signature);
    QFETCH(Key, key);
    QFETCH(Action, act);
    QFETCH(QString, after);
    QFETCH(QString, message);
    QFETCH(bool, error);
    QFETCH(Key, selected);
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    load(w, body, time_signature);
    if (key.first > 0) {
      select(w, key);
    } else {
      p.preview()->clear_selection();
      // Blocks count from 0 while the key's line counts from 1, hence the minus one.
      QTextCursor c(p.editor()->document()->findBlockByNumber(key.second - 1));
      c.movePosition(QTextCursor::EndOfBlock);
      p.editor()->setTextCursor(c);
      // The refresh happens after the cursor moves, so the preview and the cursor agree before the
      // command runs.
      p.refresh_now();
    }
    act(w);
    QCOMPARE(p.editor()->toPlainText(), after);
    QCOMPARE(status(w), message);
    QCOMPARE(status_is_error(w), error);
    if (selected.first > 0) QVERIFY(p.preview()->selection_key() == selected);
    // Undo is checked only on success, since a refused command leaves nothing to undo.
    if (!error) {
      QTest::keyClick(p.editor(), Qt::Key_Z, Qt::ControlModifier);
      QCOMPARE(p.editor()->toPlainText(), body);
    }
  }

  // ---- insert bar dispatch

  void bar_buttons_edit_the_selected_note_or_type_at_the_cursor() {
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    load(w, "1 2 3");
    // With a selection: "5" sets the degree, "(" and "[" the octave level.
    select(w, Key{1, 1});
    bar_button(w, "5")->click();
    QCOMPARE(p.editor()->toPlainText(), QString("1 5 3"));
    QCOMPARE(status(w), QString("改音级为 5：2 → 5"));
    // With a selection "(" sets the low mark and "[" replaces it with the high mark, "5," → "5'",
    // rather than stacking marks.
    bar_button(w, "(")->click();
    QCOMPARE(p.editor()->toPlainText(), QString("1 5, 3"));
    QCOMPARE(status(w), QString("低八度：5 → 5,"));
    bar_button(w, "[")->click();
    QCOMPARE(p.editor()->toPlainText(), QString("1 5' 3"));
    QCOMPARE(status(w), QString("高八度：5, → 5'"));

    // Text buttons go right after the note's tail; the note's head stays.
    load(w, "1 2_. 3");
    select(w, Key{1, 1});
    // The bar line goes after the whole tail "2_.", leaving "1 2_. |  3" with two blanks before
    // the 3.
    bar_button(w, "|")->click();
    QCOMPARE(p.editor()->toPlainText(), QString("1 2_. |  3"));
    QCOMPARE(status(w), QString("已插入 |"));
    load(w, "1 2 3");
    select(w, Key{1, 0});
    // The chord button carries a menu; triggering its "[Am]" action appends the text right after
    // the selected "1" with no blank.
    QMenu* chords = bar_button(w, "和弦 ▾")->menu();
    QVERIFY(chords);
    for (QAction* a : chords->actions())
      if (a->text() == "[Am]") a->trigger();
    QCOMPARE(p.editor()->toPlainText(), QString("1[Am] 2 3"));

    // Without a selection: text at the cursor, paired marks around it.
    load(w, "1 2 3 ");
    QTextCursor c(p.editor()->document());
    // The trailing blank in the body puts the end of the text past the last note, so no note is
    // under the cursor.
    c.movePosition(QTextCursor::End);  // past the last note's end: no note under the cursor
    p.editor()->setTextCursor(c);
    QVERIFY(!p.preview()->selection_key());
    bar_button(w, "(")->click();
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 3 ()"));
    // "(" inserts both marks and leaves the cursor at 7, between them.
    QCOMPARE(p.editor()->textCursor().position(), 7);
    QCOMPARE(status(w), QString("已插入 ("));
    bar_button(w, "␣")->click();
    // The blank button adds two blanks inside the pair, and the next insert lands after both, as
    // "(  5)" shows.
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 3 (  )"));
    QCOMPARE(status(w), QString("已插入 ␣"));
    bar_button(w, "5")->click();
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 3 (  5)"));
  }

  // A bar edit made while typing hands the focus to the preview; the line shows what the
  // edit did, not the key help that the focus would bring.
  void a_bar_edit_from_the_editor_shows_its_outcome() {
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The window has to be active for setFocus to take effect and for hasFocus to report it.
    QApplication::setActiveWindow(&w);
    load(w, "1 2 3");
    p.editor()->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(p.editor()->hasFocus());
    select(w, Key{1, 1});
    bar_button(w, "5")->click();
    QCOMPARE(p.editor()->toPlainText(), QString("1 5 3"));
    // QTRY_VERIFY lets the event loop run until the focus change has arrived.
    QTRY_VERIFY(p.preview()->hasFocus());
    QCOMPARE(status(w), QString("改音级为 5：2 → 5"));
    // A second bar edit made with the preview already focused also shows its own message.
    bar_button(w, "#")->click();
    QCOMPARE(status(w), QString("升降号：5 → #5"));
  }

  void bar_measure_buttons_follow_the_selection_else_the_cursor() {
    MainWindow& w = *w_;
    const MainWindowProbe p(w);
    load(w, "1 2 | 3 4 |\n5 6 | 7 1 |", "2/4");
    // {1, 2} is the "3" in the second measure, so the empty measure is inserted after it.
    select(w, Key{1, 2});
    bar_button(w, "插小节")->click();
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 | 3 4 | 0 0 |\n5 6 | 7 1 |"));
    QVERIFY(p.preview()->selection_key() == (Key{1, 4}));  // the new measure's first rest
    p.preview()->clear_selection();
    // Block 1 is the second line, and the cursor at its start lies in its first measure.
    QTextCursor c(p.editor()->document()->findBlockByNumber(1));
    p.editor()->setTextCursor(c);  // line 2, first measure
    p.refresh_now();
    // The selection is cleared again after the refresh, so the delete can only take its measure
    // from the cursor.
    p.preview()->clear_selection();
    bar_button(w, "删小节")->click();
    QCOMPARE(p.editor()->toPlainText(), QString("1 2 | 3 4 | 0 0 |\n7 1 |"));
    QCOMPARE(status(w), QString("已删除当前小节"));
  }
};

// QTEST_MAIN supplies a main() that creates the application object and runs every private slot
// above, each data row included.
QTEST_MAIN(NoteEditsTest)
#include "note_edits_test.moc"
