// Structured note edits and the insert bar's buttons. Each character button edits the note
// selected in the preview as a structured edit (or inserts its text right after that note);
// with no note selected it types its text at the editor cursor.
#include "numbra/ui_qt/note_edits.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

#include "numbra/score/edit_ops.h"
#include "numbra/score/parser.h"
#include "numbra/shell/refresh.h"
#include "numbra/shell/status.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"
#include "numbra/ui_qt/guard.h"
#include "numbra/ui_qt/insert_bar.h"
#include "numbra/ui_qt/wrap_row.h"
#include "numbra/ui_qt/preview_view.h"
#include "numbra/ui_qt/score_editor.h"
#include "numbra/ui_qt/text_columns.h"

namespace numbra::ui_qt {

namespace {

constexpr std::string_view NO_SCORE_LINE = "找不到对应谱面行，无法回写";

// Both guards while the window rewrites the editor: no dirty mark or preview from the change
// handlers, no selection echo from the cursor. Cleared on every way out.
class Rewriting {
 public:
  // Turns the flag on as soon as the guard is built, so the editor change made later in the same
  // scope happens with it on. The destructor turns it off on every way out of that scope, whether
  // by return or by exception.
  explicit Rewriting(const std::function<void(bool)>& set) : _set(set) { _set(true); }
  ~Rewriting() { _set(false); }
  Rewriting(const Rewriting&) = delete;
  Rewriting& operator=(const Rewriting&) = delete;

 private:
  // Held by reference. The callable lives in the Host owned by NoteEdits, and every guard is a
  // local in a NoteEdits member function, so the callable outlives the guard.
  const std::function<void(bool)>& _set;
};

// Code points [start, end) of one block (no end: to the end of its text) become `text`, as
// one undo step; the cursor stays right after the new text.
void rewrite_block(QPlainTextEdit& editor, const QTextBlock& block, int start, std::optional<int> end,
                   const std::string& text) {
  // Callers give offsets in code points, but QTextCursor counts UTF-16 units. Each offset is
  // converted against the block's own text and added to the block's document position. Example: a
  // block at position 40 whose first character lies outside the BMP maps code point 2 to 40 + 3 =
  // 43.
  const QString line = block.text();
  const int from = block.position() + utf16_offset(line, start);
  // With no end, the range stops at the end of the block's text. The block's line break is never
  // selected, so it survives the replacement.
  const int to = block.position() + (end ? utf16_offset(line, *end) : static_cast<int>(line.size()));
  QTextCursor cursor(editor.document());
  // The edit block makes the select-and-replace a single undo step. insertText replaces the
  // anchored range with the new text.
  cursor.beginEditBlock();
  cursor.setPosition(from);
  cursor.setPosition(to, QTextCursor::KeepAnchor);
  cursor.insertText(qs(text));
  cursor.endEditBlock();
  // Handing the cursor back to the editor moves its visible caret to just after the inserted text.
  // The caller's Rewriting guard keeps that move from echoing a selection.
  editor.setTextCursor(cursor);
}

// Tooltip tail for buttons that edit the selected note in place.
constexpr const char* TAIL_EDIT = "有选中：改当前音；无选中：插到光标";
// Tooltip tail for buttons whose text goes right after the selected note.
constexpr const char* TAIL_AFTER = "有选中：插到该音后；无选中：插到光标";
// Spliced into the three measure buttons' tooltips.
constexpr const char* MEASURE_OF = "当前选中音所在小节（无选中则跟编辑器光标）";

// Appends the tail inside full-width parentheses. For example, head "X" and tail "Y" give "X（Y）".
std::string with_tail(const std::string& head, const char* tail) { return head + "（" + tail + "）"; }

// The label of a character button: its prefix without blanks, or "␣" when nothing is left.
std::string button_label(const std::string& prefix) {
  // Strips the surrounding blanks, so " | " shows as "|", while the two-space button is left with
  // nothing and shows "␣". The status after typing uses the same label.
  const std::string label = text::strip(prefix);
  return label.empty() ? std::string("␣") : label;
}

// A bar button that can give up its spare padding when its row is short of room: at its
// least it is as wide as its text and a thin margin.
class InsertButton final : public QToolButton {
 public:
  // The minimum is the smaller of the padded preferred width and the text's advance plus 12
  // pixels, so it never exceeds the preferred width. Example: preferred 40, text 14 wide, minimum
  // 26.
  QSize minimumSizeHint() const override {
    const QSize own = sizeHint();
    const int least = fontMetrics().horizontalAdvance(text()) + 12;
    return {std::min(own.width(), least), own.height()};
  }
};

QToolButton* plain_tool_button(const QString& text, const QString& tooltip) {
  // Built as InsertButton so each bar button gets the shrinking minimum above.
  auto* b = new InsertButton;
  // The object name lets a style sheet address every bar button at once.
  b->setObjectName("InsertButton");
  b->setFixedHeight(24);
  // Preferred across, so a short row takes the minimum above.
  b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  b->setText(text);
  b->setToolTip(tooltip);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// A fresh wrapping row, one for each of the bar's three rows.
WrapRow* button_row() { return new WrapRow(2, 3); }

// A 1-pixel vertical rule, shorter than the 24-pixel buttons, placed between button groups through
// add_divider.
QFrame* insert_separator() {
  auto* sep = new QFrame;
  sep->setObjectName("InsertSep");
  sep->setFrameShape(QFrame::VLine);
  sep->setFixedWidth(1);
  sep->setFixedHeight(18);
  return sep;
}

}  // namespace

// The Host's callables are stored but not called here, so the window may build its editor and
// preview later.
NoteEdits::NoteEdits(Host host, QObject* parent) : QObject(parent), _host(std::move(host)) {}

ScoreEditor& NoteEdits::editor() const { return _host.editor(); }

PreviewView& NoteEdits::preview() const { return _host.preview(); }

void NoteEdits::give_preview_focus() const {
  // Focus is set only when it is missing, so a preview that already has it gets no extra focus
  // change.
  if (!preview().hasFocus()) preview().setFocus(Qt::OtherFocusReason);
}

void NoteEdits::register_commands(shell::CommandRegistry& commands) {
  // The pointer is kept for the measure buttons, which run their commands through the registry
  // when clicked.
  _commands = &commands;
  commands.add("set_degree", [this](std::string_view d) { set_degree(std::string(d)); });
  // Same edit as set_degree, but with force_advance, so the selection moves to the next note
  // whatever the advance setting says.
  commands.add("set_degree_advance", [this](std::string_view d) { set_degree(std::string(d), true); });
  commands.add("pitch_up", [this] { pitch_step(+1); });
  commands.add("pitch_down", [this] { pitch_step(-1); });
  commands.add("octave_up", [this] { pitch_octave(+1); });
  commands.add("octave_down", [this] { pitch_octave(-1); });
  commands.add("toggle_sharp", [this] { toggle_sharp(); });
  commands.add("duration_longer", [this] { step_duration(+1); });
  commands.add("duration_shorter", [this] { step_duration(-1); });
  commands.add("delete_note", [this] { delete_selected_note(); });
  commands.add("measure_newline", [this] { measure_insert_newline_after(); });
  commands.add("measure_insert", [this] { measure_insert_after(); });
  commands.add("measure_delete", [this] { measure_delete(); });
  commands.add("measure_copy_previous", [this] { measure_copy_previous(); });
  // Binds any measure buttons that build_insert_bar queued before the registry arrived.
  bind_measure_buttons();
}

void NoteEdits::bind_measure_buttons() {
  // Without a registry the queue is kept. Whichever of register_commands and build_insert_bar runs
  // second does the binding.
  if (!_commands) return;
  // std::exchange empties the queue as it is read, so each button is bound only once even though
  // both callers come here.
  for (const auto& [button, id] : std::exchange(_unbound_buttons, {}))
    _commands->bind(id, [b = button](bool on) { b->setEnabled(on); });  // clang 14 captures no binding
}

// ---- the note and its text ---------------------------------------------------------------

bool NoteEdits::fresh_selected_note(const Note*& note) {
  // Cleared first, so a false return never leaves a pointer from an earlier call.
  note = nullptr;
  // When catch_up fails, the typing removed the note; the host has already put that on the status
  // line.
  if (!_host.catch_up()) return false;
  // The selected note is read only while the preview holds a selection key; otherwise the note
  // stays null and the result is still true.
  note = preview().selection_key() ? preview().selected_note() : nullptr;
  return true;
}

const Note* NoteEdits::picked_note() {
  const Note* note = nullptr;
  if (!fresh_selected_note(note)) return nullptr;
  // Only the no-selection case reports here, and not as an error. A failed catch-up returns null
  // with the host's own message.
  if (!note) report(std::string(shell::PICK_NOTE_FIRST));
  return note;
}

std::optional<std::string> NoteEdits::source_line(const Note& note) const {
  // A note without a source line gives no text.
  return note.src_line ? editor_line_text(*note.src_line) : std::nullopt;
}

std::optional<std::string> NoteEdits::editor_line_text(int line) const {
  if (line < 1) return std::nullopt;
  const QTextBlock block = editor().document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return std::nullopt;
  return block.text().toStdString();
}

bool NoteEdits::replace_note_head(const Note& note, const std::string& text) {
  return rewrite_note(note, text, false);
}

bool NoteEdits::replace_note_span(const Note& note, const std::string& text) {
  return rewrite_note(note, text, true);
}

bool NoteEdits::rewrite_note(const Note& note, const std::string& text, bool with_tail) {
  // note_span supplies code-point offsets: start, head_end, and end (the end of the tail).
  const std::optional<shell::NoteSpan> span = shell::note_span(note);
  // Both the source line and the span are needed; missing either is reported as an error and
  // nothing is written.
  if (!note.src_line || !span) {
    report(std::string(shell::NO_SOURCE_POSITION), true);
    return false;
  }
  const QTextBlock block = editor().document()->findBlockByNumber(*note.src_line - 1);
  if (!block.isValid()) {
    report(std::string(NO_SCORE_LINE), true);
    return false;
  }
  // The guard covers only the rewrite, so the refresh that callers run afterwards sees normal
  // handlers again.
  const Rewriting guard(_host.rewriting);
  // with_tail chooses span end (head and tail) over head_end (head only).
  rewrite_block(editor(), block, span->start, with_tail ? span->end : span->head_end, text);
  return true;
}

// The line break stays; a text holding one makes two lines.
bool NoteEdits::replace_score_line(int line, const std::string& text) {
  // An invalid line returns false without a report, so callers simply stop.
  if (line < 1) return false;
  const QTextBlock block = editor().document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return false;
  const Rewriting guard(_host.rewriting);
  // Replaces the whole text from code point 0 to the line's end.
  rewrite_block(editor(), block, 0, std::nullopt, text);
  return true;
}

std::string NoteEdits::note_tail_text(const Note& note) const {
  // Empty when any position is missing or the head is zero long. The tail is read live from the
  // editor, not from the note's parsed fields.
  if (!note.src_line || !note.src_col || !note.src_head_len || *note.src_head_len == 0) return {};
  const std::optional<std::string> line = editor_line_text(*note.src_line);
  if (!line) return {};
  const std::u32string points = text::to_u32(*line);
  // The tail starts right after the head, in code points. Example: src_col 3, head length 1, tail
  // length 2 on "a 5_. b" gives start 3-1+1 = 3 and substr(3, 2) = "_.".
  const auto start = static_cast<std::size_t>(std::max(0, *note.src_col - 1 + *note.src_head_len));
  // A start at or past the end of the line gives an empty tail.
  if (start >= points.size()) return {};
  // A missing or negative tail length takes nothing. substr shortens a length that runs past the
  // line's end.
  return text::to_utf8(points.substr(start, static_cast<std::size_t>(std::max(0, note.src_tail_len.value_or(0)))));
}

void NoteEdits::finish_edit(const std::optional<app::SelectionKey>& key, const std::string& status,
                            bool focus_preview) {
  // The refresh must come first, because the rewrite left the preview's hit columns stale and the
  // key must be found in the new hits.
  _host.refresh_now();
  // true asks for the selection signal, so listeners hear of the reselected note.
  if (key) preview().set_selection_key(key, true);
  _host.update_title();
  // Focus first: the key help a focus change brings must not cover the outcome.
  if (focus_preview) {
    give_preview_focus();
  } else {
    _host.refocus_after_insert();
  }
  report(status);
}

// ---- head edits ------------------------------------------------------------------------------

bool NoteEdits::edit_note(const std::function<shell::NoteEdit(const Note&)>& change, const std::string& what) {
  // The change is planned on the fresh note and written over its head only, never its tail.
  const Note* note = picked_note();
  if (!note) return false;
  return apply_note_edit(*note, change(*note), what, false);
}

bool NoteEdits::apply_note_edit(const Note& note, const shell::NoteEdit& edit, const std::string& what,
                                bool with_tail) {
  // A refusal is reported as an error and nothing is written.
  if (edit.refusal) {
    report(*edit.refusal, true);
    return false;
  }
  // An unchanged plan returns false without a status, so callers neither advance nor refocus.
  if (!edit.changed()) return false;
  // The key is taken before the rewrite and refresh, then restored in finish_edit.
  const std::optional<app::SelectionKey> key = preview().selection_key();
  if (!(with_tail ? replace_note_span(note, edit.after) : replace_note_head(note, edit.after))) return false;
  finish_edit(key, shell::edit_status_text(what, edit), true);
  return true;
}

void NoteEdits::pitch_step(int delta) {
  // Only the sign of delta matters; zero does nothing.
  if (delta == 0) return;
  const shell::HeadChange change = delta > 0 ? shell::HeadChange::StepUp : shell::HeadChange::StepDown;
  // The selection advances only when the edit was actually written.
  if (edit_note([&](const Note& n) { return shell::plan_head_edit(n, change); }, shell::head_change_word(change)))
    maybe_advance_after_edit(false);
}

void NoteEdits::set_degree(const std::string& digit, bool force_advance) {
  // Only one character from 0 to 7 is accepted; anything else is ignored without a status.
  if (digit.size() != 1 || std::string_view("01234567").find(digit) == std::string_view::npos) return;
  if (edit_note([&](const Note& n) { return shell::plan_degree_edit(n, digit); }, shell::degree_change_word(digit)))
    maybe_advance_after_edit(force_advance);
}

void NoteEdits::pitch_octave(int direction) {
  if (direction == 0) return;
  const shell::HeadChange change = direction > 0 ? shell::HeadChange::OctaveUp : shell::HeadChange::OctaveDown;
  // Octave steps never advance the selection, unlike degree and step edits.
  edit_note([&](const Note& n) { return shell::plan_head_edit(n, change); }, shell::head_change_word(change));
}

void NoteEdits::toggle_sharp() {
  const shell::HeadChange change = shell::HeadChange::ToggleSharp;
  edit_note([&](const Note& n) { return shell::plan_head_edit(n, change); }, shell::head_change_word(change));
}

void NoteEdits::set_octave_level(int level) {
  // Only -1 and 1 are accepted; these come from the bracket buttons.
  if (level != -1 && level != 1) return;
  const shell::HeadChange change = level < 0 ? shell::HeadChange::LevelLow : shell::HeadChange::LevelHigh;
  edit_note([&](const Note& n) { return shell::plan_head_edit(n, change); }, shell::head_change_word(change));
}

void NoteEdits::maybe_advance_after_edit(bool force) {
  // force skips the user's advance setting. Either way the selection moves one note forward and
  // the preview takes focus.
  if (!force && !_host.advance_after_edit()) return;
  preview().select_adjacent(+1);
  give_preview_focus();
}

// ---- duration, tie, grace, triplet -----------------------------------------------------------

bool NoteEdits::rewrite_selected_duration(int underlines, bool dotted, int dashes, const std::string& what,
                                          std::optional<bool> tie_to_next) {
  const Note* note = picked_note();
  if (!note) return false;
  // The counts are the wanted result. The grace-note refusal text is handed to the planner, and
  // the rewrite covers head and tail, since duration marks sit in the tail.
  return apply_note_edit(
      *note, shell::plan_duration_edit(*note, shell::DurationCounts{underlines, dotted, dashes},
                                        shell::QT_GRACE_NO_DURATION, tie_to_next), what,
      true);
}

void NoteEdits::step_duration(int delta) {
  if (delta == 0) return;
  const Note* note = picked_note();
  if (!note) return;
  // Grace notes are refused before anything is planned.
  if (note->grace) {
    report(std::string(shell::QT_GRACE_NO_DURATION), true);
    return;
  }
  // The current counts come from the live tail text, and step_duration gives either new counts or
  // a refusal.
  const shell::DurationStep step = shell::step_duration(shell::counts_from_tail(note_tail_text(*note)), delta);
  if (!step.counts) {
    report(step.refusal, true);
    return;
  }
  rewrite_selected_duration(step.counts->underlines, step.counts->dotted, step.counts->dashes,
                            delta > 0 ? "加长时值" : "缩短时值");
}

void NoteEdits::bump_selected_duration(int prolong_delta, int underline_delta, bool toggle_dot) {
  const Note* note = picked_note();
  if (!note) return;
  if (note->grace) {
    report(std::string(shell::QT_GRACE_NO_DURATION), true);
    return;
  }
  const shell::DurationCounts counts = shell::counts_from_tail(note_tail_text(*note));
  // prolong_delta, underline_delta and toggle_dot adjust the counts parsed from the tail; a step
  // without counts is refused.
  const shell::DurationStep step = shell::bump_duration(counts, prolong_delta, underline_delta, toggle_dot);
  if (!step.counts) {
    report(step.refusal, true);
    return;
  }
  // toggle_dot is checked first, then underline_delta > 0, and anything else is the prolong word.
  // For the "." button the word follows whether the new counts are dotted.
  const std::string what = toggle_dot          ? (step.counts->dotted ? "加附点" : "去附点")
                           : underline_delta > 0 ? "加减时"
                                                 : "加延长";
  rewrite_selected_duration(step.counts->underlines, step.counts->dotted, step.counts->dashes, what);
}

void NoteEdits::toggle_selected_tie() {
  const Note* note = picked_note();
  if (!note) return;
  if (note->grace) {
    report("倚音不写连音，改不了", true);
    return;
  }
  const shell::DurationCounts counts = shell::counts_from_tail(note_tail_text(*note));
  // The current counts are kept and only the tie flips; the new tie state is passed explicitly.
  const bool tie = !note->tie_to_next;
  rewrite_selected_duration(counts.underlines, counts.dotted, counts.dashes, tie ? "加连音" : "去连音", tie);
}

void NoteEdits::toggle_selected_grace() {
  const Note* note = picked_note();
  if (!note) return;
  // The status word is chosen from the grace state before the edit.
  apply_note_edit(*note, shell::plan_grace_toggle(*note), note->grace ? "去倚音" : "加倚音", true);
}

void NoteEdits::toggle_selected_triplet() {
  const Note* note = picked_note();
  if (!note) return;
  // A triplet edit rewrites the whole source line rather than a note span.
  const shell::LineRewrite r = shell::plan_triplet_toggle(source_line(*note), *note);
  // A non-empty refusal means refused; no new line means there is nothing to write, without a
  // status.
  if (!r.refusal.empty()) {
    report(r.refusal, true);
    return;
  }
  if (!r.new_line) return;
  const std::optional<app::SelectionKey> key = preview().selection_key();
  if (!replace_score_line(*note->src_line, *r.new_line)) return;
  finish_edit(key, r.status, true);
}

void NoteEdits::delete_selected_note() {
  const Note* note = picked_note();
  if (!note) return;
  const shell::LineRewrite r = shell::plan_note_delete(source_line(*note), *note);
  if (!r.refusal.empty()) {
    report(r.refusal, true);
    return;
  }
  if (!r.new_line) return;
  // The position of the selected hit, and whether another hit followed it, must be noted before
  // the rewrite, because the refresh rebuilds the hit list.
  const std::optional<std::size_t> index = shell::hit_index_for_key(preview().hits(), preview().selection_key());
  // Example: with 5 hits and index 4 selected, 4 + 1 < 5 fails, so there was no follower.
  const bool had_follower = index && *index + 1 < preview().hits().size();
  if (!replace_score_line(*note->src_line, *r.new_line)) return;
  _host.refresh_now();
  const std::vector<NoteHit>& hits = preview().hits();
  // Without an index, position 0 is passed. With no result the selection is cleared instead.
  const std::optional<std::size_t> next = shell::reselect_after_delete(index.value_or(0), had_follower, hits.size());
  if (next)
    preview().set_selection_key(shell::selection_key_of(hits[*next].note), true);
  else
    preview().clear_selection(true);
  _host.update_title();
  report(r.status);
  // Focus is given after the status here, whereas finish_edit gives it before.
  give_preview_focus();
}

// ---- measures --------------------------------------------------------------------------------

std::optional<shell::MeasureContext> NoteEdits::resolve_measure_context() {
  std::optional<shell::LinePosition> position;
  const Note* note = nullptr;
  // A failed catch-up returns none without a report of its own.
  if (!fresh_selected_note(note)) return std::nullopt;
  if (note && note->src_line && note->src_col) {
    // The note's 1-based column becomes the 0-based code-point offset the shell expects.
    position = shell::LinePosition{*note->src_line, *note->src_col - 1};
  } else {
    const QTextCursor cursor = editor().textCursor();
    // Without a positioned note, the editor cursor gives the line (block number + 1) and the code
    // points before it in its block.
    position = shell::LinePosition{cursor.blockNumber() + 1,
                                   code_points_before(cursor.block().text(), cursor.positionInBlock())};
  }
  const shell::ContextResult r =
      shell::resolve_measure_context(position, editor_line_text(position->line), shell::QT_MEASURE_OPS);
  if (!r.context) {
    // The refusal carries both its message and whether it counts as an error.
    report(r.refusal.status, r.refusal.error);
    return std::nullopt;
  }
  return r.context;
}

std::string NoteEdits::current_time_signature() const {
  try {
    // An Error from normalizing gives an empty string, which is then handed to the measure
    // planners.
    return normalize_time_signature(text::strip(_host.time_signature_text()));
  } catch (const Error&) {
    return {};
  }
}

bool NoteEdits::select_first_note_on_line(int line, int measure_index) {
  const std::optional<std::string> text = editor_line_text(line);
  if (!text) return false;
  ScoreLine measures;
  try {
    // Only this one line is parsed, to find its measures; a parse error returns false.
    measures = line_measures(*text, line);
  } catch (const Error&) {
    return false;
  }
  // measure_index is 0-based; an index out of range, or an empty measure, selects nothing.
  if (measure_index < 0 || measure_index >= static_cast<int>(measures.size())) return false;
  const Measure& m = measures[static_cast<std::size_t>(measure_index)];
  if (m.notes.empty()) return false;
  const Note& first = *m.notes.front();
  if (!first.src_line || !first.src_ord) return false;
  // Selects by (line, ord) key, with the selection signal.
  preview().set_selection_key(app::SelectionKey{*first.src_line, *first.src_ord}, true);
  return true;
}

void NoteEdits::apply_measure_edit(const shell::MeasureContext& context, const shell::LineEdit& edit,
                                   bool focus_preview) {
  // A plan without new text is only reported, with its error flag.
  if (!edit.new_text) {
    report(edit.status, edit.error);
    return;
  }
  if (!replace_score_line(context.line, *edit.new_text)) return;
  _host.refresh_now();
  // Only plans that name a measure get a new selection.
  if (edit.select_first_of) select_first_note_on_line(edit.select_first_of->first, edit.select_first_of->second);
  _host.update_title();
  if (focus_preview) {
    give_preview_focus();
  } else {
    _host.refocus_after_insert();
  }
  report(edit.status);
}

void NoteEdits::measure_insert_after() {
  const std::optional<shell::MeasureContext> ctx = resolve_measure_context();
  if (!ctx) return;
  // Inserting a measure hands focus back through refocus_after_insert, while the newline variant
  // below gives the preview focus.
  apply_measure_edit(*ctx, shell::measure_insert_after(*ctx, current_time_signature(), shell::QT_MEASURE_OPS),
                     false);
}

void NoteEdits::measure_insert_newline_after() {
  const std::optional<shell::MeasureContext> ctx = resolve_measure_context();
  if (!ctx) return;
  apply_measure_edit(
      *ctx, shell::measure_insert_newline_after(*ctx, current_time_signature(), shell::QT_MEASURE_OPS), true);
}

// No reselection: the refresh takes the selection from the editor cursor, which stands at the
// end of the rewritten line.
void NoteEdits::measure_delete() {
  const std::optional<shell::MeasureContext> ctx = resolve_measure_context();
  if (!ctx) return;
  apply_measure_edit(*ctx, shell::measure_delete(*ctx, shell::QT_MEASURE_OPS), false);
}

void NoteEdits::measure_copy_previous() {
  const std::optional<shell::MeasureContext> ctx = resolve_measure_context();
  if (!ctx) return;
  apply_measure_edit(*ctx, shell::measure_copy_previous(*ctx, shell::QT_MEASURE_OPS), false);
}

// ---- insert bar ----------------------------------------------------------------------------

QToolButton* NoteEdits::insert_button(const std::string& prefix, const std::string& suffix,
                                      const std::string& tooltip) {
  QToolButton* b = plain_tool_button(qs(button_label(prefix)), qs(tooltip));
  // prefix and suffix are copied into the lambda, so each button keeps its own text.
  connect(b, &QToolButton::clicked, this, guarded([this, prefix, suffix](bool) { insert_snippet(prefix, suffix); }));
  return b;
}

FloatingInsertBar* NoteEdits::build_insert_bar() {
  auto* bar = new FloatingInsertBar;

  WrapRow* row1 = button_row();
  // Digit buttons 1 to 7, then rest 0, each inserting only its digit with no suffix.
  for (char d = '1'; d <= '7'; ++d) {
    const std::string digit(1, d);
    row1->addWidget(insert_button(digit, "", with_tail("音符 " + digit, TAIL_EDIT)));
  }
  row1->addWidget(insert_button("0", "", with_tail("休止 0", TAIL_EDIT)));
  row1->add_divider(insert_separator());
  row1->addWidget(insert_button("#", "", with_tail("升半音 #", TAIL_EDIT)));
  // Paired buttons carry a suffix. apply_insert_to_selected_note recognizes only these bracket
  // pairs and the brace pair.
  row1->addWidget(insert_button("(", ")", with_tail("低八度 ()", TAIL_EDIT)));
  row1->addWidget(insert_button("[", "]", with_tail("高八度 []", TAIL_EDIT)));
  row1->addWidget(insert_button(",", "", with_tail("低八度 ,", TAIL_EDIT)));
  row1->addWidget(insert_button("'", "", with_tail("高八度 '", TAIL_EDIT)));

  WrapRow* row2 = button_row();
  row2->addWidget(insert_button("-", "", with_tail("延长 -", TAIL_EDIT)));
  row2->addWidget(insert_button("_", "", with_tail("减时 _", TAIL_EDIT)));
  row2->addWidget(insert_button(".", "", with_tail("附点 .", TAIL_EDIT)));
  row2->addWidget(insert_button("~", "", with_tail("连音 ~", TAIL_EDIT)));
  row2->addWidget(insert_button("{", "}", "三连音 {}（有选中：包/解三音；无选中：插到光标）"));
  row2->addWidget(insert_button("^", "", with_tail("倚音 ^", TAIL_EDIT)));
  row2->add_divider(insert_separator());
  row2->addWidget(insert_button(" | ", "", with_tail("小节线 |", TAIL_AFTER)));
  row2->addWidget(insert_button(" ||", "", with_tail("终止线 ||", TAIL_AFTER)));
  row2->addWidget(insert_button("|: ", "", with_tail("反复开始 |:", TAIL_AFTER)));
  row2->addWidget(insert_button(" :| ", "", with_tail("反复结束 :|", TAIL_AFTER)));
  row2->addWidget(insert_button("  ", "", std::string("空格（隔开音符；") + TAIL_AFTER + "）"));

  WrapRow* row3 = button_row();
  // Copied into a std::string so that + can join it with the literals below.
  const std::string measure_of = MEASURE_OF;
  QToolButton* insert = plain_tool_button(QStringLiteral("插小节"), qs("在" + measure_of + "后插入一个空小节"));
  QToolButton* remove = plain_tool_button(qs(shell::command_label("measure_delete", shell::Window::qt)), qs("删除" + measure_of));
  QToolButton* copy = plain_tool_button(qs(shell::command_label("measure_copy_previous", shell::Window::qt)), qs("把" + measure_of + "替换为上一小节的内容"));
  // The ids are string literals with static storage, so the string_views kept in _unbound_buttons
  // stay valid.
  for (auto [button, id] : {std::pair{insert, "measure_insert"}, std::pair{remove, "measure_delete"},
                            std::pair{copy, "measure_copy_previous"}}) {
    connect(button, &QToolButton::clicked, this, guarded([this, i = id](bool) { _commands->run(i); }));
    _unbound_buttons.emplace_back(button, id);
    row3->addWidget(button);
  }
  // Binds now if the registry is already registered; otherwise register_commands does it.
  bind_measure_buttons();
  row3->add_divider(insert_separator());
  QToolButton* chord = plain_tool_button(QStringLiteral("和弦 ▾"),
                                         QStringLiteral("插入和弦标记（有选中：插到该音后；无选中：插到光标）"));
  // InstantPopup opens the menu on any click.
  chord->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(chord);
  for (const char* name : {"[C]", "[G]", "[Am]", "[F]", "[Em]", "[Dm]"}) {
    QAction* a = menu->addAction(QString::fromUtf8(name));
    const std::string text = name;
    // Each chord entry inserts its own text as a prefix with no suffix, so with a note selected it
    // goes right after that note.
    connect(a, &QAction::triggered, this, guarded([this, text](bool) { insert_snippet(text); }));
  }
  chord->setMenu(menu);
  row3->addWidget(chord);

  for (WrapRow* row : {row1, row2, row3}) bar->body_layout()->addLayout(row);
  // Kept for insert_bar().
  _insert_bar = bar;
  return bar;
}

void NoteEdits::insert_snippet(const std::string& prefix, const std::string& suffix) {
  const Note* note = nullptr;
  // If catch-up fails, nothing is inserted; focus is only handed back.
  if (!fresh_selected_note(note)) {
    _host.refocus_after_insert();
    return;
  }
  // With a note selected, a digit from 0 to 7 becomes a degree edit, which may also advance the
  // selection.
  if (note && suffix.empty() && prefix.size() == 1 && std::string_view("12345670").find(prefix) != std::string_view::npos) {
    set_degree(prefix);
    _host.refocus_after_insert();
    return;
  }
  if (note) {
    if (apply_insert_to_selected_note(prefix, suffix)) {
      _host.refocus_after_insert();
      return;
    }
    // For a button with no structured edit, such as a barline, space or chord, the editor cursor
    // is moved behind the note so the text lands after it.
    collapse_editor_selection_after_note(*note);
  }
  // Reached with no selected note, or after the collapse above.
  editor().insert_snippet(qs(prefix), qs(suffix));
  report("已插入 " + button_label(prefix));
  _host.refocus_after_insert();
}

// True when the button became a structured edit, refused or not (a refusal is on the status
// line).
bool NoteEdits::apply_insert_to_selected_note(const std::string& prefix, const std::string& suffix) {
  // Paired buttons are matched before the empty-suffix rule; any other pair returns false and is
  // typed.
  if (prefix == "(" && suffix == ")") {
    set_octave_level(-1);
  } else if (prefix == "[" && suffix == "]") {
    set_octave_level(+1);
  } else if (prefix == "{" && suffix == "}") {
    toggle_selected_triplet();
  } else if (!suffix.empty()) {
    return false;
  } else if (prefix == "#") {
    toggle_sharp();
  } else if (prefix == "'") {
    pitch_octave(+1);
  } else if (prefix == ",") {
    pitch_octave(-1);
  } else if (prefix == "-") {
    bump_selected_duration(1, 0, false);
  } else if (prefix == "_") {
    bump_selected_duration(0, 1, false);
  } else if (prefix == ".") {
    bump_selected_duration(0, 0, true);
  } else if (prefix == "~") {
    toggle_selected_tie();
  } else if (prefix == "^") {
    toggle_selected_grace();
  } else {
    return false;
  }
  return true;
}

void NoteEdits::collapse_editor_selection_after_note(const Note& note) {
  // Needs line, column and head length; otherwise the fallback below is used.
  if (note.src_line && note.src_col && note.src_head_len) {
    const QTextBlock block = editor().document()->findBlockByNumber(*note.src_line - 1);
    if (block.isValid()) {
      // The end is in code points, right after the tail. Example: src_col 3, head 1, tail 2 gives
      // 5.
      const int end = *note.src_col - 1 + *note.src_head_len + note.src_tail_len.value_or(0);
      QTextCursor cursor(editor().document());
      cursor.setPosition(block.position() + utf16_offset(block.text(), end));
      editor().setTextCursor(cursor);
      return;
    }
  }
  QTextCursor cursor = editor().textCursor();
  // Without positions or a valid line, an existing selection collapses to its end; with no
  // selection the cursor stays where it is.
  if (!cursor.hasSelection()) return;
  cursor.setPosition(cursor.selectionEnd());
  editor().setTextCursor(cursor);
}

}  // namespace numbra::ui_qt
