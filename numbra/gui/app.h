#pragma once
// NumbraApp: the Tk fallback window. Widgets come from the Tcl scripts in gui/tcl/; the
// behaviour is here. Everything runs on the thread that built the window, apart from the
// log handler's hand-off of texts from other threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/app/autosave.h"
#include "numbra/app/document_store.h"
#include "numbra/app/play_service.h"
#include "numbra/app/preview.h"
#include "numbra/app/json_values.h"
#include "numbra/gui/preview_canvas.h"
#include "numbra/gui/tk_bridge.h"
#include "numbra/gui/widget_paths.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/document_flows.h"
#include "numbra/shell/edit_trail.h"
#include "numbra/shell/editor.h"
#include "numbra/shell/file_flows.h"
#include "numbra/shell/header.h"
#include "numbra/shell/refresh_worker.h"
#include "numbra/support/ending.h"
#include "numbra/shell/session.h"
#include "numbra/shell/status.h"

namespace numbra::gui {

using shell::DEFAULT_STATUS_HINT;
using shell::STATUS_ERROR_HOLD_S;
inline constexpr int STARTUP_DELAY_MS = 120;
inline constexpr int WINDOW_WIDTH = 1440, WINDOW_HEIGHT = 900;
// The three columns' least widths add up to the least width, which fits a 1,024-px screen
// with a window manager's frame.
inline constexpr int MIN_WIDTH = 1000, MIN_HEIGHT = 700;

struct FontSpec {
  std::string family;
  int size = 0;
  bool operator==(const FontSpec&) const = default;
};

// The editor font and the gutter font: the first of MONO_FONT_FAMILIES among the known
// families (compared without case), else "Consolas".
std::pair<FontSpec, FontSpec> resolve_score_fonts(const std::vector<std::string>& known_families);

// Sets a flag for the length of a scope, clearing it however the scope ends.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

class StatusBarLogHandler;
class AudioLine;
class NoteEdits;
class SegmentBar;

// What the chips summarise; filled by the preview refresh.
struct ChipContext {
  std::optional<int> measure_count;
  std::string time_signature;
  std::optional<int> beat_issue_count;
  std::string key;
  bool harmonica = false;
};

// Where the last refresh that landed from the worker spent its time (a benchmark's figures).
struct PreviewStages {
  shell::RefreshTimes refresh;
  double paint_ms = 0, scale_ms = 0;  // on the worker: the rows in view
  double landing_ms = 0;              // on the window's thread: both turns of the landing
  int strips_painted = 0, strips_kept = 0;  // of the rows in view
  std::chrono::steady_clock::time_point canvas_drawn;  // the first turn's end: the canvas drawn
};

class NumbraApp {
 public:
  NumbraApp();
  ~NumbraApp();
  NumbraApp(const NumbraApp&) = delete;
  NumbraApp& operator=(const NumbraApp&) = delete;

  Tk& tk() { return tk_; }
  // Runs the event loop until the window is destroyed.
  void mainloop();
  bool destroyed() const { return destroyed_; }

  // ---- components ----
  AudioLine& audio_line() { return *audio_line_; }
  NoteEdits& note_edits() { return *note_edits_; }
  SegmentBar& segment_bar() { return *segment_bar_; }

  // The editor text without the newline the text widget always keeps at its end.
  std::string body_text();

  // How many units a wheel event scrolls (X11 buttons 4/5, or the delta elsewhere).
  static int wheel_units(int button, int delta);

 private:
  friend struct NumbraAppProbe;
  friend class StatusBarLogHandler;  // hands warnings to the status hint

  // ---- live preview and preview canvas (app_preview.cpp) ----
  void refresh_preview();
  void render_preview();
  void refresh_now();
  // The debounce or its refresh on the worker has not landed yet.
  bool refresh_pending() const;
  // The debounce's refresh: parsed and drawn on the worker, applied when it lands.
  void start_preview_refresh();
  void show_placeholder(const std::string& message, const std::string& detail = "", bool is_error = false,
                        const std::string& heading = "");
  void mark_errors(const std::vector<app::PreviewError>& errors);
  PreviewCanvas& preview() { return preview_; }
  void redraw_selection();
  // The zoom box's zoom; set_zoom shows its label there and rescales.
  shell::Zoom zoom();
  void set_zoom(shell::Zoom zoom);
  void zoom_in();
  void zoom_out();
  void zoom_fit();
  void zoom_fit_width();
  void on_zoom_selected();
  void step_page(int delta);
  void on_canvas_configure(int width, int height);


  // ---- status line and chips ----
  void set_status(std::string_view message, bool error = false,
                  std::optional<std::string_view> hint = std::nullopt);
  void set_status_hint(std::string_view text);
  void update_status_chips(std::optional<int> measure_count, std::string_view time_signature,
                           std::optional<int> beat_issue_count, std::string_view key, bool harmonica,
                           bool clear_score = false);
  void render_status_chips();
  bool status_is_error() const { return status_line_.is_error(); }
  // The user changed the score or a setting: the next refresh reports on it again.
  void user_changed() { status_hold_.user_changed(); }

  // ---- sidebar, preferences, settings ----
  std::string current_page_mode();
  std::string current_density();
  std::string current_annotation_mode();
  std::string current_harmonica_kind();
  app::Json collect_app_prefs();
  void save_prefs();
  void toggle_sidebar();
  void focus_preview();
  void open_settings();
  void set_ui_theme(std::string_view theme_id);
  const std::string& ui_theme_id() const { return ui_theme_id_; }

  // ---- documents and tabs ----
  app::DocumentStore& store() { return store_; }
  void flush_editor_to_doc();
  void load_doc_into_editor(const app::ScoreDocument& doc);
  void rebuild_tab_bar();
  void switch_tab(int index);
  void switch_tab_relative(int delta);
  void append_document(app::DocumentPtr doc, std::optional<std::string_view> status = std::nullopt);
  void close_score(std::optional<int> index = std::nullopt);
  void new_score();
  void update_window_title();
  shell::EditorState editor_state();
  app::EditorSnapshot editor_snapshot();
  bool is_dirty();
  void mark_clean();
  void show_with_the_keys_in_the_editor();
  void startup();
  void schedule_autosave();
  void autosave_tick();
  // On a termination signal: the drafts of the unsaved tabs, forced.
  void write_drafts_before_ending();
  // The documents as they stand now, for an end that finds this thread busy.
  void keep_draft_copy(const shell::EditorState& state);
  std::optional<std::uint64_t> autosave_timer() const { return autosave_id_; }
  void on_close();
  void schedule_preview();

  // ---- open, save and export (app_files.cpp): the shell's flows ----
  void make_file_flows();
  void open_score();
  void open_score_file(const std::string& path);
  bool save_score();
  bool save_score_as(std::optional<shell::PreparedScore> prepared = std::nullopt);
  void export_images();

  // ---- shortcuts and wheel routing (app_keys.cpp) ----
  bool on_mousewheel(int root_x, int root_y, int button, int delta, bool shift);

  // Shows a status that is no action's outcome (a refresh's report): the hold stays as it is.
  void show_status(std::string_view message, bool error = false,
                   std::optional<std::string_view> hint = std::nullopt);
  // Hands Tk what the status line now holds.
  void render_status_line();
  void apply_style();
  void build_menubar();
  void fit_to_screen();
  int menubar_height();
  std::string submenu(const std::string& parent, const std::string& label);
  // An item of a command of the shell's table: its label and shortcut, running the command
  // through the registry, and enabled as the registry answers, now and after each change.
  void menu_item(const std::string& menu, std::string_view id);
  // The frame's commands in the registry, and the Tcl commands every binding and menu item
  // of a table row calls (numbra::run_command, numbra::run_key).
  void register_window_commands();
  void build_ui();
  void build_sidebar();
  void bind_pref_traces();
  void bootstrap_first_document();
  void attach_log_handler();
  void detach_log_handler(const std::string& widget);
  void open_path(const std::string& path);
  void register_commands();

  void sync_chip_style_backgrounds(bool error);
  void sync_harmonica_kind_visibility();
  void on_annotation_mode_selected();
  void on_density_selected();
  void refresh_chrome_colors();
  void update_line_numbers();
  void update_editor_visuals();
  void on_score_yscroll(const std::string& first, const std::string& last);
  void on_text_modified();
  void refresh_tab_labels();
  // New, switch, close, the draft at start-up, the autosave tick and the quit question: the
  // shell's document flows on this window.
  void make_document_flows();
  void set_editor_content(const std::string& title, const std::string& key, const std::string& body,
                          const std::optional<std::string>& source_file, const std::string& time_signature,
                          std::optional<int> bpm, bool mark_clean);
  void teardown_playback();
  void clear_error_marks();
  std::string label_key(const std::string& var, const auto& table, std::string_view fallback);
  void destroy_window();
  shell::RefreshRequest preview_request();
  // The modified event comes after the change: a reader of positions first takes the change
  // into the edit trail itself.
  void sync_edit_trail();
  std::optional<shell::LinePosition> insert_position();
  void poll_preview_refresh();
  // With the rows the worker painted ahead for the view, when it did. In two turns of the
  // event loop, the canvas first, so a key typed meanwhile waits for one of them only.
  void apply_preview(shell::LandedRefresh landed, bool in_two_turns = false);
  void finish_landing();  // the second turn of a landing, now, when it is still to come

  Tk tk_;
  // The one road from a menu item, a shortcut or a preview key to what it does.
  shell::CommandRegistry commands_{shell::Window::tk};
  app::DocumentStore store_;
  app::PreviewService preview_svc_;
  std::unique_ptr<app::PlayService> play_svc_;
  app::Json prefs_;
  bool settings_unreadable_ = false;  // the preferences in use are the defaults
  bool prefs_ready_ = false;
  std::string ui_theme_id_;
  std::string saved_density_;
  shell::Zoom saved_zoom_;
  std::optional<std::string> current_file_;
  std::optional<app::EditorSnapshot> clean_snapshot_;
  shell::DraftKeeper drafts_;  // the draft file and the snapshots of its last write
  bool suppress_modified_ = false;
  std::optional<std::uint64_t> debounce_id_, autosave_id_, startup_id_;
  shell::RefreshWorker refresh_worker_;
  std::optional<std::uint64_t> refresh_poll_id_, landing_rest_id_;
  std::function<void()> landing_rest_;
  PreviewStages last_stages_;
  std::vector<std::string> tab_label_vars_, tab_widgets_;
  // The status text (bulleted), its error flag, its time and the hint.
  shell::StatusLine status_line_{shell::TK_STATUS_LINE};
  shell::StatusHold status_hold_;
  // A hint given since the last action's outcome (a draft's low-confidence count, a log
  // record) stays beside it; a refresh under the hold only updates one that no one gave.
  bool hint_given_ = false;
  // A refresh's report a young error held back, shown once that error has had its time if
  // the line still shows it: a typo fixed at once leaves no error on the line.
  shell::StatusReport held_report_;
  std::string held_over_;
  std::optional<std::uint64_t> held_report_id_;
  void show_held_report_later(const shell::StatusReport& report);
  bool own_text_edit_ = false;   // the window rewrote the text; its modified event is pending
  shell::EditTrail edit_trail_;  // the text's changes since the page the preview shows
  std::string settings_win_;
  std::vector<std::string> menu_refs_;
  std::vector<std::string> chip_labels_;
  std::vector<std::string> chip_shown_;  // each chip's text and style last configured
  std::string status_styles_;            // the status line's styles last configured
  std::string window_title_;
  std::string gutter_shown_;  // the line numbers drawn: lines, their tops, the cursor, the colours
  ChipContext chip_ctx_;
  bool chips_ready_ = false;
  std::string chip_styles_;  // the chip style script last applied
  bool sidebar_shown_ = true;
  bool destroyed_ = false;
  std::shared_ptr<StatusBarLogHandler> log_handler_;
  std::unique_ptr<ending::EndWork> end_work_;

  // ---- preview canvas, files, shortcuts ----
  void register_edit_commands();
  void build_edit_ui();
  // Each button that runs a command of the table shows the command's state, as its menu
  // item does.
  void bind_command_buttons();
  void bind_shortcuts();
  bool in_main_window(const std::string& widget);
  void bind_mousewheel();
  void sync_sel_from_text();
  void update_note_inspector(const Note* note);
  std::optional<shell::PreparedScore> prepare_score_for_save(const std::string& action = "保存");
  bool write_score_file(const std::string& path, const shell::PreparedScore& score);
  PreviewCanvas preview_{tk_, paths::CANVAS, "numbra_page"};
  // ---- components and their wiring ----
  void make_components();
  void make_segment_bar();
  // The active document's segment-play context when its index is not empty.
  const app::PlayContext* play_active_ctx();
  void update_play_bar();
  // For the preview: the slot map of the last render, and the playhead box after a redraw.
  void set_play_slots(app::SlotMap slots);
  void redraw_playhead_from_key();
  std::unique_ptr<AudioLine> audio_line_;
  std::unique_ptr<NoteEdits> note_edits_;
  std::unique_ptr<SegmentBar> segment_bar_;
  std::unique_ptr<shell::Prompter> prompter_;
  std::unique_ptr<shell::FileFlows> files_;
  std::unique_ptr<shell::DocumentFlows> docs_;
};

// The start function: bootstrap, folders, window, event loop. 0, or 1 after a crash report.
int run_gui();

}  // namespace numbra::gui
