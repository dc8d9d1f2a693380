#pragma once
// The Tk window's note and measure edits: the selected note and its sync with the score
// text, note edits written back into the text as one undo step each, rhythm presets, typing
// at the cursor from the insert toolbar, the measure operations and the note context menu.
// Positions come from the preview's last render; the window supplies the rest through Host.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "numbra/shell/commands.h"
#include "numbra/app/preview.h"
#include "numbra/gui/preview_canvas.h"
#include "numbra/gui/tk_bridge.h"
#include "numbra/shell/edit_trail.h"
#include "numbra/shell/note_edits.h"
#include "numbra/shell/press_page.h"

namespace numbra::gui {

class NoteEdits {
 public:
  struct Host {
    std::function<void(const std::string& message, bool error)> status;
    // A refresh on the spot.
    std::function<void()> refresh_now;
    std::function<void()> redraw_selection;
    // The user changed the score (the status hold lets the next refresh report).
    std::function<void()> user_changed;
    // Whether the window itself is rewriting the text: its modified event is then no edit
    // of the user's.
    std::function<void(bool)> own_text_edit;
    std::function<void()> update_editor_visuals;
    std::function<void()> schedule_preview;
    // The text's changes since the page shown, up to the text now.
    std::function<const shell::EditTrail&()> trail;
    // The preview's zoom and the header's time signature as typed.
    std::function<shell::Zoom()> zoom;
    std::function<std::string()> time_signature;
  };

  NoteEdits(Tk& tk, PreviewCanvas& preview, Host host);
  NoteEdits(const NoteEdits&) = delete;
  NoteEdits& operator=(const NoteEdits&) = delete;

  // The Tcl commands of the edits, the canvas clicks and the text's cursor.
  void register_commands();
  // The note and measure commands of the table in the window's registry.
  void register_commands(shell::CommandRegistry& commands);

  // ---- selection ----
  const std::optional<app::SelectionKey>& selection() const { return sel_; }
  // A document's own selection, loaded with its text: it names a note of the next render.
  void set_selection(std::optional<app::SelectionKey> key) {
    sel_ = std::move(key);
    sel_of_next_render_ = true;
  }
  // The key, among the hits of a render of the text at `revision` (body `body`), of the
  // note selected on the page shown, carried there through the typing since.
  std::optional<app::SelectionKey> carried_selection(const std::vector<NoteHit>& hits, std::uint64_t revision,
                                                     std::string_view body) const;
  void take_carried_selection(std::optional<app::SelectionKey> key) {
    sel_ = std::move(key);
    sel_of_next_render_ = false;
  }
  // The selected note in the last render, if it is still there.
  const Note* selected_note() const;
  // Forgets a selection the last render no longer has.
  void drop_stale_selection();
  void select_hit(const NoteHit* hit);
  void on_canvas_click(int x, int y);
  void on_canvas_right_click(int x, int y, int root_x, int root_y);
  // The page on screen gives way to a render of the text `revision` (`body`); called before
  // the trail is told of it. A press just after is still aimed at this page.
  void keep_page_before(std::uint64_t revision, std::string body);
  // The new page reached the screen; or nothing of the page before counts any more.
  void page_painted() { press_page_.painted(); }
  void forget_page_before() { press_page_.forget(); }
  void on_text_cursor_moved();

  // ---- note edits ----
  bool replace_note_head(const Note& note, const std::string& text);
  bool replace_note_span(const Note& note, const std::string& text);
  void set_note_duration(int underline, bool dotted = false, int dashes = 0);
  void apply_rhythm(const shell::RhythmPreset& preset);
  void edit_note(shell::HeadChange change);
  void pitch_step(int direction);
  void pitch_octave(int direction);
  void toggle_sharp();

  // ---- insert toolbar and measure operations ----
  void insert_at_cursor(const std::string& prefix, const std::string& suffix = "");
  void measure_insert_after();
  void measure_delete();
  void measure_copy_previous();

 private:
  // The note's head, or with its tail (duration marks) too, replaced by text.
  bool rewrite_note(const Note& note, const std::string& text, bool with_tail);
  // Brings the preview to the text now with the selection carried to the note the user
  // picked, so an edit finds it where it stands now; false, said on the status line, when
  // the typing since removed that note.
  bool ensure_fresh_positions();
  // The preview redrawn at once after a rewrite, the selected note kept by its key.
  void redraw_after_rewrite();
  void focus_note_in_text(const Note* note);
  void clear_text_highlight();
  void apply_multi_rhythm(const Note& start, const shell::RhythmPreset& preset);
  std::optional<std::string> score_line_text(int line);
  bool replace_score_line(int line, const std::string& text);
  bool replace_text_span(int line, int start, int end, const std::string& text, std::string_view failure);
  void run_measure_op(int which);
  void status(std::string_view message, bool error = false) { host_.status(std::string(message), error); }
  // The note a press at the widget's point is on: on the page before just after a refresh.
  const NoteHit* pressed_hit(int x, int y);

  Tk& tk_;
  PreviewCanvas& preview_;
  Host host_;
  std::optional<app::SelectionKey> sel_;
  bool sel_of_next_render_ = false;
  bool syncing_ = false;
  std::string note_menu_;
  shell::PressPage press_page_;

  friend struct NumbraAppProbe;
};

}  // namespace numbra::gui
