/*
 * Connects clicks on the preview canvas and cursor moves in the score text to a selected note, and
 * writes note, rhythm and measure edits back into the Tk text widget. The selection is kept as a
 * key in sel_ and resolved against the current render's hits; sel_of_next_render_ marks a key that
 * names a note of the coming redraw rather than of the page shown. Each edit first calls
 * ensure_fresh_positions to bring stale render positions up to date, then plans the change through
 * the shell layer. It then replaces a span of text as one undo step, and redraw_after_rewrite
 * refreshes the page. Both register_commands overloads expose these actions, one to Tcl and one to
 * the shell command registry.
 */
#include "numbra/gui/note_edits.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "numbra/app/ui_tokens.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/measure_ops.h"
#include "numbra/shell/refresh.h"
#include "numbra/support/text.h"

namespace numbra::gui {

namespace {

using paths::CANVAS;
using paths::TEXT;
// The page label variable and the previous and next button paths, in the order update_page_nav
// takes them.
const std::string PAGE_NAV[3] = {"_page_label_var", paths::PAGE_PREV, paths::PAGE_NEXT};

// Tk counts characters where the engine counts code points; the score text is in the
// basic plane, where the two agree.
std::string text_index(int line, int column) { return fmt::format("{}.{}", line, column); }

// Splits a Tk "line.column" index. Text without a dot, or with a half that does not start with a
// number, gives nullopt. stoi stops at the first non-digit, so "3.5x" still parses as (3, 5).
std::optional<std::pair<int, int>> parse_index(const std::string& index) {
  const auto dot = index.find('.');
  if (dot == std::string::npos) return std::nullopt;
  try {
    return std::pair{std::stoi(index.substr(0, dot)), std::stoi(index.substr(dot + 1))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Length in code points, the unit Tk indices count in this text.
int char_count(std::string_view s) { return static_cast<int>(text::to_u32(s).size()); }

// The note context menu: the rows of the shell's table, run by id.
std::string note_menu_items() {
  // An empty id in the shell's table becomes a menu separator "-". Any other id becomes a two-item
  // list: its label and the Tcl command that runs it.
  std::vector<std::string> items;
  for (std::string_view id : shell::note_menu_ids(shell::Window::tk))
    items.push_back(id.empty() ? "-"
                               : tcl_list({std::string(shell::command_label(id, shell::Window::tk)),
                                           "numbra::run_command " + std::string(id)}));
  return tcl_list(items);
}

}  // namespace

NoteEdits::NoteEdits(Tk& tk, PreviewCanvas& preview, Host host) : tk_(tk), preview_(preview), host_(std::move(host)) {}

void NoteEdits::register_commands() {
  // Registers a Tcl command that ignores its arguments.
  auto simple = [this](const std::string& name, std::function<void()> fn) {
    tk_.command("numbra::" + name, std::move(fn));
  };
  simple("on_text_cursor_moved", [this] { on_text_cursor_moved(); });
  simple("preview_painted", [this] { page_painted(); });
  tk_.command("numbra::set_note_duration", [this](const Args& a) {
    // The arguments are the underline count, the dotted flag (any nonzero value is true) and the
    // dash count.
    set_note_duration(arg_int(a, 0), arg_int(a, 1) != 0, arg_int(a, 2));
    return std::string();
  });
  tk_.command("numbra::on_canvas_click", [this](const Args& a) {
    on_canvas_click(arg_int(a, 0), arg_int(a, 1));
    return std::string();
  });
  tk_.command("numbra::on_canvas_right_click", [this](const Args& a) {
    on_canvas_right_click(arg_int(a, 0), arg_int(a, 1), arg_int(a, 2), arg_int(a, 3));
    return std::string();
  });
  tk_.command("numbra::insert_at_cursor", [this](const Args& a) {
    // Missing arguments become empty strings, so the command accepts zero, one or two arguments.
    insert_at_cursor(a.empty() ? std::string() : a[0], a.size() > 1 ? a[1] : std::string());
    return std::string();
  });
  tk_.command("numbra::apply_rhythm", [this](const Args& a) {
    // An index outside the preset table, or a missing argument (which defaults to -1), is silently
    // ignored.
    const int i = arg_int(a, 0, -1);
    if (i >= 0 && i < static_cast<int>(shell::RHYTHM_PRESETS.size()))
      apply_rhythm(shell::RHYTHM_PRESETS[static_cast<std::size_t>(i)]);
    return std::string();
  });
}

void NoteEdits::register_commands(shell::CommandRegistry& commands) {
  commands.add("pitch_up", [this] { pitch_step(1); });
  commands.add("pitch_down", [this] { pitch_step(-1); });
  commands.add("octave_up", [this] { pitch_octave(1); });
  commands.add("octave_down", [this] { pitch_octave(-1); });
  commands.add("toggle_sharp", [this] { toggle_sharp(); });
  commands.add("measure_insert", [this] { measure_insert_after(); });
  commands.add("measure_delete", [this] { measure_delete(); });
  commands.add("measure_copy_previous", [this] { measure_copy_previous(); });
}

// Every position a note or measure edit uses comes from the last render; text typed since
// then has moved them. The note picked on that page is found where the typing moved it: the
// page is redrawn, and its landing carries the selection there.
bool NoteEdits::ensure_fresh_positions() {
  // A selection waiting for the next render has no note on this page, so nothing is passed on to
  // be carried.
  const Note* picked = sel_of_next_render_ ? nullptr : selected_note();
  if (shell::catch_up_for_edit(host_.trail(), picked, [this] { host_.refresh_now(); },
                               [this] { return selected_note() != nullptr; }))
    return true;
  // Reached when the catch-up reports failure; the edit is abandoned and the user is told the note
  // is gone.
  status(shell::NOTE_GONE);
  return false;
}

// An edit keeps the selected note's line and ordinal: its key names the same note of the
// redrawn text, which the edit itself rewrote.
void NoteEdits::redraw_after_rewrite() {
  // Only an existing selection is carried. With none, the next render keeps nothing selected.
  sel_of_next_render_ = sel_.has_value();
  host_.refresh_now();
}

std::optional<app::SelectionKey> NoteEdits::carried_selection(const std::vector<NoteHit>& hits,
                                                              std::uint64_t revision, std::string_view body) const {
  // A key set by an edit is returned as it is, since it already names the rewritten note;
  // otherwise the picked note's key is mapped onto the new hits through the edit trail.
  if (sel_of_next_render_) return sel_;
  const Note* picked = selected_note();
  if (!picked) return std::nullopt;
  return shell::carried_key(host_.trail(), *picked, hits, revision, body);
}

// ---- selection ----------------------------------------------------------------------------

const Note* NoteEdits::selected_note() const {
  if (sel_of_next_render_) return nullptr;  // not a note of the page shown
  const NoteHit* hit = shell::hit_for_key(preview_.render().hits, sel_);
  return hit ? hit->note : nullptr;
}

void NoteEdits::drop_stale_selection() {
  // A key whose note is not among the current hits is cleared, together with its highlight in the
  // text.
  if (sel_ && !shell::hit_for_key(preview_.render().hits, sel_)) {
    sel_.reset();
    clear_text_highlight();
  }
}

// With no note selected the editor marks none.
void NoteEdits::clear_text_highlight() { tk_.try_eval(TEXT + " tag remove note_sel 1.0 end"); }

void NoteEdits::select_hit(const NoteHit* hit) {
  // A miss clears the selection, so a click on empty canvas deselects.
  if (!hit) {
    sel_.reset();
    clear_text_highlight();
    host_.redraw_selection();
    return;
  }
  const Note* note = hit->note;
  sel_ = shell::selection_key_of(note);
  sel_of_next_render_ = false;
  // The navigation widgets are updated only when the view actually moved to another page.
  if (preview_.goto_note_page(note, host_.zoom())) preview_.update_page_nav(PAGE_NAV[0], PAGE_NAV[1], PAGE_NAV[2]);
  preview_.scroll_to_note(note);
  host_.redraw_selection();
  focus_note_in_text(note);
}

void NoteEdits::focus_note_in_text(const Note* note) {
  // Notes without a complete source position (line, column and head length) are not highlighted.
  if (!note || !note->src_line || !note->src_col || !note->src_head_len) return;
  // A note of a page older than the text stands where the typing since moved it; a note the
  // typing removed has no head to highlight.
  const shell::EditTrail& trail = host_.trail();
  const std::optional<shell::LinePosition> at =
      trail.stale() ? trail.now(*note) : shell::LinePosition{*note->src_line, *note->src_col - 1};
  if (!at) return;
  // on_text_cursor_moved returns early while syncing_ is set, so the insert-mark move below is not
  // taken for a user cursor move. The guard clears the flag on every exit, including an exception.
  syncing_ = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{syncing_};
  const std::string start = text_index(at->line, at->column);
  const std::string end = text_index(at->line, at->column + *note->src_head_len);
  tk_.try_eval(fmt::format("{0} tag remove note_sel 1.0 end; {0} tag configure note_sel -background {1} -foreground {2}; "
                           "{0} tag add note_sel {3} {4}; {0} mark set insert {3}; {0} see {3}",
                           TEXT, tcl_quote(UI["accent_bg"]), tcl_quote(UI["ink"]), start, end));
}

void NoteEdits::keep_page_before(std::uint64_t revision, std::string body) {
  // The parsed render is held by shared ownership together with the taken hits, so what those hits
  // refer to stays alive after the page is replaced.
  std::shared_ptr<const void> keep = preview_.render().parsed;
  const shell::PagePlace place = preview_.place();
  press_page_.replaced(preview_.take_hits(), std::move(keep), place, host_.trail(), revision, std::move(body));
}

const NoteHit* NoteEdits::pressed_hit(int x, int y) {
  // With no earlier page held, the hit comes straight from the canvas. Otherwise the press is
  // resolved on the held page and mapped to the current hits, with a status when its note no
  // longer exists.
  if (!press_page_.holds()) return preview_.find_hit(x, y);
  const shell::PressPick pick = press_page_.pick(x, y, preview_.render().hits);
  if (pick.gone) status(shell::NOTE_GONE);
  return pick.hit;
}

void NoteEdits::on_canvas_click(int x, int y) {
  // Focus moves to the canvas so that key commands act on the preview.
  tk_.try_eval("focus " + CANVAS);
  select_hit(pressed_hit(x, y));
}

void NoteEdits::on_canvas_right_click(int x, int y, int root_x, int root_y) {
  tk_.try_eval("focus " + CANVAS);
  const NoteHit* hit = pressed_hit(x, y);
  select_hit(hit);
  if (!hit) return;
  // Nothing of the hit is used after this: a menu item refreshes and replaces every hit.
  if (note_menu_.empty()) note_menu_ = paths::NOTE_MENU;
  tk_.try_eval(fmt::format("numbra::popup_note_menu {} {} {} {}", note_menu_, root_x, root_y, tcl_quote(note_menu_items())));
}

void NoteEdits::on_text_cursor_moved() {
  // Skipped while focus_note_in_text is moving the cursor itself, and when the page has no hits to
  // match.
  if (syncing_ || preview_.render().hits.empty()) return;
  std::string index;
  if (!tk_.try_eval(TEXT + " index insert", &index)) return;
  auto at = parse_index(index);
  if (!at) return;
  // The page shown may be of an older text: the cursor is looked for there, and inside text
  // typed since it is on no note of that page.
  if (const shell::EditTrail& trail = host_.trail(); trail.stale()) {
    const std::optional<shell::LinePosition> shown =
        trail.back({at->first, at->second}, trail.shown_revision(), trail.shown_text());
    if (!shown) return;
    at = std::pair{shown->line, shown->column};
  }
  // Tk's 0-based column is passed as 1-based, matching the source columns the notes carry.
  const auto i = shell::hit_at_cursor(preview_.render().hits, at->first, at->second + 1);
  if (!i) return;
  const Note* note = preview_.render().hits[*i].note;
  sel_ = shell::selection_key_of(note);
  sel_of_next_render_ = false;
  if (preview_.goto_note_page(note, host_.zoom())) preview_.update_page_nav(PAGE_NAV[0], PAGE_NAV[1], PAGE_NAV[2]);
  preview_.scroll_to_note(note);
  host_.redraw_selection();
}

// ---- writing back ---------------------------------------------------------------------------

bool NoteEdits::replace_text_span(int line, int start, int end, const std::string& text, std::string_view failure) {
  try {
    // Separators on both sides: the rewrite is one undo step, and the user's next typing
    // does not merge into it.
    // The automatic separator between a delete and an insert would split the step.
    const std::string autoseparators = tk_.eval(TEXT + " cget -autoseparators");
    tk_.eval(TEXT + " edit separator; " + TEXT + " configure -autoseparators 0");
    struct Restore {
      Tk& tk;
      const std::string& value;
      ~Restore() { tk.try_eval(TEXT + " configure -autoseparators " + value); }
    } restore{tk_, autoseparators};
    // The cursor keeps its place in the text around the rewrite; Tk would carry it past
    // the new text, to the line's end after a measure operation, and the next operation
    // would act on the line's last measure.
    int cursor_line = 0, cursor_col = 0;
    const bool cursor_known =
        std::sscanf(tk_.eval(TEXT + " index insert").c_str(), "%d.%d", &cursor_line, &cursor_col) == 2;
    // Marks the coming change as made by this code; the mark is withdrawn only when a Tcl error
    // stops the rewrite.
    host_.own_text_edit(true);
    tk_.call({TEXT, "delete", text_index(line, start), text_index(line, end)});
    tk_.call({TEXT, "insert", text_index(line, start), text});
    // A cursor before the span, or on another line, is untouched. One at or after the span's end
    // shifts by the length change, and one inside the span is clamped to the new text's end. For
    // example, when span 4..6 is replaced by 3 characters, cursor 8 goes to 9, cursor 6 goes to 7
    // and cursor 5 stays at 5.
    if (cursor_known && cursor_line == line && cursor_col >= start) {
      const int length = char_count(text);
      cursor_col = cursor_col >= end ? cursor_col + length - (end - start) : std::min(cursor_col, start + length);
      tk_.eval(TEXT + " mark set insert " + text_index(line, cursor_col));
    }
    tk_.eval(TEXT + " edit separator");
    return true;
  } catch (const TclError& e) {
    // After a Tcl error the restore guard has already reset autoseparators while unwinding; the
    // error text follows the given failure prefix in the status.
    host_.own_text_edit(false);
    status(std::string(failure) + e.what(), true);
    return false;
  }
}

bool NoteEdits::replace_note_head(const Note& note, const std::string& text) { return rewrite_note(note, text, false); }

bool NoteEdits::replace_note_span(const Note& note, const std::string& text) { return rewrite_note(note, text, true); }

// with_tail replaces the whole note span; otherwise only the head is replaced and the text after
// it is kept.
bool NoteEdits::rewrite_note(const Note& note, const std::string& text, bool with_tail) {
  const auto span = shell::note_span(note);
  // Without a source line or a computable span there is nothing to rewrite.
  if (!note.src_line || !span) {
    status(shell::NO_SOURCE_POSITION, true);
    return false;
  }
  return replace_text_span(*note.src_line, span->start, with_tail ? span->end : span->head_end, text, "回写失败：");
}

// ---- note edits -------------------------------------------------------------------------------

void NoteEdits::set_note_duration(int underline, bool dotted, int dashes) {
  if (!ensure_fresh_positions()) return;
  const Note* note = selected_note();
  if (!note) {
    status(shell::PICK_NOTE_FIRST);
    return;
  }
  const shell::NoteEdit edit =
      shell::plan_duration_edit(*note, {underline, dotted, dashes}, shell::TK_GRACE_NO_DURATION);
  if (edit.refusal) {
    status(*edit.refusal, true);
    return;
  }
  // An unchanged plan writes nothing, so no empty undo step or redraw is made.
  if (!edit.changed()) return;
  if (!replace_note_span(*note, edit.after)) return;
  redraw_after_rewrite();
  status(shell::edit_status_text("时值", edit));
}

void NoteEdits::apply_rhythm(const shell::RhythmPreset& preset) {
  if (!ensure_fresh_positions()) return;
  const Note* note = selected_note();
  if (!note) {
    std::string text(preset.insert_text);
    // With no note selected, the preset text is typed at the cursor, ending with a space so the
    // next entry stays separate.
    if (!text::ends_with(text, " ")) text += " ";
    insert_at_cursor(text);
    status(fmt::format("插入节奏「{}」", preset.label));
    return;
  }
  if (note->grace) {
    status("倚音不能套节奏型", true);
    return;
  }
  // A one-step preset is just a duration change of the selected note, with that function's own
  // checks and status.
  if (preset.steps.size() == 1) {
    const shell::DurationCounts& step = preset.steps.front();
    set_note_duration(step.underlines, step.dotted, step.dashes);
    return;
  }
  apply_multi_rhythm(*note, preset);
}

void NoteEdits::apply_multi_rhythm(const Note& start, const shell::RhythmPreset& preset) {
  std::vector<const Note*> line_notes;
  for (const NoteHit& h : preview_.render().hits)
    if (h.note && start.src_line && h.note->src_line == start.src_line) line_notes.push_back(h.note);
  const std::optional<std::string> line = start.src_line ? score_line_text(*start.src_line) : std::nullopt;
  if (!line) {
    status("源码位置不完整，无法套节奏", true);
    return;
  }
  // The anchor of added notes is the last rewritten peer in note order (the rightmost),
  // which is what the presets' own examples give.
  const shell::RhythmEdit edit = shell::plan_multi_rhythm(*line, line_notes, start, preset.steps);
  if (!edit.refusal.empty()) {
    status(edit.refusal, true);
    return;
  }
  // No new line, or one equal to the old, means there is nothing to write.
  if (!edit.new_line || *edit.new_line == *line) return;
  // The whole line is replaced, from column 0 to its length in characters.
  if (!replace_text_span(*start.src_line, 0, char_count(*line), *edit.new_line, "套节奏失败：")) return;
  redraw_after_rewrite();
  status(fmt::format("节奏「{}」已套用", preset.label));
}

void NoteEdits::edit_note(shell::HeadChange change) {
  if (!ensure_fresh_positions()) return;
  const Note* note = selected_note();
  if (!note) {
    status(shell::PICK_NOTE_FIRST);
    return;
  }
  const shell::NoteEdit edit = shell::plan_head_edit(*note, change);
  if (edit.refusal) {
    status(*edit.refusal, true);
    return;
  }
  if (!edit.changed()) return;
  if (!replace_note_head(*note, edit.after)) return;
  redraw_after_rewrite();
  status(shell::edit_status_text(shell::head_change_word(change), edit));
}

void NoteEdits::pitch_step(int direction) {
  edit_note(direction > 0 ? shell::HeadChange::StepUp : shell::HeadChange::StepDown);
}

void NoteEdits::pitch_octave(int direction) {
  edit_note(direction > 0 ? shell::HeadChange::OctaveUp : shell::HeadChange::OctaveDown);
}

void NoteEdits::toggle_sharp() { edit_note(shell::HeadChange::ToggleSharp); }

// ---- insert toolbar ---------------------------------------------------------------------------

void NoteEdits::insert_at_cursor(const std::string& prefix, const std::string& suffix) {
  // Typing from the toolbar is the user's change; a rhythm preset's status comes after it.
  host_.user_changed();
  // Marks the insertion as made by this code; the mark is withdrawn if a Tcl error stops it.
  host_.own_text_edit(true);
  try {
    tk_.eval("focus " + TEXT);
    // Selected text is replaced by the insertion, as typing would replace it.
    if (!tk_.eval(TEXT + " tag ranges sel").empty()) tk_.eval(TEXT + " delete sel.first sel.last");
    tk_.call({TEXT, "insert", "insert", prefix + suffix});
    if (!suffix.empty()) {
      // With a suffix, the cursor moves back by the suffix's length (not below column 0) and ends
      // between prefix and suffix; for example, inserting "(" and ")" leaves it inside the
      // brackets.
      const auto at = parse_index(tk_.eval(TEXT + " index insert"));
      if (at) tk_.call({TEXT, "mark", "set", "insert", text_index(at->first, std::max(0, at->second - char_count(suffix)))});
    }
    tk_.eval(TEXT + " see insert");
  } catch (const TclError&) {
    host_.own_text_edit(false);
    return;
  }
  host_.update_editor_visuals();
  host_.schedule_preview();
}

// ---- measure operations -------------------------------------------------------------------------

std::optional<std::string> NoteEdits::score_line_text(int line) {
  std::string last;
  // "end - 1 chars" gives the last real line, since Tk's end index lies past a final newline.
  // Lines outside 1..last give nullopt.
  if (line < 1 || !tk_.try_eval(TEXT + " index {end - 1 chars}", &last)) return std::nullopt;
  const auto end = parse_index(last);
  if (!end || line > end->first) return std::nullopt;
  std::string text;
  // Reads from column 0 to the line's end, without the newline.
  if (!tk_.try_eval(fmt::format("{0} get {1}.0 {{{1}.0 lineend}}", TEXT, line), &text)) return std::nullopt;
  return text;
}

bool NoteEdits::replace_score_line(int line, const std::string& text) {
  const std::optional<std::string> old = score_line_text(line);
  // A line that cannot be read counts as empty, so the new text is inserted and nothing is
  // deleted.
  return replace_text_span(line, 0, old ? char_count(*old) : 0, text, "小节编辑失败：");
}

void NoteEdits::run_measure_op(int which) {
  if (!ensure_fresh_positions()) return;
  std::optional<shell::LinePosition> position;
  // The selected note's position is preferred, converted to a 0-based column; without one, the
  // text cursor's position is used.
  if (const Note* note = selected_note(); note && note->src_line && note->src_col) {
    position = shell::LinePosition{*note->src_line, *note->src_col - 1};
  } else {
    std::string index;
    if (tk_.try_eval(TEXT + " index insert", &index))
      if (const auto at = parse_index(index)) position = shell::LinePosition{at->first, at->second};
  }
  const std::optional<std::string> line = position ? score_line_text(position->line) : std::nullopt;
  const shell::ContextResult context = shell::resolve_measure_context(position, line, shell::TK_MEASURE_OPS);
  if (!context.context) {
    status(context.refusal.status, context.refusal.error);
    return;
  }
  shell::LineEdit edit;
  // which is 0 to insert a measure after the context, 1 to delete it, and any other value to copy
  // the previous measure.
  if (which == 0) {
    // Only insertion needs the header's time signature, read through the Tk header rules.
    const std::string ts = shell::read_time_signature_field(host_.time_signature(), shell::TK_HEADER_READ).value;
    edit = shell::measure_insert_after(*context.context, ts, shell::TK_MEASURE_OPS);
  } else if (which == 1) {
    edit = shell::measure_delete(*context.context, shell::TK_MEASURE_OPS);
  } else {
    edit = shell::measure_copy_previous(*context.context, shell::TK_MEASURE_OPS);
  }
  if (!edit.new_text) {
    status(edit.status, edit.error);
    return;
  }
  // The line rewritten is the one the context resolved, which need not be the position's line.
  if (!replace_score_line(context.context->line, *edit.new_text)) return;
  redraw_after_rewrite();
  status(edit.status);
}

void NoteEdits::measure_insert_after() { run_measure_op(0); }
void NoteEdits::measure_delete() { run_measure_op(1); }
void NoteEdits::measure_copy_previous() { run_measure_op(2); }

}  // namespace numbra::gui
