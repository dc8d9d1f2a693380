#pragma once
// Structured note and measure edits from the preview and the insert bar. Every change is
// worked out by the shell core on a copy of the note and written back over exactly the
// note's head, its head and tail, or its line as one undo step; then the preview is redrawn
// at once (the hit records' columns are stale after any text change) and the note is
// selected again by its key. The window reaches it through the calls below and answers it
// through its Host.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QObject>

#include "numbra/app/app.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/measure_ops.h"
#include "numbra/shell/note_edits.h"

class QToolButton;

namespace numbra::ui_qt {

class FloatingInsertBar;
class PreviewView;
class ScoreEditor;

class NoteEdits final : public QObject {
  Q_OBJECT
 public:
  struct Host {
    // The window's editor and preview; asked for only once they are built.
    std::function<ScoreEditor&()> editor;
    std::function<PreviewView&()> preview;
    // Brings the preview to the text now, the selection carried to the note the user meant;
    // false, said on the status line, when the typing since removed that note.
    std::function<bool()> catch_up;
    std::function<void()> refresh_now;
    std::function<void(const Note* note)> show_in_inspector;
    std::function<void(const std::string& message, bool error)> status;
    // The window title after a change (its unsaved mark).
    std::function<void()> update_title;
    // Gives the preview the focus back while the insert bar floats over it.
    std::function<void()> refocus_after_insert;
    std::function<bool()> advance_after_edit;
    // The time signature box's text, as typed.
    std::function<std::string()> time_signature_text;
    // While on, the editor's change handlers neither mark the document nor echo the cursor.
    std::function<void(bool on)> rewriting;
  };

  explicit NoteEdits(Host host, QObject* parent = nullptr);

  // The note and measure commands, which the preview's keys, its note menu and the insert
  // bar's buttons run; once, before the insert bar is used.
  void register_commands(shell::CommandRegistry& commands);
  // The insert bar with its buttons; the window docks or floats it.
  FloatingInsertBar* build_insert_bar();
  FloatingInsertBar* insert_bar() const { return _insert_bar; }

  // ---- the measure of the selected note, else of the editor cursor
  void measure_insert_after();
  void measure_delete();
  void measure_copy_previous();
  // ---- the insert bar's text: an edit of the selected note, else typed at the cursor
  void insert_snippet(const std::string& prefix, const std::string& suffix = {});
  // The editor cursor right behind the note's head and tail (else the selection's end).
  void collapse_editor_selection_after_note(const Note& note);

 private:
  // ---- edits of the note selected in the preview
  void pitch_step(int delta);
  void set_degree(const std::string& digit, bool force_advance = false);
  void pitch_octave(int direction);
  void toggle_sharp();
  void set_octave_level(int level);
  void step_duration(int delta);
  void bump_selected_duration(int prolong_delta, int underline_delta, bool toggle_dot);
  void toggle_selected_tie();
  void toggle_selected_grace();
  void toggle_selected_triplet();
  void delete_selected_note();
  void measure_insert_newline_after();

  // The selected note with positions that match the editor text (none without a selection):
  // text typed since the page shown moved the notes, so the page is brought up to date and
  // the note carried to where it stands now. False when the typing removed it.
  bool fresh_selected_note(const Note*& note);
  // The fresh selected note, or none with the status asking the user to pick one.
  const Note* picked_note();
  bool edit_note(const std::function<shell::NoteEdit(const Note&)>& change, const std::string& what);
  // Applies a planned edit of `note` (its head, or head and tail), refusals and status included.
  bool apply_note_edit(const Note& note, const shell::NoteEdit& edit, const std::string& what, bool with_tail);
  bool replace_note_head(const Note& note, const std::string& text);
  bool replace_note_span(const Note& note, const std::string& text);
  // The note's head, or head and tail, rewritten as one undo step with both guards set.
  bool rewrite_note(const Note& note, const std::string& text, bool with_tail);
  bool replace_score_line(int line, const std::string& text);
  std::string note_tail_text(const Note& note) const;
  bool rewrite_selected_duration(int underlines, bool dotted, int dashes, const std::string& what,
                                 std::optional<bool> tie_to_next = std::nullopt);
  void maybe_advance_after_edit(bool force);
  std::optional<shell::MeasureContext> resolve_measure_context();
  std::string current_time_signature() const;
  bool select_first_note_on_line(int line, int measure_index);
  std::optional<std::string> editor_line_text(int line) const;
  // The editor line the note was parsed from.
  std::optional<std::string> source_line(const Note& note) const;
  // After a rewrite: refresh at once, select the key again (with its signal), mark the
  // title, report, and give the preview the focus (or only while the insert bar floats).
  void finish_edit(const std::optional<app::SelectionKey>& key, const std::string& status, bool focus_preview);
  void apply_measure_edit(const shell::MeasureContext& context, const shell::LineEdit& edit, bool focus_preview);
  ScoreEditor& editor() const;
  PreviewView& preview() const;
  void report(const std::string& text, bool error = false) const { _host.status(text, error); }
  void give_preview_focus() const;

  QToolButton* insert_button(const std::string& prefix, const std::string& suffix, const std::string& tooltip);
  // True when the button became a structured edit, refused or not.
  bool apply_insert_to_selected_note(const std::string& prefix, const std::string& suffix);

  Host _host;
  // The measure buttons show their commands' states once both they and the registry are here.
  void bind_measure_buttons();

  // Built here, placed by the window.
  FloatingInsertBar* _insert_bar = nullptr;
  std::vector<std::pair<QToolButton*, std::string_view>> _unbound_buttons;
  shell::CommandRegistry* _commands = nullptr;
};

}  // namespace numbra::ui_qt
