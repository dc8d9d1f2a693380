// The score editor: gutter width, line highlight, snippet insertion and theme colours.
#include <QApplication>
#include <QLineEdit>
#include <QtTest>

#include "numbra/ui_qt/score_editor.h"
#include "numbra/app/ui_tokens.h"

using namespace numbra;
using namespace numbra::ui_qt;

namespace {

// Looks up a theme's token string and turns it into a QColor. at() throws on an unknown key, so a
// misspelled key stops the test instead of comparing against an invalid colour.
QColor tok(const char* theme, const char* key) { return QColor(QString::fromStdString(theme_tokens(theme).at(key))); }

// Joins n copies of "1 2 3" with newlines and adds none after the last, so the document has
// exactly n blocks. For example, n = 3 gives "1 2 3\n1 2 3\n1 2 3".
QString lines(int n) {
  QStringList l;
  for (int i = 0; i < n; ++i) l << "1 2 3";
  return l.join('\n');
}

// Pixel advance of one '9' in the editor's font. The gutter expectations below are whole multiples
// of this width.
int nine(const ScoreEditor& e) { return e.fontMetrics().horizontalAdvance(QLatin1Char('9')); }

// Background of the first extra selection, which is the current-line band. value(0) yields a
// default selection on an empty list, so an editor without a band gives an invalid colour rather
// than a crash.
QColor highlight_of(const ScoreEditor& e) { return e.extraSelections().value(0).format.background().color(); }

}  // namespace

class ScoreEditorTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Each row pairs a block count with the digits the gutter must reserve. One line and 99 lines
  // both reserve two digits, so the width first grows at 100 lines.
  void gutter_follows_the_digits_of_the_line_count_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("digits");
    QTest::newRow("empty") << 1 << 2;
    QTest::newRow("99") << 99 << 2;
    QTest::newRow("100") << 100 << 3;
    QTest::newRow("1000") << 1000 << 4;
  }
  void gutter_follows_the_digits_of_the_line_count() {
    QFETCH(int, count);
    QFETCH(int, digits);
    ScoreEditor editor;
    // For count 1 the editor is left empty, which Qt still counts as one block.
    editor.setPlainText(count == 1 ? QString() : lines(count));
    QCOMPARE(editor.blockCount(), count);
    // The expected width is a fixed 26 px plus one digit advance per digit. With a 7 px digit, 100
    // lines gives 26 + 3 * 7 = 47.
    QCOMPARE(editor.line_number_area_width(), 26 + digits * nine(editor));
  }

  void growing_past_99_lines_moves_the_text_and_shrinking_moves_it_back() {
    ScoreEditor editor;
    editor.resize(400, 300);
    editor.show();
    // The viewport's left edge is only meaningful once the widget is shown and laid out, so the
    // test waits for exposure first.
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    editor.setPlainText(lines(99));
    const int narrow = editor.viewport()->geometry().left();
    QTextCursor c(editor.document());
    c.movePosition(QTextCursor::End);
    // Appending one line makes 100 blocks and a third digit, so the text must shift right by
    // exactly one digit width.
    c.insertText("\n4");
    QCOMPARE(editor.viewport()->geometry().left(), narrow + nine(editor));
    // The gutter widget itself must be resized to the computed width, not just the viewport
    // margin.
    QCOMPARE(editor.line_number_area()->width(), editor.line_number_area_width());
    // Undo drops the 100th line, and the margin must fall back to its two-digit width.
    editor.undo();
    QCOMPARE(editor.blockCount(), 99);
    QCOMPARE(editor.viewport()->geometry().left(), narrow);
  }

  // The cursor must end right after the prefix. For example, "1 abc 2" with 2..5 selected becomes
  // "1 () 2" and the cursor lands at 2 + 1 = 3. "[Am]" at 2 gives 2 + 4 = 6. Positions count
  // UTF-16 units, so each CJK character takes one.
  void insert_snippet_is_one_undo_step_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("sel_start");
    QTest::addColumn<int>("sel_end");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("cursor");
    QTest::newRow("pair replaces the selection") << "1 abc 2" << 2 << 5 << "(" << ")" << "1 () 2" << 3;
    QTest::newRow("chord without suffix") << "1 2" << 2 << 2 << "[Am]" << "" << "1 [Am]2" << 6;
    QTest::newRow("pair at the end") << "1 2" << 3 << 3 << "[" << "]" << "1 2[]" << 4;
    QTest::newRow("wide characters") << "歌词" << 1 << 1 << "【" << "】" << "歌【】词" << 2;
  }
  void insert_snippet_is_one_undo_step() {
    QFETCH(QString, text);
    QFETCH(int, sel_start);
    QFETCH(int, sel_end);
    QFETCH(QString, prefix);
    QFETCH(QString, suffix);
    QFETCH(QString, after);
    QFETCH(int, cursor);
    ScoreEditor editor;
    editor.setPlainText(text);
    QTextCursor c = editor.textCursor();
    c.setPosition(sel_start);
    c.setPosition(sel_end, QTextCursor::KeepAnchor);
    editor.setTextCursor(c);

    editor.insert_snippet(prefix, suffix);
    QCOMPARE(editor.toPlainText(), after);
    QCOMPARE(editor.textCursor().position(), cursor);
    QVERIFY(!editor.textCursor().hasSelection());

    // One undo must restore the original text and leave nothing more to undo. This shows the
    // removal and both insertions formed a single edit, since setPlainText leaves no history.
    editor.undo();
    QCOMPARE(editor.toPlainText(), text);
    QVERIFY(!editor.document()->isUndoAvailable());
  }

  void insert_snippet_takes_the_focus() {
    QWidget window;
    auto* other = new QLineEdit(&window);
    auto* editor = new ScoreEditor(&window);
    // The editor is moved below the line edit so the two widgets do not overlap in the window.
    editor->move(0, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    other->setFocus();
    // QTRY_ waits because focus changes arrive through the event loop.
    QTRY_VERIFY(other->hasFocus());
    editor->insert_snippet("0");
    QTRY_VERIFY(editor->hasFocus());
    QCOMPARE(editor->toPlainText(), QString("0"));
  }

  // Ctrl+Y redoes as Ctrl+Shift+Z does, also on a desktop whose key scheme has only the
  // latter (X11; the test runs there too).
  void ctrl_y_and_ctrl_shift_z_both_redo() {
    ScoreEditor editor;
    QTest::keyClicks(&editor, "1 2");
    // The typed "1 2" is undone in one step, leaving the editor empty.
    QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(editor.toPlainText(), QString());
    QTest::keyClick(&editor, Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(editor.toPlainText(), QString("1 2"));
    QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier);
    // After undoing again, Ctrl+Shift+Z must redo just as Ctrl+Y did.
    QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(editor.toPlainText(), QString("1 2"));
  }

  void theme_colours_come_from_the_tokens_data() {
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("used");
    QTest::newRow("paper") << "paper" << "paper";
    QTest::newRow("nocturne") << "nocturne" << "nocturne";
    // A theme name with no token table falls back to studio's colours.
    QTest::newRow("unknown gives studio") << "sepia" << "studio";
  }
  void theme_colours_come_from_the_tokens() {
    QFETCH(QString, asked);
    QFETCH(QString, used);
    // The UTF-8 bytes are held in a named array so the const char* that tok receives stays valid
    // for each call.
    const QByteArray u = used.toUtf8();
    ScoreEditor editor;
    editor.setPlainText("1 2 3");  // an empty editor shows no line band
    editor.apply_ui_theme(asked.toStdString());
    QCOMPARE(editor.gutter_background(), tok(u, "panel"));
    QCOMPARE(editor.line_number_color(), tok(u, "muted2"));
    QCOMPARE(editor.current_line_number_color(), tok(u, "accent"));
    QCOMPARE(editor.current_line_color(), tok(u, "current_line"));
    // Besides the getter, the band actually set as an extra selection must carry the current_line
    // colour.
    QCOMPARE(highlight_of(editor), tok(u, "current_line"));
  }

  void highlight_follows_the_cursor() {
    ScoreEditor editor;
    editor.setPlainText("1 2\n3 4\n5 6");
    QTextCursor c = editor.textCursor();
    // "1 2\n" spans positions 0..3, so position 5 lies in block 1, "3 4".
    c.setPosition(5);
    editor.setTextCursor(c);
    QCOMPARE(editor.extraSelections().size(), 1);
    const auto sel = editor.extraSelections().front();
    QCOMPARE(sel.cursor.blockNumber(), 1);
    QVERIFY(!sel.cursor.hasSelection());
    // FullWidthSelection makes the band cover the whole line width, not just its text.
    QVERIFY(sel.format.property(QTextFormat::FullWidthSelection).toBool());
    // A selection made by the user does not become part of the highlight.
    c.setPosition(8);
    // The range 8..10 lies in the third block, which starts at 8. The band moves there and carries
    // no selection of its own.
    c.setPosition(10, QTextCursor::KeepAnchor);
    editor.setTextCursor(c);
    QCOMPARE(editor.extraSelections().front().cursor.blockNumber(), 2);
    QVERIFY(!editor.extraSelections().front().cursor.hasSelection());
  }

  // The placeholder sits on the first line of an empty editor: no band paints over it,
  // and the band comes back with the first character.
  void an_empty_editor_shows_its_placeholder_without_the_line_band() {
    ScoreEditor editor;
    editor.setPlaceholderText("在此输入简谱正文…");
    editor.resize(400, 200);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    // An empty editor has no extra selection at all.
    QVERIFY(editor.extraSelections().isEmpty());
    const QColor band = editor.current_line_color();
    // The sample is taken near the right edge, at the height of the first line, where the
    // placeholder text does not reach. A band painted there would show its colour.
    const QImage shot = editor.viewport()->grab().toImage();
    const int y = editor.cursorRect().center().y();
    QVERIFY(shot.pixelColor(shot.width() - 4, y) != band);

    // Typing one character brings the band back.
    QTest::keyClicks(&editor, "1");
    QCOMPARE(editor.extraSelections().size(), 1);
    editor.setPlainText("1 2");
    // Passing through text and back to empty removes the band again.
    editor.setPlainText(QString());
    QVERIFY(editor.extraSelections().isEmpty());
  }
};

// Creates the application and runs each private slot as a test, feeding every _data slot's rows to
// the slot of the same name.
QTEST_MAIN(ScoreEditorTest)
#include "score_editor_test.moc"
