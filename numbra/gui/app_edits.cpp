// NumbraApp: selection sync between preview and editor, note edits written back into the
// text, the insert toolbar and the measure operations.
#include <fmt/format.h>

#include "numbra/app/ui_tokens.h"
#include "numbra/gui/app.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/shell/measure_ops.h"
#include "numbra/shell/refresh.h"
#include "numbra/support/text.h"

namespace numbra::gui {

namespace {

using paths::CANVAS;
using paths::TEXT;
// The page label variable's name and the previous/next page buttons, in the order update_page_nav
// takes them.
const std::string PAGE_NAV[3] = {"_page_label_var", paths::PAGE_PREV, paths::PAGE_NEXT};

// Tk counts characters where the engine counts code points; the score text is in the
// basic plane, where the two agree.
std::string text_index(int line, int column) { return fmt::format("{}.{}", line, column); }

// Splits a Tk index such as "12.4" at its first dot into (12, 4). An index with no dot, an empty
// or non-numeric part, or a number too large for int gives nullopt instead of throwing.
std::optional<std::pair<int, int>> parse_index(const std::string& index) {
  const auto dot = index.find('.');
  if (dot == std::string::npos) return std::nullopt;
  try {
    return std::pair{std::stoi(index.substr(0, dot)), std::stoi(index.substr(dot + 1))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Counts code points rather than UTF-8 bytes, so the result can be used as a Tk column width for a
// line or a suffix.
int char_count(std::string_view s) { return static_cast<int>(text::to_u32(s).size()); }

}  // namespace

// Every position a note or measure edit uses comes from the last render; text typed since
// then (the debounce still running) has moved them, so redraw first and find the selected
// note again by its key.
void NumbraApp::ensure_fresh_positions() {
  // A synchronous render happens only while a debounce timer, the worker or a landing's second
  // turn is outstanding; otherwise the last render's positions already match the text.
  if (refresh_pending()) refresh_now();
}

// ---- selection ----------------------------------------------------------------------------

void NumbraApp::select_hit(const NoteHit* hit) {
  // A miss clears the selection and redraws, so the old highlight and the inspector empty; the
  // page and the editor cursor stay where they are.
  if (!hit) {
    sel_.reset();
    redraw_selection();
    return;
  }
  const Note* note = hit->note;
  // The selection is kept as a key, not as the hit pointer, because every refresh replaces the
  // hits.
  sel_ = shell::selection_key_of(note);
  // The page navigation is rebuilt only when goto_note_page returns true.
  if (preview_.goto_note_page(note, tk_.get_var("zoom_var"))) preview_.update_page_nav(PAGE_NAV[0], PAGE_NAV[1], PAGE_NAV[2]);
  preview_.scroll_to_note(note);
  redraw_selection();
  // The editor is updated last, after the preview has moved to the note.
  focus_note_in_text(note);
}

void NumbraApp::focus_note_in_text(const Note* note) {
  // All three source fields are needed to build a span. Without them the preview selection stands
  // but the editor shows nothing.
  if (!note || !note->src_line || !note->src_col || !note->src_head_len) return;
  // The insert mark set below fires the cursor handler. With syncing_ set, on_text_cursor_moved
  // returns at once instead of re-selecting from the cursor, and the guard clears the flag on
  // every exit.
  syncing_ = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{syncing_};
  const std::string start = text_index(*note->src_line, *note->src_col - 1);
  const std::string end = text_index(*note->src_line, *note->src_col - 1 + *note->src_head_len);
  // The tag is first removed from the whole text so only one note is highlighted. Its colours are
  // set from the UI tokens each time, then the cursor moves to the head's start and the editor
  // scrolls to it.
  tk_.try_eval(fmt::format("{0} tag remove note_sel 1.0 end; {0} tag configure note_sel -background {1} -foreground {2}; "
                           "{0} tag add note_sel {3} {4}; {0} mark set insert {3}; {0} see {3}",
                           TEXT, tcl_quote(UI["accent_bg"]), tcl_quote(UI["ink"]), start, end));
}

void NumbraApp::on_canvas_click(int x, int y) {
  // The canvas takes the focus so the preview's own key bindings, which are bound on the canvas,
  // apply after the click.
  tk_.try_eval("focus " + CANVAS);
  select_hit(preview_.find_hit(x, y));
}

void NumbraApp::on_canvas_right_click(int x, int y, int root_x, int root_y) {
  tk_.try_eval("focus " + CANVAS);
  const NoteHit* hit = preview_.find_hit(x, y);
  select_hit(hit);
  if (!hit) return;
  // Nothing of the hit is used after this: a menu item refreshes and replaces every hit.
  if (note_menu_.empty()) note_menu_ = paths::NOTE_MENU;
  tk_.try_eval(fmt::format("numbra::popup_note_menu {} {} {}", note_menu_, root_x, root_y));
}

void NumbraApp::on_text_cursor_moved() {
  // Without hits there is nothing to match the cursor against.
  if (syncing_ || preview_.render().hits.empty()) return;
  std::string index;
  if (!tk_.try_eval(TEXT + " index insert", &index)) return;
  const auto at = parse_index(index);
  if (!at) return;
  // The column is turned back from Tk's 0-based form to the 1-based source column that the hits
  // carry.
  const auto i = shell::hit_at_cursor(preview_.render().hits, at->first, at->second + 1);
  if (!i) return;
  const Note* note = preview_.render().hits[*i].note;
  // This matches select_hit except that the editor is left alone, since the cursor is already in
  // it.
  sel_ = shell::selection_key_of(note);
  if (preview_.goto_note_page(note, tk_.get_var("zoom_var"))) preview_.update_page_nav(PAGE_NAV[0], PAGE_NAV[1], PAGE_NAV[2]);
  preview_.scroll_to_note(note);
  redraw_selection();
}

// ---- writing back ---------------------------------------------------------------------------

bool NumbraApp::replace_text_span(int line, int start, int end, const std::string& text, std::string_view failure) {
  // If any Tk step throws, the status shows `failure` followed by the Tcl message, and the span
  // may be left partly rewritten.
  try {
    // Separators on both sides: the rewrite is one undo step, and the user's next typing
    // does not merge into it.
    // The automatic separator between a delete and an insert would split the step.
    const std::string autoseparators = tk_.eval(TEXT + " cget -autoseparators");
    tk_.eval(TEXT + " edit separator; " + TEXT + " configure -autoseparators 0");
    struct Restore {
      Tk& tk;
      // The reference is to the local above, which is declared earlier and so outlives this guard.
      const std::string& value;
      ~Restore() { tk.try_eval(TEXT + " configure -autoseparators " + value); }
    } restore{tk_, autoseparators};
    // This is set before the delete so that whatever observes the text change can tell the change
    // came from here. It is cleared again only when a step fails.
    own_text_edit_ = true;
    // The delete and the insert are both on one line with 0-based character columns. The insert
    // goes at the same start, so the new text takes the old span's place.
    tk_.call({TEXT, "delete", text_index(line, start), text_index(line, end)});
    tk_.call({TEXT, "insert", text_index(line, start), text});
    tk_.eval(TEXT + " edit separator");
    return true;
  } catch (const TclError& e) {
    own_text_edit_ = false;
    set_status(std::string(failure) + e.what(), true);
    return false;
  }
}

// This replaces only from the span start to head_end; the rest of the note's span stays as
// written.
bool NumbraApp::replace_note_head(const Note& note, const std::string& text) {
  const auto span = shell::note_span(note);
  if (!note.src_line || !span) {
    set_status(shell::NO_SOURCE_POSITION, true);
    return false;
  }
  return replace_text_span(*note.src_line, span->start, span->head_end, text, "回写失败：");
}

// This replaces the note's whole span, from start to end.
bool NumbraApp::replace_note_span(const Note& note, const std::string& text) {
  const auto span = shell::note_span(note);
  if (!note.src_line || !span) {
    set_status(shell::NO_SOURCE_POSITION, true);
    return false;
  }
  return replace_text_span(*note.src_line, span->start, span->end, text, "回写失败：");
}

// ---- note edits -------------------------------------------------------------------------------

void NumbraApp::set_note_duration(int underline, bool dotted, int dashes) {
  // Fresh positions come first: sel_note and the span below must describe the text as it stands
  // now.
  ensure_fresh_positions();
  const Note* note = sel_note();
  if (!note) {
    set_status(shell::PICK_NOTE_FIRST);
    return;
  }
  const shell::NoteEdit edit =
      shell::plan_duration_edit(*note, {underline, dotted, dashes}, std::nullopt, shell::TK_GRACE_NO_DURATION);
  if (edit.refusal) {
    set_status(*edit.refusal, true);
    return;
  }
  // An edit that changes nothing writes nothing and leaves the status alone.
  if (!edit.changed()) return;
  if (!replace_note_span(*note, edit.after)) return;
  // The preview is refreshed at once, so the hits and the selection match the rewritten text
  // before the status reports the change.
  refresh_now();
  set_status(shell::edit_status_text("时值", edit));
}

void NumbraApp::apply_rhythm(const shell::RhythmPreset& preset) {
  ensure_fresh_positions();
  const Note* note = sel_note();
  if (!note) {
    // With no note selected, the preset's text is typed at the cursor with a trailing space, so
    // the next token stays separate. For example, "1 2" is inserted as "1 2 ".
    std::string text(preset.insert_text);
    if (!text::ends_with(text, " ")) text += " ";
    insert_at_cursor(text);
    set_status(fmt::format("插入节奏「{}」", preset.label));
    return;
  }
  // Grace notes are refused before any plan is made.
  if (note->grace) {
    set_status("倚音不能套节奏型", true);
    return;
  }
  // A one-step preset is just a duration change on the selected note. The second freshness check
  // inside set_note_duration finds nothing pending.
  if (preset.steps.size() == 1) {
    const shell::DurationCounts& step = preset.steps.front();
    set_note_duration(step.underlines, step.dotted, step.dashes);
    return;
  }
  apply_multi_rhythm(*note, preset);
}

void NumbraApp::apply_multi_rhythm(const Note& start, const shell::RhythmPreset& preset) {
  std::vector<const Note*> line_notes;
  // This collects the notes on the start note's source line, in hit order, as the peers that the
  // multi-note plan may rewrite.
  for (const NoteHit& h : preview_.render().hits)
    if (h.note && start.src_line && h.note->src_line == start.src_line) line_notes.push_back(h.note);
  const std::optional<std::string> line = start.src_line ? score_line_text(*start.src_line) : std::nullopt;
  if (!line) {
    set_status("源码位置不完整，无法套节奏", true);
    return;
  }
  // The anchor of added notes is the last rewritten peer in note order (the rightmost),
  // which is what the presets' own examples give.
  const shell::RhythmEdit edit = shell::plan_multi_rhythm(*line, line_notes, start, preset.steps);
  if (!edit.refusal.empty()) {
    set_status(edit.refusal, true);
    return;
  }
  // No new line, or an identical one, means nothing to write and no status.
  if (!edit.new_line || *edit.new_line == *line) return;
  // The whole line is replaced, from column 0 to its length in characters, as one undo step.
  if (!replace_text_span(*start.src_line, 0, char_count(*line), *edit.new_line, "套节奏失败：")) return;
  refresh_now();
  set_status(fmt::format("节奏「{}」已套用", preset.label));
}

void NumbraApp::edit_note(shell::HeadChange change) {
  ensure_fresh_positions();
  const Note* note = sel_note();
  if (!note) {
    set_status(shell::PICK_NOTE_FIRST);
    return;
  }
  const shell::NoteEdit edit = shell::plan_head_edit(*note, change);
  if (edit.refusal) {
    set_status(*edit.refusal, true);
    return;
  }
  if (!edit.changed()) return;
  // Head changes rewrite only the head, so the duration marks after it survive.
  if (!replace_note_head(*note, edit.after)) return;
  refresh_now();
  set_status(shell::edit_status_text(shell::head_change_word(change), edit));
}

void NumbraApp::pitch_step(int direction) {
  // Any direction that is not positive, including 0, steps down.
  edit_note(direction > 0 ? shell::HeadChange::StepUp : shell::HeadChange::StepDown);
}

void NumbraApp::pitch_octave(int direction) {
  edit_note(direction > 0 ? shell::HeadChange::OctaveUp : shell::HeadChange::OctaveDown);
}

void NumbraApp::toggle_sharp() { edit_note(shell::HeadChange::ToggleSharp); }

// ---- insert toolbar ---------------------------------------------------------------------------

void NumbraApp::insert_at_cursor(const std::string& prefix, const std::string& suffix) {
  // Typing from the toolbar is the user's change; a rhythm preset's status comes after it.
  user_changed();
  // Setting this flag marks the insert as this code's own text change. It is cleared again if Tk
  // fails, and then no preview is scheduled.
  own_text_edit_ = true;
  try {
    tk_.eval("focus " + TEXT);
    // A current selection is deleted first, so the insert replaces it as typing would.
    if (!tk_.eval(TEXT + " tag ranges sel").empty()) tk_.eval(TEXT + " delete sel.first sel.last");
    tk_.call({TEXT, "insert", "insert", prefix + suffix});
    // With a suffix, the cursor is moved back by the suffix's length so it sits between prefix and
    // suffix. For example, "(" plus ")" inserted at 2.3 leaves insert at 2.5, which moves it to
    // 2.4; the column is clamped at 0.
    if (!suffix.empty()) {
      const auto at = parse_index(tk_.eval(TEXT + " index insert"));
      if (at) tk_.call({TEXT, "mark", "set", "insert", text_index(at->first, std::max(0, at->second - char_count(suffix)))});
    }
    tk_.eval(TEXT + " see insert");
  } catch (const TclError&) {
    own_text_edit_ = false;
    return;
  }
  // Unlike the note edits, this schedules a debounced preview, as typing does, instead of
  // refreshing now.
  update_editor_visuals();
  schedule_preview();
}

// ---- measure operations -------------------------------------------------------------------------

std::optional<std::string> NumbraApp::score_line_text(int line) {
  std::string last;
  // Tk's text always ends in a newline, so "end - 1 chars" names the last real line. Line numbers
  // below 1 or past that line give nullopt.
  if (line < 1 || !tk_.try_eval(TEXT + " index {end - 1 chars}", &last)) return std::nullopt;
  const auto end = parse_index(last);
  if (!end || line > end->first) return std::nullopt;
  std::string text;
  if (!tk_.try_eval(fmt::format("{0} get {1}.0 {{{1}.0 lineend}}", TEXT, line), &text)) return std::nullopt;
  return text;
}

bool NumbraApp::replace_score_line(int line, const std::string& text) {
  const std::optional<std::string> old = score_line_text(line);
  // When the line cannot be read, the span is empty, so the text is inserted at column 0 instead
  // of replacing anything.
  return replace_text_span(line, 0, old ? char_count(*old) : 0, text, "小节编辑失败：");
}

void NumbraApp::run_measure_op(int which) {
  ensure_fresh_positions();
  std::optional<shell::LinePosition> position;
  // The selected note's position wins, converted to a 0-based column. Otherwise the editor's
  // insert cursor is used.
  if (const Note* note = sel_note(); note && note->src_line && note->src_col) {
    position = shell::LinePosition{*note->src_line, *note->src_col - 1};
  } else {
    std::string index;
    if (tk_.try_eval(TEXT + " index insert", &index))
      if (const auto at = parse_index(index)) position = shell::LinePosition{at->first, at->second};
  }
  const std::optional<std::string> line = position ? score_line_text(position->line) : std::nullopt;
  const shell::ContextResult context = shell::resolve_measure_context(position, line, shell::TK_MEASURE_OPS);
  if (!context.context) {
    set_status(context.refusal.status, context.refusal.error);
    return;
  }
  shell::LineEdit edit;
  // 0 inserts a measure after, using the header's time signature; 1 deletes; any other value
  // copies the previous measure.
  if (which == 0) {
    const std::string ts = shell::read_time_signature_field(tk_.get_var("time_var"), shell::TK_HEADER_READ).value;
    edit = shell::measure_insert_after(*context.context, ts, shell::TK_MEASURE_OPS);
  } else if (which == 1) {
    edit = shell::measure_delete(*context.context, shell::TK_MEASURE_OPS);
  } else {
    edit = shell::measure_copy_previous(*context.context, shell::TK_MEASURE_OPS);
  }
  // An operation with no new text reports its status, with its own error flag, and writes nothing.
  if (!edit.new_text) {
    set_status(edit.status, edit.error);
    return;
  }
  // The line written is the one the context resolved.
  if (!replace_score_line(context.context->line, *edit.new_text)) return;
  refresh_now();
  set_status(edit.status);
}

void NumbraApp::measure_insert_after() { run_measure_op(0); }
void NumbraApp::measure_delete() { run_measure_op(1); }
void NumbraApp::measure_copy_previous() { run_measure_op(2); }

}  // namespace numbra::gui
