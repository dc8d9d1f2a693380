// The insert bar's buttons. Each character button edits the note selected in the preview as
// a structured edit (or inserts its text right after that note); with no note selected it
// types its text at the editor cursor.
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include "numbra/score/parser.h"
#include "numbra/shell/note_edits.h"
#include "numbra/support/text.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/insert_bar.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/text_columns.h"
#include "numbra/ui_qt/workspace_layout.h"

namespace numbra::ui_qt {

namespace {

// The insert bar is built as three rows: note, accidental and octave buttons; duration, tie,
// triplet, grace, barline and space buttons; then measure commands and a chord menu. Each
// character button stores a prefix and suffix and sends them to _insert_snippet when clicked.
// _insert_snippet first tries a degree edit, then a structured note command through
// _apply_insert_to_selected_note. If neither applies, it places the editor cursor behind the
// selected note and types the text there. The measure buttons bypass the snippet path and call the
// measure commands directly.
constexpr const char* TAIL_EDIT = "有选中：改当前音；无选中：插到光标";
constexpr const char* TAIL_AFTER = "有选中：插到该音后；无选中：插到光标";
constexpr const char* MEASURE_OF = "当前选中音所在小节（无选中则跟编辑器光标）";

// For example, with_tail("a", "b") gives "a（b）", using full-width parentheses.
std::string with_tail(const std::string& head, const char* tail) { return head + "（" + tail + "）"; }

// The label of a character button: its prefix without blanks, or "␣" when nothing is left.
std::string button_label(const std::string& prefix) {
  // For example, " | " is labelled "|" and the two-space button is labelled "␣".
  const std::string label = text::strip(prefix);
  return label.empty() ? std::string("␣") : label;
}

QToolButton* plain_tool_button(const QString& text, const QString& tooltip) {
  auto* b = new QToolButton;
  b->setObjectName("InsertButton");
  b->setFixedHeight(24);
  b->setText(text);
  b->setToolTip(tooltip);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QHBoxLayout* button_row() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  return row;
}

}  // namespace

QToolButton* MainWindow::_insert_button(const std::string& prefix, const std::string& suffix,
                                        const std::string& tooltip) {
  QToolButton* b = plain_tool_button(qs(button_label(prefix)), qs(tooltip));
  // prefix and suffix are captured by value, so each button keeps its own pair; the clicked flag
  // is ignored.
  connect(b, &QToolButton::clicked, this, guarded([this, prefix, suffix](bool) { _insert_snippet(prefix, suffix); }));
  return b;
}

QFrame* MainWindow::_insert_separator() {
  auto* sep = new QFrame;
  sep->setObjectName("InsertSep");
  sep->setFrameShape(QFrame::VLine);
  sep->setFixedWidth(1);
  sep->setFixedHeight(18);
  return sep;
}

FloatingInsertBar* MainWindow::_build_insert_bar() {
  auto* bar = new FloatingInsertBar;

  QHBoxLayout* row1 = button_row();
  // Seven buttons, one digit each, with no suffix; on a selected note they turn into degree edits.
  for (char d = '1'; d <= '7'; ++d) {
    const std::string digit(1, d);
    row1->addWidget(_insert_button(digit, "", with_tail("音符 " + digit, TAIL_EDIT)));
  }
  row1->addWidget(_insert_button("0", "", with_tail("休止 0", TAIL_EDIT)));
  row1->addWidget(_insert_separator());
  row1->addWidget(_insert_button("#", "", with_tail("升半音 #", TAIL_EDIT)));
  // The paired buttons carry a suffix; the bracket pair is matched as a whole in
  // _apply_insert_to_selected_note.
  row1->addWidget(_insert_button("(", ")", with_tail("低八度 ()", TAIL_EDIT)));
  row1->addWidget(_insert_button("[", "]", with_tail("高八度 []", TAIL_EDIT)));
  row1->addWidget(_insert_button(",", "", with_tail("低八度 ,", TAIL_EDIT)));
  row1->addWidget(_insert_button("'", "", with_tail("高八度 '", TAIL_EDIT)));
  row1->addStretch(1);

  QHBoxLayout* row2 = button_row();
  row2->addWidget(_insert_button("-", "", with_tail("延长 -", TAIL_EDIT)));
  row2->addWidget(_insert_button("_", "", with_tail("减时 _", TAIL_EDIT)));
  row2->addWidget(_insert_button(".", "", with_tail("附点 .", TAIL_EDIT)));
  row2->addWidget(_insert_button("~", "", with_tail("连音 ~", TAIL_EDIT)));
  row2->addWidget(_insert_button("{", "}", "三连音 {}（有选中：包/解三音；无选中：插到光标）"));
  row2->addWidget(_insert_button("^", "", with_tail("倚音 ^", TAIL_EDIT)));
  row2->addWidget(_insert_separator());
  // The barline prefixes keep their surrounding blanks for typing, while their labels are
  // stripped.
  row2->addWidget(_insert_button(" | ", "", with_tail("小节线 |", TAIL_AFTER)));
  row2->addWidget(_insert_button(" ||", "", with_tail("终止线 ||", TAIL_AFTER)));
  row2->addWidget(_insert_button("|: ", "", with_tail("反复开始 |:", TAIL_AFTER)));
  row2->addWidget(_insert_button(" :| ", "", with_tail("反复结束 :|", TAIL_AFTER)));
  row2->addWidget(_insert_button("  ", "", std::string("空格（隔开音符；") + TAIL_AFTER + "）"));
  row2->addStretch(1);

  QHBoxLayout* row3 = button_row();
  const std::string measure_of = MEASURE_OF;
  // Measure buttons call the measure commands directly rather than going through _insert_snippet.
  QToolButton* insert = plain_tool_button(QStringLiteral("插小节"), qs("在" + measure_of + "后插入一个空小节"));
  QToolButton* remove = plain_tool_button(QStringLiteral("删小节"), qs("删除" + measure_of));
  QToolButton* copy = plain_tool_button(QStringLiteral("复制上节"), qs("把" + measure_of + "替换为上一小节的内容"));
  connect(insert, &QToolButton::clicked, this, guarded([this](bool) { _measure_insert_after(); }));
  connect(remove, &QToolButton::clicked, this, guarded([this](bool) { _measure_delete(); }));
  connect(copy, &QToolButton::clicked, this, guarded([this](bool) { _measure_copy_previous(); }));
  for (QToolButton* b : {insert, remove, copy}) row3->addWidget(b);
  row3->addWidget(_insert_separator());
  QToolButton* chord = plain_tool_button(QStringLiteral("和弦 ▾"),
                                         QStringLiteral("插入和弦标记（有选中：插到该音后；无选中：插到光标）"));
  // InstantPopup opens the menu on any click, so the button has no action of its own.
  chord->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(chord);
  // Each chord name is both the menu label and the text inserted.
  for (const char* name : {"[C]", "[G]", "[Am]", "[F]", "[Em]", "[Dm]"}) {
    QAction* a = menu->addAction(QString::fromUtf8(name));
    const std::string text = name;
    connect(a, &QAction::triggered, this, guarded([this, text](bool) { _insert_snippet(text); }));
  }
  chord->setMenu(menu);
  row3->addWidget(chord);
  row3->addStretch(1);

  for (QHBoxLayout* row : {row1, row2, row3}) bar->body_layout()->addLayout(row);
  return bar;
}

void MainWindow::_insert_snippet(const std::string& prefix, const std::string& suffix) {
  // _fresh_selected_note is called only when a selection key exists. It may still return null, in
  // which case the text is typed at the cursor.
  const Note* note = _preview->selection_key() ? _fresh_selected_note() : nullptr;
  // A single digit from 0 to 7 with no suffix becomes a degree edit on the selected note.
  if (note && suffix.empty() && prefix.size() == 1 && std::string_view("12345670").find(prefix) != std::string_view::npos) {
    _set_degree(prefix);
    _workspace->maybe_refocus_preview_after_insert();
    return;
  }
  if (note) {
    // true means the button was handled as a structured edit, even when that edit was refused.
    if (_apply_insert_to_selected_note(prefix, suffix)) {
      _workspace->maybe_refocus_preview_after_insert();
      return;
    }
    // Otherwise the editor cursor is moved past the note's head and tail, so the text lands right
    // after the note.
    _collapse_editor_selection_after_note(*note);
  }
  _editor->insert_snippet(qs(prefix), qs(suffix));
  _set_status("已插入 " + button_label(prefix));
  _workspace->maybe_refocus_preview_after_insert();
}

// True when the button became a structured edit, refused or not (a refusal is on the status
// line).
bool MainWindow::_apply_insert_to_selected_note(const std::string& prefix, const std::string& suffix) {
  // Bracket pairs are checked before the suffix test. Any other pair returns false and is typed,
  // and so is any prefix without a branch, such as the barlines.
  if (prefix == "(" && suffix == ")") {
    _set_octave_level(-1);
  } else if (prefix == "[" && suffix == "]") {
    _set_octave_level(+1);
  } else if (prefix == "{" && suffix == "}") {
    _toggle_selected_triplet();
  } else if (!suffix.empty()) {
    return false;
  } else if (prefix == "#") {
    _toggle_sharp();
  } else if (prefix == "'") {
    _pitch_octave(+1);
  } else if (prefix == ",") {
    _pitch_octave(-1);
  } else if (prefix == "-") {
    _bump_selected_duration(1, 0, false);
  } else if (prefix == "_") {
    _bump_selected_duration(0, 1, false);
  } else if (prefix == ".") {
    _bump_selected_duration(0, 0, true);
  } else if (prefix == "~") {
    _toggle_selected_tie();
  } else if (prefix == "^") {
    _toggle_selected_grace();
  } else {
    return false;
  }
  return true;
}

void MainWindow::_collapse_editor_selection_after_note(const Note& note) {
  // The end column is col - 1 + head + tail in code points. For example, col 3, head 1 and tail 2
  // give 5.
  if (note.src_line && note.src_col && note.src_head_len) {
    const QTextBlock block = _editor->document()->findBlockByNumber(*note.src_line - 1);
    if (block.isValid()) {
      const int end = *note.src_col - 1 + *note.src_head_len + note.src_tail_len.value_or(0);
      QTextCursor cursor(_editor->document());
      cursor.setPosition(block.position() + utf16_offset(block.text(), end));
      _editor->setTextCursor(cursor);
      return;
    }
  }
  // Without a usable source position, an existing selection collapses to its end; with no
  // selection the cursor is left alone.
  QTextCursor cursor = _editor->textCursor();
  if (!cursor.hasSelection()) return;
  cursor.setPosition(cursor.selectionEnd());
  _editor->setTextCursor(cursor);
}

}  // namespace numbra::ui_qt
