#pragma once
// The Qt main window: header, sidebar, editor and preview panes, status bar, menus, timers
// and the services it owns, with components that keep their own state (score play, audio
// line, note edits, workspace layout, segment play bar). The frame's members are private;
// tests, benchmarks and tools reach what they need of them through main_window_probe.h.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QIcon>
#include <QMainWindow>

#include "numbra/app/app.h"
#include "numbra/audio/types.h"
#include "numbra/imaging/imaging.h"
#include "numbra/shell/commands.h"
#include "numbra/shell/document_flows.h"
#include "numbra/shell/edit_trail.h"
#include "numbra/shell/editor.h"
#include "numbra/shell/file_flows.h"
#include "numbra/shell/header.h"
#include "numbra/shell/measure_ops.h"
#include "numbra/shell/note_edits.h"
#include "numbra/shell/refresh_worker.h"
#include "numbra/shell/zoom.h"
#include "numbra/shell/session.h"
#include "numbra/shell/status.h"
#include "numbra/support/ending.h"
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

class AudioLine;
class NoteEdits;
class SidebarFit;
class PreviewView;
class ScoreEditor;
class ScorePlayControls;
class SegmentPlayBar;
class WorkspaceLayout;

using shell::DEFAULT_STATUS_HINT;
// The focused preview's key help, from the shell's command table.
inline const char* const PREVIEW_SHORTCUT_HINT = shell::preview_key_help(false);
inline const char* const PREVIEW_SHORTCUT_HINT_MAIN = shell::preview_key_help(true);
inline constexpr const char* WINDOW_TITLE_MARK = "Vellastro";

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(std::string_view theme_id = "studio", QWidget* parent = nullptr);
  ~MainWindow() override;

  // The segment play bar of a drafted tab.
  SegmentPlayBar& segment_bar() const;
  // The note and measure edits of the preview and the insert bar.
  NoteEdits& note_edits() const;
  // The audio menu, drops, the analysis dialog and draft insertion.
  AudioLine& audio_line() const;
  // The score play bar, the play menu's items and the key-map pad.
  ScorePlayControls& score_play() const;
  // The panes, their order and widths, and the insert bar's place.
  WorkspaceLayout& workspace() const { return *_workspace; }

 private:
  // ---- theme and icons
  QIcon _icon(std::string_view name, std::string_view color_key = "ink", int size = 16) const;
  std::string _apply_theme_id(std::string_view theme_id);
  void _refresh_icons();

  // ---- status line and chips
  void _set_status(const std::string& text, bool error = false);
  // A status that is no action's outcome (a refresh's report, the baseline given back, the
  // autosave notice): it leaves the status hold as it was.
  void _set_status_as_notice(const std::string& text, bool error = false);
  void _show_status_line();
  void _refresh_status_color();
  std::string _preview_shortcut_hint_text() const;
  void _show_preview_shortcut_hint_if_applicable();
  void _hide_preview_shortcut_hint();
  void _on_preview_focus_changed(bool focused);
  // A change by the user: the next refresh reports on it.
  void _user_changed_score() { _status_hold.user_changed(); }
  // `saved` when the caller knows it: working it out copies the whole body.
  void _render_status_chips(std::optional<bool> saved = std::nullopt);

  // ---- preferences
  app::Json _collect_prefs() const;
  void _save_prefs();
  void _open_settings();

  // ---- documents (the part the frame needs at start-up)
  app::DocumentPtr _active_doc() const;
  std::string _body_text() const;
  // The active score as the widgets hold it.
  shell::EditorState _editor_state() const;
  app::EditorSnapshot _editor_snapshot() const;
  bool _is_dirty() const;
  void _flush_editor_to_doc();
  void _load_doc_into_editor(const app::DocumentPtr& doc);
  std::string _tab_display_name(int index) const;
  void _rebuild_tabs();
  void _update_window_title();
  void _mark_clean();
  // New, switch, close, the draft at start-up, the autosave tick and the quit question: the
  // shell's document flows on this window.
  void _build_document_flows();
  void _on_tab_changed(int index);
  void _close_tab_at(int index);
  void _close_active_score();
  void _new_score();
  // A document made elsewhere (an audio draft) opened as a new tab, its segment bar judged.
  void _open_as_tab(const app::DocumentPtr& doc);
  void open_score();
  void save_score();
  void save_score_as(const std::optional<shell::PreparedScore>& prepared = std::nullopt);
  // Open, save and export, the shell's flows on this window.
  void _build_file_flows();
  void _autosave_tick();
  // On a termination signal: the drafts of the unsaved tabs, forced.
  void _write_drafts_before_ending();
  void export_images();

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
  // Keeps what the preview no longer shows for the refresh worker to free.
  void _retire(std::shared_ptr<const void> gone);
  shell::RefreshRequest _preview_request();
  void _start_preview_refresh();
  void _land_preview_refresh();
  void _apply_preview_refresh(shell::RefreshRequest q, shell::PreviewRefresh r,
                              std::vector<imaging::StripImage::Band> painted = {}, int painted_page = 0,
                              std::vector<shell::ScaledBand> scaled = {}, std::pair<int, int> scaled_for = {});
  // Every change of the editor text, with the end of the changed stretch (UTF-16).
  void _on_contents_change(int end);
  // Brings the preview to the text now with the selection on the note the user meant, so an
  // edit finds it where it stands now: false, said on the status line, when the typing since
  // removed that note.
  bool _catch_up_preview();
  // The debounce is running or its refresh has not landed yet.
  bool _preview_refresh_pending() const;
  void _focus_preview();
  // The zoom box's zoom, and showing one there without its change signal.
  shell::Zoom _zoom() const;
  void _show_zoom(shell::Zoom zoom);
  void _set_zoom(const std::string& label);  // ignored unless a preset's label
  void _set_zoom(shell::Zoom zoom);
  void _zoom_in();
  void _zoom_out();
  void _on_preview_page_changed(int page, int total);
  void _on_preview_zoom_changed(const std::string& label);
  void _on_preview_note_selected(const Note* note);
  void _update_note_inspector(const Note* note);
  void _focus_note_in_text(const Note* note);
  bool _preview_is_main() const;

  // ---- fields (names shared by the window's parts)
  // The one road from a menu item, a shortcut or a preview key to what it does.
  shell::CommandRegistry _commands{shell::Window::qt};
  std::unique_ptr<shell::FileFlows> _files;
  std::unique_ptr<shell::DocumentFlows> _docs;
  std::string _theme_id;
  app::AppPrefs _prefs;
  bool _settings_unreadable = false;  // the preferences in use are the defaults
  app::DocumentStore _store;
  app::PreviewService _preview_svc;
  bool _suppress_modified = false;
  bool _syncing_editor = false;
  // The editor text's changes since the page the preview shows.
  shell::EditTrail _edit_trail;
  // The selection follows the editor cursor, which the user moved last, rather than a note
  // picked in the preview.
  bool _sel_from_cursor = false;
  std::optional<std::string> _current_file;
  std::optional<app::EditorSnapshot> _clean_snapshot;
  // The draft file; it remembers the snapshots of its last write.
  shell::DraftKeeper _draft;
  app::StatusChipsOptions _chip_ctx;
  std::vector<QLabel*> _chip_labels;
  // The status text, its error flag and the baseline the key help gives back.
  shell::StatusLine _status_line{shell::QT_STATUS_LINE};
  shell::StatusHold _status_hold;
  // Why the preview last got the focus; focus that comes back with the window (after a box)
  // brings no key help over what the box's answer reported.
  Qt::FocusReason _preview_focus_reason = Qt::OtherFocusReason;
  std::vector<std::pair<QAction*, std::string>> _menu_icons;

  // timers
  QTimer* _preview_timer = nullptr;
  std::unique_ptr<shell::RefreshWorker> _refresh_worker;
  QTimer* _autosave_timer = nullptr;
  std::unique_ptr<ending::EndWork> _end_work;

  // header
  ElidedLabel* _file_title = nullptr;
  QPushButton* _btn_save = nullptr;
  QPushButton* _btn_export = nullptr;
  QPushButton* _btn_preview = nullptr;
  // sidebar
  QFrame* _sidebar = nullptr;
  SidebarFit* _sidebar_fit = nullptr;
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
  // preview pane
  PreviewView* _preview = nullptr;
  // The parse the preview's hit records point into; kept while the preview shows them.
  std::shared_ptr<const ParsedScore> _preview_parsed;
  // Parses and play plans replaced since the last request to the refresh worker, which frees them.
  std::vector<std::shared_ptr<const void>> _retired;
  QPushButton* _btn_prev_page = nullptr;
  QPushButton* _btn_next_page = nullptr;
  QLabel* _page_label = nullptr;
  // status bar
  QWidget* _chips_host = nullptr;
  QHBoxLayout* _chips_layout = nullptr;
  ElidedLabel* _status_msg = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Application events: the key-map pad, the preview's focus reason, menu keys, drags.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend struct MainWindowProbe;
  SegmentPlayBar* _segment_bar = nullptr;
  NoteEdits* _note_edits = nullptr;
  std::unique_ptr<AudioLine> _audio_line;
  std::unique_ptr<ScorePlayControls> _score_play;
  // Before the widgets in destruction: their last signals find no layout to call.
  std::unique_ptr<WorkspaceLayout> _workspace;

  void _build_note_edits();
  void _build_audio_line();
  void _build_ui();
  QFrame* _build_header();
  QFrame* _build_sidebar();
  QFrame* _build_editor_pane();
  QFrame* _build_preview_pane();
  QFrame* _build_play_bar();  // the segment play bar
  QFrame* _build_workspace();
  void _build_status_bar();
  // The frame's commands; the components register theirs.
  void _register_commands();
  void _build_menus();
  // A menu item of a command of the shell's table, with its label and shortcut, enabled by
  // the registry and running the command through it. The window carries it, so its
  // shortcut acts anywhere in the window.
  QAction* _act(QMenu* menu, std::string_view command_id, const std::optional<std::string>& icon_name = std::nullopt);
  void _wire_sidebar();
  QToolButton* _make_tab_close_button();
};

}  // namespace numbra::ui_qt
