#pragma once
// A test probe: what tests, benchmarks and tools may reach of a window beyond its public
// calls and its components. The window's own code never uses it. Each section names what a
// user reaches through input a test cannot give cheaply (a widget, a step of the frame).
#include <QTimer>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/ui_qt/analysis_dialog.h"
#include "numbra/ui_qt/audio_line.h"
#include "numbra/ui_qt/main_window.h"
#include "numbra/ui_qt/preview_view.h"

namespace numbra::ui_qt {

struct MainWindowProbe {
  explicit MainWindowProbe(MainWindow& window) : w(window) {}
  MainWindow& w;

  // ---- frame: documents and tabs
  app::DocumentStore& store() const { return w._store; }
  QTabBar* tab_bar() const { return w._tab_bar; }
  void new_score() const { w._new_score(); }
  void mark_clean() const { w._mark_clean(); }
  void update_window_title() const { w._update_window_title(); }
  app::DocumentPtr active_doc() const { return w._active_doc(); }
  void close_tab_at(int index) const { w._close_tab_at(index); }
  // A document opened as a new tab, the way an audio draft lands.
  void open_as_tab(const app::DocumentPtr& doc) const { w._open_as_tab(doc); }
  void on_tab_changed(int index) const { w._on_tab_changed(index); }
  void close_active_score() const { w._close_active_score(); }
  void autosave_tick() const { w._autosave_tick(); }
  void open_score() const { w.open_score(); }
  void save_score() const { w.save_score(); }
  void save_score_as() const { w.save_score_as(); }
  void export_images() const { w.export_images(); }
  // ---- frame: editor and preview
  ScoreEditor* editor() const { return w._editor; }
  PreviewView* preview() const { return w._preview; }
  // The clock that times presses against the preview's last repaint.
  void set_press_clock(std::function<shell::PressPage::Clock::time_point()> clock) const {
    w._preview->_press_page.set_clock(std::move(clock));
  }
  // The page shown has been looked at long enough: presses are aimed at it.
  void page_seen() const { w._preview->_press_page.forget(); }
  shell::CommandRegistry& commands() const { return w._commands; }
  void refresh_now() const { w._refresh_now(); }
  QTimer* preview_timer() const { return w._preview_timer; }
  bool preview_refresh_pending() const { return w._preview_refresh_pending(); }
  // The debounce's step taken now: the refresh goes to the worker and the timer stops.
  void start_preview_refresh() const {
    w._preview_timer->stop();
    w._start_preview_refresh();
  }
  void set_zoom(const std::string& label) const { w._set_zoom(label); }
  void zoom_in() const { w._zoom_in(); }
  void zoom_out() const { w._zoom_out(); }
  QFrame* editor_pane() const { return w._editor_pane; }
  QSplitter* editor_split() const { return w._editor_split; }
  // ---- frame: sidebar
  QLineEdit* title_edit() const { return w._title_edit; }
  QLineEdit* key_edit() const { return w._key_edit; }
  QComboBox* time_box() const { return w._time_box; }
  QLineEdit* bpm_edit() const { return w._bpm_edit; }
  QCheckBox* advance_check() const { return w._advance_chk; }
  QFrame* sidebar() const { return w._sidebar; }
  QComboBox* annotation_mode_box() const { return w._annotation_mode_box; }
  QComboBox* harmonica_kind_box() const { return w._harmonica_kind_box; }
  QComboBox* theme_box() const { return w._theme_box; }
  QComboBox* page_box() const { return w._page_box; }
  QComboBox* page_mode_box() const { return w._page_mode_box; }
  QComboBox* density_box() const { return w._density_box; }
  QLabel* harmonica_kind_label() const { return w._harmonica_kind_label; }
  QComboBox* zoom_box() const { return w._zoom_box; }
  const std::map<std::string, QLabel*>& inspector_labels() const { return w._inspector_labels; }
  // ---- frame: status line
  ElidedLabel* status_label() const { return w._status_msg; }
  bool status_is_error() const { return w._status_line.is_error(); }
  void set_status(const std::string& text, bool error = false) const { w._set_status(text, error); }
  const std::string& baseline_status() const { return w._status_line.baseline(); }
  bool baseline_status_error() const { return w._status_line.baseline_error(); }
  std::string preview_shortcut_hint_text() const { return w._preview_shortcut_hint_text(); }
  app::StatusChipsOptions& chip_ctx() const { return w._chip_ctx; }
  const std::vector<QLabel*>& chip_labels() const { return w._chip_labels; }
  QHBoxLayout* chips_layout() const { return w._chips_layout; }
  void render_status_chips() const { w._render_status_chips(); }
  // ---- frame: theme, header and menus
  const std::string& theme_id() const { return w._theme_id; }
  std::string apply_theme_id(std::string_view theme_id) const { return w._apply_theme_id(theme_id); }
  const std::vector<std::pair<QAction*, std::string>>& menu_icons() const { return w._menu_icons; }
  ElidedLabel* file_title() const { return w._file_title; }
  QPushButton* btn_save() const { return w._btn_save; }
  QPushButton* btn_export() const { return w._btn_export; }
  QPushButton* btn_preview() const { return w._btn_preview; }
  void open_settings() const { w._open_settings(); }
  // ---- score play controls
  // ---- audio line
  // A dialog made by the test (a job that never ends) taken as the window's analysis dialog.
  void set_audio_dialog(AudioDialog* dialog) const { w._audio_line->_dialog = dialog; }
  // ---- note and measure edits
  // ---- workspace
};

}  // namespace numbra::ui_qt
