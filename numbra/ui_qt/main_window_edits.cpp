// Structured note edits from the preview: every change is worked out by the shell core on a
// copy of the note, written back over exactly the note's head, its head and tail, or its
// line as one undo step, then the preview is redrawn at once (the hit records' columns are
// stale after any text change) and the note is selected again by its key.
#include <QCheckBox>
#include <QComboBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include "numbra/score/edit_ops.h"
#include "numbra/score/parser.h"
#include "numbra/shell/refresh.h"
#include "numbra/shell/status.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/text_columns.h"
#include "numbra/ui_qt/workspace_layout.h"

namespace numbra::ui_qt {

namespace {

// Each preview command gets the selected note from _fresh_selected_note and asks a shell planner
// for the new text. _apply_note_edit, _replace_score_line or _apply_measure_edit then either
// reports the planner's refusal on the status line or writes the text into the editor under a
// Rewriting guard. Head edits replace only the note's head and leave its tail as typed. Duration,
// tie and grace edits replace head and tail together, while triplet, delete and measure edits
// replace a whole line. The selection key is read before any write, because the following refresh
// rebuilds the hit list the key is looked up in.
constexpr std::string_view NO_SCORE_LINE = "找不到对应谱面行，无法回写";

// Both guards while the window rewrites the editor: no dirty mark or preview from the change
// handlers, no selection echo from the cursor. Cleared on every way out.
class Rewriting {
 public:
  // The guard keeps references, so both flags must outlive it. Raising both before rewrite_block
  // runs means every change and cursor signal fired by the insertion already sees them set.
  Rewriting(bool& suppress, bool& syncing) : suppress_(suppress), syncing_(syncing) { suppress_ = syncing_ = true; }
  // Both flags go back to false, not to whatever they held before the guard was made.
  ~Rewriting() { suppress_ = syncing_ = false; }
  // Not copyable, so exactly one object lowers the flags.
  Rewriting(const Rewriting&) = delete;
  Rewriting& operator=(const Rewriting&) = delete;

 private:
  bool& suppress_;
  bool& syncing_;
};

// Code points [start, end) of one block (no end: to the end of its text) become `text`, as
// one undo step; the cursor stays right after the new text.
void rewrite_block(QPlainTextEdit& editor, const QTextBlock& block, int start, std::optional<int> end,
                   const std::string& text) {
  // The text of a block excludes its line break, so the break itself is never inside the replaced
  // range.
  const QString line = block.text();
  // Columns arrive as code points; utf16_offset turns them into the block's UTF-16 offsets, and
  // block.position() shifts them to document positions. For example, a block at document position
  // 40 with start 3 on an all-BMP line gives from = 43.
  const int from = block.position() + utf16_offset(line, start);
  // With no end, the range runs to the end of the block's text, so the rest of the line is
  // replaced but the line break stays.
  const int to = block.position() + (end ? utf16_offset(line, *end) : static_cast<int>(line.size()));
  QTextCursor cursor(editor.document());
  // The edit block groups the selection and the replacement so that one undo brings back the old
  // text.
  cursor.beginEditBlock();
  cursor.setPosition(from);
  cursor.setPosition(to, QTextCursor::KeepAnchor);
  cursor.insertText(qs(text));
  cursor.endEditBlock();
  // Moving the editor's own cursor matters: a later refresh derives the preview selection from
  // where this cursor stands.
  editor.setTextCursor(cursor);
}

}  // namespace

// Every preview request reaches its handler through guarded; the integer argument carries only a
// direction or a step.
void MainWindow::_wire_note_edits() {
  connect(_preview, &PreviewView::pitchStepRequested, this, guarded([this](int d) { _pitch_step(d); }));
  connect(_preview, &PreviewView::pitchOctaveRequested, this, guarded([this](int d) { _pitch_octave(d); }));
  connect(_preview, &PreviewView::toggleSharpRequested, this, guarded([this] { _toggle_sharp(); }));
  connect(_preview, &PreviewView::degreeSetRequested, this,
          guarded([this](const QString& digit, bool force) { _set_degree(digit.toStdString(), force); }));
  connect(_preview, &PreviewView::durationStepRequested, this, guarded([this](int d) { _step_duration(d); }));
  connect(_preview, &PreviewView::measureInsertRequested, this, guarded([this] { _measure_insert_after(); }));
  connect(_preview, &PreviewView::noteDeleteRequested, this, guarded([this] { _delete_selected_note(); }));
  connect(_preview, &PreviewView::measureNewlineRequested, this,
          guarded([this] { _measure_insert_newline_after(); }));
}

// ---- the note and its text ---------------------------------------------------------------

const Note* MainWindow::_fresh_selected_note() {
  // While the preview timer is still running, the preview has not caught up with the editor text.
  // The refresh is therefore done now, before the note is used for an edit.
  if (_preview_timer->isActive()) {
    // Read before the refresh, which replaces the selection with one taken from the editor cursor.
    const std::optional<app::SelectionKey> key = _preview->selection_key();
    _refresh_now();
    // The refresh re-derives the selection from the editor cursor; the user meant the note
    // they picked in the preview.
    if (key && _preview->selection_key() != key) {
      _preview->set_selection_key(key, false);
      // The inspector is updated by hand because this reselection does not go through the
      // preview's usual path.
      _update_note_inspector(_preview->selected_note());
    }
  }
  // Without a selection key, null is returned even if the preview still reports a selected note.
  return _preview->selection_key() ? _preview->selected_note() : nullptr;
}

std::optional<std::string> MainWindow::_editor_line_text(int line) const {
  if (line < 1) return std::nullopt;
  const QTextBlock block = _editor->document()->findBlockByNumber(line - 1);
  // A line past the last block also yields nullopt.
  if (!block.isValid()) return std::nullopt;
  return block.text().toStdString();
}

bool MainWindow::_replace_note_head(const Note& note, const std::string& text) {
  return _rewrite_note(note, text, false);
}

bool MainWindow::_replace_note_span(const Note& note, const std::string& text) {
  return _rewrite_note(note, text, true);
}

// with_tail picks the span's end (head plus tail) or its head_end (head only) as the end of the
// replaced range; start is the same in both cases.
bool MainWindow::_rewrite_note(const Note& note, const std::string& text, bool with_tail) {
  const std::optional<shell::NoteSpan> span = shell::note_span(note);
  // Both a source line and a span are required; a note without either gets the no-source-position
  // status as an error.
  if (!note.src_line || !span) {
    _set_status(std::string(shell::NO_SOURCE_POSITION), true);
    return false;
  }
  // The block can be missing when the editor text has fewer lines than the parse that produced the
  // note.
  const QTextBlock block = _editor->document()->findBlockByNumber(*note.src_line - 1);
  if (!block.isValid()) {
    _set_status(std::string(NO_SCORE_LINE), true);
    return false;
  }
  // The guard ends when this function returns. The caller's later refresh therefore runs with both
  // flags lowered again.
  const Rewriting guard(_suppress_modified, _syncing_editor);
  rewrite_block(*_editor, block, span->start, with_tail ? span->end : span->head_end, text);
  return true;
}

// The line break stays; a text holding one makes two lines.
bool MainWindow::_replace_score_line(int line, const std::string& text) {
  // Same 1-based rule as _editor_line_text; a false return leaves the status line untouched.
  if (line < 1) return false;
  const QTextBlock block = _editor->document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return false;
  const Rewriting guard(_suppress_modified, _syncing_editor);
  // Start 0 with no end replaces the whole text of the block.
  rewrite_block(*_editor, block, 0, std::nullopt, text);
  return true;
}

std::string MainWindow::_note_tail_text(const Note& note) const {
  // A note with no head, or with no source position, has no tail to read, and the result is an
  // empty string.
  if (!note.src_line || !note.src_col || !note.src_head_len || *note.src_head_len == 0) return {};
  const std::optional<std::string> line = _editor_line_text(*note.src_line);
  if (!line) return {};
  const std::u32string points = text::to_u32(*line);
  // src_col is 1-based, so the tail starts at code point col - 1 + head_len. For example, col 5
  // with head_len 2 starts the tail at index 6.
  const auto start = static_cast<std::size_t>(std::max(0, *note.src_col - 1 + *note.src_head_len));
  // A start at or past the end of the line means the tail is empty.
  if (start >= points.size()) return {};
  // A missing tail length counts as 0, giving an empty string; substr stops at the end of the line
  // if the length runs past it.
  return text::to_utf8(points.substr(start, static_cast<std::size_t>(std::max(0, note.src_tail_len.value_or(0)))));
}

void MainWindow::_finish_edit(const std::optional<app::SelectionKey>& key, const std::string& status,
                              bool focus_preview) {
  // The refresh must come before reselecting, since the hit records of the old parse hold stale
  // columns.
  _refresh_now();
  if (key) _preview->set_selection_key(key, true);
  _update_window_title();
  _set_status(status);
  // focus_preview forces focus onto the preview; otherwise the workspace decides whether to hand
  // focus back.
  if (focus_preview) {
    if (!_preview->hasFocus()) _preview->setFocus(Qt::OtherFocusReason);
  } else {
    _workspace->maybe_refocus_preview_after_insert();
  }
}

// ---- head edits ------------------------------------------------------------------------------

bool MainWindow::_edit_note(const std::function<shell::NoteEdit(const Note&)>& change, const std::string& what) {
  const Note* note = _fresh_selected_note();
  if (!note) {
    _set_status(std::string(shell::PICK_NOTE_FIRST));
    return false;
  }
  // The planner sees the fresh note, and the edit is written to the head only.
  return _apply_note_edit(*note, change(*note), what, false);
}

bool MainWindow::_apply_note_edit(const Note& note, const shell::NoteEdit& edit, const std::string& what,
                                  bool with_tail) {
  // A refusal is shown as an error, and nothing is written.
  if (edit.refusal) {
    _set_status(*edit.refusal, true);
    return false;
  }
  // An edit that changes nothing is silent and returns false, so callers do not advance the
  // selection.
  if (!edit.changed()) return false;
  // Taken before the rewrite, so _finish_edit can select the same note in the rebuilt hits.
  const std::optional<app::SelectionKey> key = _preview->selection_key();
  if (!(with_tail ? _replace_note_span(note, edit.after) : _replace_note_head(note, edit.after))) return false;
  _finish_edit(key, shell::edit_status_text(what, edit), true);
  return true;
}

void MainWindow::_pitch_step(int delta) {
  // Only the sign of delta matters: +3 steps up exactly as +1 does.
  if (delta == 0) return;
  const shell::HeadChange change = delta > 0 ? shell::HeadChange::StepUp : shell::HeadChange::StepDown;
  // The selection advances only after an edit that was actually written.
  if (_edit_note([&](const Note& n) { return shell::plan_head_edit(n, change); }, shell::head_change_word(change)))
    _maybe_advance_after_edit(false);
}

void MainWindow::_set_degree(const std::string& digit, bool force_advance) {
  // Only one character from 0 to 7 is accepted. Anything else, such as "8" or "12", is ignored
  // without a status message.
  if (digit.size() != 1 || std::string_view("01234567").find(digit) == std::string_view::npos) return;
  // force_advance moves to the next note even when the advance checkbox is off.
  if (_edit_note([&](const Note& n) { return shell::plan_degree_edit(n, digit); }, shell::degree_change_word(digit)))
    _maybe_advance_after_edit(force_advance);
}

void MainWindow::_pitch_octave(int direction) {
  if (direction == 0) return;
  const shell::HeadChange change = direction > 0 ? shell::HeadChange::OctaveUp : shell::HeadChange::OctaveDown;
  // Octave shifts never advance the selection.
  _edit_note([&](const Note& n) { return shell::plan_head_edit(n, change); }, shell::head_change_word(change));
}

void MainWindow::_toggle_sharp() {
  const shell::HeadChange change = shell::HeadChange::ToggleSharp;
  _edit_note([&](const Note& n) { return shell::plan_head_edit(n, change); }, shell::head_change_word(change));
}

void MainWindow::_set_octave_level(int level) {
  // Only -1 and +1 are accepted; any other level is silently ignored.
  if (level != -1 && level != 1) return;
  const shell::HeadChange change = level < 0 ? shell::HeadChange::LevelLow : shell::HeadChange::LevelHigh;
  _edit_note([&](const Note& n) { return shell::plan_head_edit(n, change); }, shell::head_change_word(change));
}

void MainWindow::_maybe_advance_after_edit(bool force) {
  // Without force, the advance follows the checkbox.
  if (!force && !_advance_chk->isChecked()) return;
  _preview->select_adjacent(+1);
  if (!_preview->hasFocus()) _preview->setFocus(Qt::OtherFocusReason);
}

// ---- duration, tie, grace, triplet -----------------------------------------------------------

bool MainWindow::_rewrite_selected_duration(int underlines, bool dotted, int dashes, const std::string& what,
                                            std::optional<bool> tie_to_next) {
  const Note* note = _fresh_selected_note();
  if (!note) {
    _set_status(std::string(shell::PICK_NOTE_FIRST));
    return false;
  }
  // with_tail is true because duration marks and the tie sit in the tail, so head and tail are
  // rewritten together.
  return _apply_note_edit(
      *note, shell::plan_duration_edit(*note, shell::DurationCounts{underlines, dotted, dashes}, tie_to_next), what,
      true);
}

void MainWindow::_step_duration(int delta) {
  if (delta == 0) return;
  const Note* note = _fresh_selected_note();
  if (!note) {
    _set_status(std::string(shell::PICK_NOTE_FIRST));
    return;
  }
  // Grace notes have no duration to step, so the edit is refused with an error status.
  if (note->grace) {
    _set_status(std::string(shell::QT_GRACE_NO_DURATION), true);
    return;
  }
  // The current counts are read from the tail text as it stands in the editor, not from the parsed
  // note.
  const shell::DurationStep step = shell::step_duration(shell::counts_from_tail(_note_tail_text(*note)), delta);
  // A step the planner cannot make, such as one beyond its limits, comes back with no counts and a
  // refusal.
  if (!step.counts) {
    _set_status(step.refusal, true);
    return;
  }
  // No tie argument is passed here; the label depends only on the direction of delta.
  _rewrite_selected_duration(step.counts->underlines, step.counts->dotted, step.counts->dashes,
                             delta > 0 ? "加长时值" : "缩短时值");
}

void MainWindow::_bump_selected_duration(int prolong_delta, int underline_delta, bool toggle_dot) {
  const Note* note = _fresh_selected_note();
  if (!note) {
    _set_status(std::string(shell::PICK_NOTE_FIRST));
    return;
  }
  if (note->grace) {
    _set_status(std::string(shell::QT_GRACE_NO_DURATION), true);
    return;
  }
  const shell::DurationCounts counts = shell::counts_from_tail(_note_tail_text(*note));
  const shell::DurationStep step = shell::bump_duration(counts, prolong_delta, underline_delta, toggle_dot);
  if (!step.counts) {
    _set_status(step.refusal, true);
    return;
  }
  // A dot toggle is labelled by the dot state after the bump; otherwise a positive underline delta
  // gets the shortening label and every other call gets the prolonging label.
  const std::string what = toggle_dot          ? (step.counts->dotted ? "加附点" : "去附点")
                           : underline_delta > 0 ? "加减时"
                                                 : "加延长";
  _rewrite_selected_duration(step.counts->underlines, step.counts->dotted, step.counts->dashes, what);
}

void MainWindow::_toggle_selected_tie() {
  const Note* note = _fresh_selected_note();
  if (!note) {
    _set_status(std::string(shell::PICK_NOTE_FIRST));
    return;
  }
  if (note->grace) {
    _set_status("倚音不写连音，改不了", true);
    return;
  }
  const shell::DurationCounts counts = shell::counts_from_tail(_note_tail_text(*note));
  // The counts are kept as read, so only the tie flips, relative to the parsed note's current
  // flag.
  const bool tie = !note->tie_to_next;
  _rewrite_selected_duration(counts.underlines, counts.dotted, counts.dashes, tie ? "加连音" : "去连音", tie);
}

void MainWindow::_toggle_selected_grace() {
  const Note* note = _fresh_selected_note();
  if (!note) {
    _set_status(std::string(shell::PICK_NOTE_FIRST));
    return;
  }
  // The label is chosen from the grace state before the toggle.
  _apply_note_edit(*note, shell::plan_grace_toggle(*note), note->grace ? "去倚音" : "加倚音", true);
}

void MainWindow::_toggle_selected_triplet() {
  const Note* note = _fresh_selected_note();
  if (!note) {
    _set_status(std::string(shell::PICK_NOTE_FIRST));
    return;
  }
  const shell::LineRewrite r =
      shell::plan_triplet_toggle(note->src_line ? _editor_line_text(*note->src_line) : std::nullopt, *note);
  if (!r.refusal.empty()) {
    _set_status(r.refusal, true);
    return;
  }
  // With no refusal and no new line there is nothing to do, and the status line stays as it was.
  if (!r.new_line) return;
  const std::optional<app::SelectionKey> key = _preview->selection_key();
  if (!_replace_score_line(*note->src_line, *r.new_line)) return;
  _finish_edit(key, r.status, true);
}

void MainWindow::_delete_selected_note() {
  const Note* note = _fresh_selected_note();
  if (!note) {
    _set_status(std::string(shell::PICK_NOTE_FIRST));
    return;
  }
  const shell::LineRewrite r =
      shell::plan_note_delete(note->src_line ? _editor_line_text(*note->src_line) : std::nullopt, *note);
  if (!r.refusal.empty()) {
    _set_status(r.refusal, true);
    return;
  }
  if (!r.new_line) return;
  // The index and whether a note follows it are taken before the rewrite, because the refresh
  // below replaces the hit list.
  const std::optional<std::size_t> index = shell::hit_index_for_key(_preview->hits(), _preview->selection_key());
  const bool had_follower = index && *index + 1 < _preview->hits().size();
  if (!_replace_score_line(*note->src_line, *r.new_line)) return;
  _refresh_now();
  const std::vector<NoteHit>& hits = _preview->hits();
  // A missing index counts as 0 when choosing the note to select after the deletion.
  const std::optional<std::size_t> next = shell::reselect_after_delete(index.value_or(0), had_follower, hits.size());
  if (next)
    _preview->set_selection_key(shell::selection_key_of(hits[*next].note), true);
  else
    _preview->clear_selection(true);
  _update_window_title();
  _set_status(r.status);
  if (!_preview->hasFocus()) _preview->setFocus(Qt::OtherFocusReason);
}

// ---- measures --------------------------------------------------------------------------------

std::optional<shell::MeasureContext> MainWindow::_resolve_measure_context() {
  // The position is 1-based in its line and 0-based in its column.
  std::optional<shell::LinePosition> position;
  const Note* note = _fresh_selected_note();
  // The selected note's source position wins; the column is shifted from 1-based to 0-based.
  if (note && note->src_line && note->src_col) {
    position = shell::LinePosition{*note->src_line, *note->src_col - 1};
  } else {
    // Otherwise the editor cursor is used, and its UTF-16 position within the block is converted
    // to a count of code points.
    const QTextCursor cursor = _editor->textCursor();
    position = shell::LinePosition{cursor.blockNumber() + 1,
                                   code_points_before(cursor.block().text(), cursor.positionInBlock())};
  }
  // position is always set by one of the two branches, so dereferencing it is sound.
  const shell::ContextResult r =
      shell::resolve_measure_context(position, _editor_line_text(position->line), shell::QT_MEASURE_OPS);
  // The refusal carries its own error flag, which is passed through to the status line.
  if (!r.context) {
    _set_status(r.refusal.status, r.refusal.error);
    return std::nullopt;
  }
  return r.context;
}

std::string MainWindow::_current_time_signature() const {
  try {
    // If the time box text fails to normalize, the result is an empty string instead of an
    // exception.
    return normalize_time_signature(text::strip(_time_box->currentText().toStdString()));
  } catch (const Error&) {
    return {};
  }
}

bool MainWindow::_select_first_note_on_line(int line, int measure_index) {
  const std::optional<std::string> text = _editor_line_text(line);
  if (!text) return false;
  ScoreLine measures;
  try {
    // Only this single line is re-parsed; a parse error means no note is selected.
    measures = line_measures(*text, line);
  } catch (const Error&) {
    return false;
  }
  // The measure index must fall inside the line's measures, and an empty measure has no first note
  // to select.
  if (measure_index < 0 || measure_index >= static_cast<int>(measures.size())) return false;
  const Measure& m = measures[static_cast<std::size_t>(measure_index)];
  if (m.notes.empty()) return false;
  const Note& first = *m.notes.front();
  // The key is built from the first note's source line and ordinal, so a note lacking either
  // cannot be selected.
  if (!first.src_line || !first.src_ord) return false;
  _preview->set_selection_key(app::SelectionKey{*first.src_line, *first.src_ord}, true);
  return true;
}

void MainWindow::_apply_measure_edit(const shell::MeasureContext& context, const shell::LineEdit& edit,
                                     bool focus_preview) {
  // Without new text, the edit's status is shown with its own error flag, and the editor is left
  // as it was.
  if (!edit.new_text) {
    _set_status(edit.status, edit.error);
    return;
  }
  if (!_replace_score_line(context.line, *edit.new_text)) return;
  _refresh_now();
  // Only some edits name a measure to select; otherwise the selection stays as the refresh derived
  // it from the cursor.
  if (edit.select_first_of) _select_first_note_on_line(edit.select_first_of->first, edit.select_first_of->second);
  _update_window_title();
  _set_status(edit.status);
  if (focus_preview) {
    if (!_preview->hasFocus()) _preview->setFocus(Qt::OtherFocusReason);
  } else {
    _workspace->maybe_refocus_preview_after_insert();
  }
}

void MainWindow::_measure_insert_after() {
  const std::optional<shell::MeasureContext> ctx = _resolve_measure_context();
  if (!ctx) return;
  // A time signature that cannot be normalized is passed on as an empty string.
  _apply_measure_edit(*ctx, shell::measure_insert_after(*ctx, _current_time_signature(), shell::QT_MEASURE_OPS),
                      false);
}

void MainWindow::_measure_insert_newline_after() {
  const std::optional<shell::MeasureContext> ctx = _resolve_measure_context();
  if (!ctx) return;
  _apply_measure_edit(
      *ctx, shell::measure_insert_newline_after(*ctx, _current_time_signature(), shell::QT_MEASURE_OPS), true);
}

// No reselection: the refresh takes the selection from the editor cursor, which stands at the
// end of the rewritten line.
void MainWindow::_measure_delete() {
  const std::optional<shell::MeasureContext> ctx = _resolve_measure_context();
  if (!ctx) return;
  _apply_measure_edit(*ctx, shell::measure_delete(*ctx, shell::QT_MEASURE_OPS), false);
}

void MainWindow::_measure_copy_previous() {
  const std::optional<shell::MeasureContext> ctx = _resolve_measure_context();
  if (!ctx) return;
  _apply_measure_edit(*ctx, shell::measure_copy_previous(*ctx, shell::QT_MEASURE_OPS), false);
}

}  // namespace numbra::ui_qt
