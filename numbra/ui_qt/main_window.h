#pragma once
// The Qt main window: header, sidebar, editor and preview panes, status bar, menus, timers
// and the four services it owns, with components (the workspace layout, the segment play
// bar) that keep their own state. The frame's members are private; tests, benchmarks and
// tools reach what they need of them through main_window_probe.h.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QUrl>

#include "numbra/app/app.h"
#include "numbra/audio/types.h"
#include "numbra/imaging/imaging.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/header.h"
#include "numbra/shell/measure_ops.h"
#include "numbra/shell/note_edits.h"
#include "numbra/shell/session.h"
#include "numbra/shell/status.h"
#include "numbra/ui_qt/elided_label.h"

class QAction;
class QCheckBox;
class QComboBox;
class QEvent;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSplitter;
class QTabBar;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace numbra::shell {
class RefreshWorker;
struct RefreshRequest;
struct PreviewRefresh;
struct RenderSettings;
}  // namespace numbra::shell

namespace numbra::ui_qt {

class AudioDialog;
class FloatingInsertBar;
class PreviewView;
class ScoreEditor;
class WorkspaceLayout;
// ---- play controls and key-map pad (begin)
class DeltaHarmonicaPad;
class ScorePlayBar;
class SegmentPlayBar;
// ---- play controls and key-map pad (end)

inline constexpr const char* DEFAULT_STATUS_HINT = "Ctrl+S 保存 · 自动保存已开启";
// The focused preview's key help, from the shell's command table.
inline const char* const PREVIEW_SHORTCUT_HINT = shell::preview_key_help(false);
inline const char* const PREVIEW_SHORTCUT_HINT_MAIN = shell::preview_key_help(true);
inline constexpr double NOTE_AUDITION_SECONDS = 0.35;
inline constexpr const char* WINDOW_TITLE_MARK = "Vellastro";

// The audio menu's dependency line: a short text, the install command in its tooltip.
struct AudioDepsLine {
  std::string text;
  std::string tooltip;
};
AudioDepsLine audio_deps_line(bool ready);

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(std::string_view theme_id = "studio", QWidget* parent = nullptr);
  ~MainWindow() override;

  // The segment play bar of a drafted tab.
  SegmentPlayBar& segment_bar() const;
  // The panes, their order and widths, and the insert bar's place.
  WorkspaceLayout& workspace() const { return *_workspace; }

 private:
  // ---- theme and icons
  QIcon _icon(std::string_view name, std::string_view color_key = "ink", int size = 16) const;
  std::string _apply_theme_id(std::string_view theme_id);
  void _refresh_icons();
  void _refresh_play_toggle_icon();

  // ---- status line and chips
  void _set_status(const std::string& text, bool error = false);
  // A status that is no action's outcome (a refresh's report, the baseline given back, the
  // autosave notice): it leaves the status hold as it was.
  void _set_status_as_notice(const std::string& text, bool error = false);
  void _refresh_status_color();
  std::string _preview_shortcut_hint_text() const;
  void _show_preview_shortcut_hint_if_applicable();
  void _hide_preview_shortcut_hint();
  void _on_preview_focus_changed(bool focused);
  // A change by the user: the next refresh reports on it.
  void _user_changed_score() { _status_hold.user_changed(); }
  void _render_status_chips();

  // ---- preferences
  app::Json _collect_prefs() const;
  void _save_prefs();
  void _open_settings();

  // ---- documents (the part the frame needs at start-up)
  app::DocumentPtr _active_doc() const;
  std::string _body_text() const;
  app::EditorSnapshot _editor_snapshot() const;
  bool _is_dirty() const;
  void _flush_editor_to_doc();
  void _load_doc_into_editor(const app::DocumentPtr& doc);
  std::string _tab_display_name(int index) const;
  void _rebuild_tabs();
  void _update_window_title();
  void _bootstrap_session();
  bool _try_restore_draft();
  void _keep_clean_state();
  void _mark_clean();
  void _on_tab_changed(int index);
  void _close_tab_at(int index);
  void _close_active_score();
  void _new_score();
  void open_score();
  void save_score();
  void save_score_as(const std::optional<shell::PreparedScore>& prepared = std::nullopt);
  std::optional<shell::PreparedScore> _prepare_score_for_save(const std::string& action = "保存");
  bool _write_score_file(const std::string& path, const shell::PreparedScore& score);
  void _autosave_tick();
  void export_images();
 public:  // score play and key-map pad (moving out of the frame)
  // ---- play controls and key-map pad (begin; main_window_play.cpp)
  // score play bar
  QFrame* _build_score_play_bar();
  void _wire_play_controls();
  void _refresh_score_play_bar();
  void _refresh_score_play_icon();
  void _update_score_time_label(const std::optional<app::ScorePoll>& sample = std::nullopt);
  void _set_score_slider_range(double seconds);
  void _set_score_slider_value(int value);
  void _start_score_polling();
  // Playing now: poll, time label and bar follow.
  void _mark_score_playing();
  bool _start_fresh_score_plan(std::shared_ptr<const app::ScorePlayPlan> plan, const std::string& status);
  bool _score_busy() const;
  void _on_score_play();
  void _on_score_stop();
  void _stop_score_play(bool announce = false);
  void _on_score_span_play(int count);
  void _on_preview_space();
  void _toggle_score_play_via_space();
  void _on_preview_space_insert();
  void _on_preview_note_audition();
  void _poll_score_play();
  void _on_score_slider_press();
  void _on_score_slider_moved(int value);
  void _on_score_slider_release();
  void _set_score_volume(double value);
  void _set_score_timbre(const std::string& name);
  // segment play bar
  QFrame* _build_play_bar();
  void _on_playhead_off_page(int page);
  // key-map pad
  void _build_delta_pad();
  void _sync_delta_pad_visibility();
  void _float_delta_pad();
  void _dock_delta_pad();
  void _place_floating_delta_pad();
  void _on_delta_pad_moved();
  void _on_delta_pad_volume(double value);
  // Hands application key and mouse events to the visible pad; true when it claims one.
  bool _route_app_event_to_pad(QObject* watched, QEvent* event);
  // ---- play controls and key-map pad (end)

 private:
  // ---- sidebar and editor signals
  std::string _current_annotation_mode() const;
  void _sync_harmonica_kind_visibility();
  void _on_meta_changed();
  void _on_prefs_changed(QObject* sender = nullptr);
  void _on_text_changed();
  void _on_editor_cursor_moved();
  void _schedule_preview();
  // The debounce hands the refresh to the worker; the other callers refresh at once.
  void _refresh_preview();
  void _refresh_now();
  shell::RefreshRequest _preview_request() const;
  void _start_preview_refresh();
  void _land_preview_refresh();
  void _apply_preview_refresh(const shell::RenderSettings& settings, const std::string& zoom,
                              shell::PreviewRefresh r, std::vector<imaging::StripImage::Band> painted = {},
                              int painted_page = 0);
  // The debounce is running or its refresh has not landed yet.
  bool _preview_refresh_pending() const;
  void _focus_preview();
  void _set_zoom(const std::string& label);
  void _zoom_in();
  void _zoom_out();
  void _on_preview_page_changed(int page, int total);
  void _on_preview_zoom_changed(const std::string& label);
  void _on_preview_note_selected(const Note* note);
  void _update_note_inspector(const Note* note);
  void _focus_note_in_text(const Note* note);
  bool _preview_is_main() const;

 public:  // audio line, note edits and insert bar (moving out of the frame)
  // ---- audio actions, drops and draft insertion
  bool _audio_ready();
  void _analyze_audio_file();
  void _clear_audio_cache();
  void _open_audio_dialog(const std::string& path);
  // Closes and forgets the analysis dialog (its draft dialog and jobs with it).
  void _close_audio_dialog();
  // True when the header was filled; false when declined or refused.
  bool _apply_audio_payload(const app::Json& payload);
  // True when the draft was opened as a new tab.
  bool _insert_audio_draft(const audio::NumbraDraft& draft);
  std::vector<std::string> _audio_paths_from_urls(const QList<QUrl>& urls) const;
  static bool _is_score_path(const std::string& path);
  bool eventFilter(QObject* watched, QEvent* event) override;
  // ---- structured note edits (main_window_edits.cpp)
  void _wire_note_edits();
  void _pitch_step(int delta);
  void _set_degree(const std::string& digit, bool force_advance = false);
  void _pitch_octave(int direction);
  void _toggle_sharp();
  void _set_octave_level(int level);
  void _step_duration(int delta);
  void _bump_selected_duration(int prolong_delta, int underline_delta, bool toggle_dot);
  void _toggle_selected_tie();
  void _toggle_selected_grace();
  void _toggle_selected_triplet();
  void _delete_selected_note();
  void _measure_insert_after();
  void _measure_insert_newline_after();
  void _measure_delete();
  void _measure_copy_previous();
  // The selected note with positions that match the editor text: a pending debounce means
  // the text changed since the last render, so refresh first and find the note by its key.
  const Note* _fresh_selected_note();
  bool _edit_note(const std::function<shell::NoteEdit(const Note&)>& change, const std::string& what);
  // Applies a planned edit of `note` (its head, or head and tail), refusals and status included.
  bool _apply_note_edit(const Note& note, const shell::NoteEdit& edit, const std::string& what, bool with_tail);
  bool _replace_note_head(const Note& note, const std::string& text);
  bool _replace_note_span(const Note& note, const std::string& text);
  // The note's head, or head and tail, rewritten as one undo step with both guards set.
  bool _rewrite_note(const Note& note, const std::string& text, bool with_tail);
  bool _replace_score_line(int line, const std::string& text);
  std::string _note_tail_text(const Note& note) const;
  bool _rewrite_selected_duration(int underlines, bool dotted, int dashes, const std::string& what,
                                  std::optional<bool> tie_to_next = std::nullopt);
  void _maybe_advance_after_edit(bool force);
  std::optional<shell::MeasureContext> _resolve_measure_context();
  std::string _current_time_signature() const;
  bool _select_first_note_on_line(int line, int measure_index);
  std::optional<std::string> _editor_line_text(int line) const;
  // After a rewrite: refresh at once, select the key again (with its signal), mark the
  // title, report, and give the preview the focus (or only while the insert bar floats).
  void _finish_edit(const std::optional<app::SelectionKey>& key, const std::string& status, bool focus_preview);
  void _apply_measure_edit(const shell::MeasureContext& context, const shell::LineEdit& edit, bool focus_preview);

  // ---- insert bar (main_window_insert_bar.cpp)
  FloatingInsertBar* _build_insert_bar();
  QToolButton* _insert_button(const std::string& prefix, const std::string& suffix, const std::string& tooltip);
  QFrame* _insert_separator();
  void _insert_snippet(const std::string& prefix, const std::string& suffix = {});
  bool _apply_insert_to_selected_note(const std::string& prefix, const std::string& suffix);
  void _collapse_editor_selection_after_note(const Note& note);

  // ---- end of note edits and insert bar

 private:
  // ---- fields (names shared by the window's parts)
  std::string _theme_id;
  app::AppPrefs _prefs;
  app::DocumentStore _store;
  app::PreviewService _preview_svc;
 public:  // score play (moving out of the frame)
  std::unique_ptr<app::ScorePlayService> _score_play_svc;
  std::shared_ptr<const app::ScorePlayPlan> _score_plan;
  std::optional<int> _score_resume_measure;
  std::optional<double> _score_resume_pos;
  bool _score_dragging = false;
  bool _score_playing = false;
  double _score_volume = app::DEFAULT_PLAY_VOLUME;
  QAction* _act_score_play = nullptr;
 private:
  bool _suppress_modified = false;
  bool _syncing_editor = false;
  std::optional<std::string> _current_file;
  std::optional<app::EditorSnapshot> _clean_snapshot;
  // The draft file; it remembers the snapshots of its last write.
  shell::DraftKeeper _draft;
  app::StatusChipsOptions _chip_ctx;
  std::vector<QLabel*> _chip_labels;
  bool _status_is_error = false;
  std::string _baseline_status = DEFAULT_STATUS_HINT;
  bool _baseline_status_error = false;
  bool _showing_preview_hint = false;
  shell::StatusHold _status_hold;
  // Why the preview last got the focus; focus that comes back with the window (after a box)
  // brings no key help over what the box's answer reported.
  Qt::FocusReason _preview_focus_reason = Qt::OtherFocusReason;
 public:  // audio line (moving out of the frame)
  QPointer<AudioDialog> _audio_dialog;
 private:
  std::vector<std::pair<QAction*, std::string>> _menu_icons;
 public:  // key-map pad (moving out of the frame)
  std::pair<double, double> _delta_pad_float_ratio = {0.5, 1.0};
 private:

  // timers
  QTimer* _preview_timer = nullptr;
  std::unique_ptr<shell::RefreshWorker> _refresh_worker;
  QTimer* _autosave_timer = nullptr;
 public:  // score play (moving out of the frame)
  QTimer* _score_play_timer = nullptr;
 private:

  // header
  QLabel* _file_title = nullptr;
  QPushButton* _btn_save = nullptr;
  QPushButton* _btn_export = nullptr;
  QPushButton* _btn_preview = nullptr;
  // sidebar
  QFrame* _sidebar = nullptr;
  QLineEdit* _title_edit = nullptr;
  QLineEdit* _key_edit = nullptr;
  QComboBox* _time_box = nullptr;
  QLineEdit* _bpm_edit = nullptr;
  QComboBox* _theme_box = nullptr;
  QComboBox* _page_box = nullptr;
  QComboBox* _page_mode_box = nullptr;
  QComboBox* _density_box = nullptr;
  QComboBox* _annotation_mode_box = nullptr;
  QComboBox* _harmonica_kind_box = nullptr;
  QLabel* _harmonica_kind_label = nullptr;
  QComboBox* _zoom_box = nullptr;
  std::map<std::string, QLabel*> _inspector_labels;
  QCheckBox* _advance_chk = nullptr;
  // editor pane
  QFrame* _editor_pane = nullptr;
  QTabBar* _tab_bar = nullptr;
  QSplitter* _editor_split = nullptr;
  ScoreEditor* _editor = nullptr;
 public:  // key-map pad (moving out of the frame)
  QWidget* _delta_pad_slot = nullptr;
 private:
  // preview pane
  PreviewView* _preview = nullptr;
  // The parse the preview's hit records point into; kept while the preview shows them.
  std::shared_ptr<const ParsedScore> _preview_parsed;
  QPushButton* _btn_prev_page = nullptr;
  QPushButton* _btn_next_page = nullptr;
  QLabel* _page_label = nullptr;
  // status bar
  QWidget* _chips_host = nullptr;
  QHBoxLayout* _chips_layout = nullptr;
  ElidedLabel* _status_msg = nullptr;
 public:  // audio line (moving out of the frame)
  // menus
  QAction* _act_analyze_audio = nullptr;
  QAction* _act_audio_deps = nullptr;
  // ---- play controls and key-map pad (begin)
  ScorePlayBar* _score_play_bar = nullptr;
  DeltaHarmonicaPad* _delta_pad = nullptr;
  QAction* _act_score_stop = nullptr;
  // Why score playback cannot sound ("" when it can); replaceable for tests.
  std::function<std::string()> _score_play_unavailable = app::score_play_unavailable_reason;
  // ---- play controls and key-map pad (end)

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  friend struct MainWindowProbe;
  SegmentPlayBar* _segment_bar = nullptr;
  // Before the widgets in destruction: their last signals find no layout to call.
  std::unique_ptr<WorkspaceLayout> _workspace;

  void _build_ui();
  QFrame* _build_header();
  QFrame* _build_sidebar();
  QFrame* _build_editor_pane();
  QFrame* _build_preview_pane();
  QFrame* _build_workspace();
  void _build_status_bar();
  void _build_menus();
  void _wire_shortcuts();
  // A menu item of a command of the shell's table, with its label and shortcut.
  QAction* _act(QMenu* menu, std::string_view command_id, std::function<void()> slot,
                const std::optional<std::string>& icon_name = std::nullopt);
  void _wire_sidebar();
  QToolButton* _make_tab_close_button();
};

}  // namespace numbra::ui_qt
