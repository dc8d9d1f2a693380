#pragma once
// For tests: the frame calls of the Tk window that tests drive but the window keeps private.
// Components are reached through the window's own getters, widgets through their paths.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "numbra/gui/app.h"
#include "numbra/gui/note_edits.h"

namespace numbra::gui {

struct NumbraAppProbe {
  NumbraApp& w;

  // ---- status line and chips ----
  void set_status(std::string_view message, bool error = false, std::optional<std::string_view> hint = std::nullopt) {
    w.set_status(message, error, hint);
  }
  bool status_is_error() const { return w.status_is_error(); }
  void update_status_chips(std::optional<int> measure_count, std::string_view time_signature,
                           std::optional<int> beat_issue_count, std::string_view key, bool harmonica,
                           bool clear_score = false) {
    w.update_status_chips(measure_count, time_signature, beat_issue_count, key, harmonica, clear_score);
  }

  // ---- sidebar, settings ----
  void toggle_sidebar() { w.toggle_sidebar(); }
  void focus_preview() { w.focus_preview(); }
  shell::CommandRegistry& commands() const { return w.commands_; }
  void open_settings() { w.open_settings(); }
  void set_ui_theme(std::string_view theme_id) { w.set_ui_theme(theme_id); }
  const std::string& ui_theme_id() const { return w.ui_theme_id(); }

  // ---- documents, tabs, autosave, close ----
  app::DocumentStore& store() { return w.store(); }
  bool is_dirty() { return w.is_dirty(); }
  void new_score() { w.new_score(); }
  void switch_tab(int index) { w.switch_tab(index); }
  void close_score(std::optional<int> index = std::nullopt) { w.close_score(index); }
  void autosave_tick() { w.autosave_tick(); }
  std::optional<std::uint64_t> autosave_timer() const { return w.autosave_timer(); }
  void on_close() { w.on_close(); }

  // ---- files ----
  void open_score() { w.open_score(); }
  void open_score_file(const std::string& path) { w.open_score_file(path); }
  bool save_score() { return w.save_score(); }
  bool save_score_as() { return w.save_score_as(); }
  void export_images() { w.export_images(); }

  // ---- live preview and preview canvas ----
  void refresh_preview() { w.refresh_preview(); }
  void refresh_now() { w.refresh_now(); }
  bool refresh_pending() const { return w.refresh_pending(); }
  void start_preview_refresh() { w.start_preview_refresh(); }
  // Forgets the debounce an edit started, for a caller that starts the refresh itself.
  void drop_debounce() {
    if (w.debounce_id_) w.tk_.cancel(*w.debounce_id_);
    w.debounce_id_.reset();
  }
  PreviewCanvas& preview() { return w.preview(); }
  // The clock that times presses against the preview's last repaint.
  void set_press_clock(std::function<shell::PressPage::Clock::time_point()> clock) {
    w.note_edits_->press_page_.set_clock(std::move(clock));
  }
  // The page shown has been looked at long enough: presses are aimed at it.
  void page_seen() { w.note_edits_->forget_page_before(); }
  const PreviewStages& last_stages() const { return w.last_stages_; }
  void zoom_in() { w.zoom_in(); }
  void zoom_out() { w.zoom_out(); }
  void zoom_fit() { w.zoom_fit(); }
  void zoom_fit_width() { w.zoom_fit_width(); }
  void on_zoom_selected() { w.on_zoom_selected(); }
  void step_page(int delta) { w.step_page(delta); }

  // ---- wheel routing, segment play ----
  bool on_mousewheel(int root_x, int root_y, int button, int delta, bool shift) {
    return w.on_mousewheel(root_x, root_y, button, delta, shift);
  }
  const app::PlayContext* play_active_ctx() { return w.play_active_ctx(); }
};

}  // namespace numbra::gui
