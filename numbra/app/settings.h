#pragma once
// Application preferences: per-user window state stored as top-level keys of the settings
// file, beside its "audio" section. Both shells clean what they load and what they save
// with the same function.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "numbra/app/json_values.h"

namespace numbra::app {

inline constexpr std::string_view DEFAULT_SCORE_THEME = "white";
inline constexpr std::string_view DEFAULT_ZOOM_LABEL = "适应宽度";
inline constexpr std::array<std::string_view, 8> ZOOM_PRESETS = {
    "适应宽度", "适应窗口", "50%", "75%", "100%", "125%", "150%", "200%"};
// Scale factor of each percentage entry; the two fit entries have none.
inline constexpr std::array<std::pair<std::string_view, double>, 6> ZOOM_FACTORS = {{
    {"50%", 0.5}, {"75%", 0.75}, {"100%", 1.0}, {"125%", 1.25}, {"150%", 1.5}, {"200%", 2.0}}};
inline constexpr std::array<std::string_view, 2> PANE_NAMES = {"editor", "preview"};
inline constexpr std::array<std::string_view, 2> DEFAULT_PANE_ORDER = {"editor", "preview"};
// Pane widths in pixels, editor first.
inline constexpr std::array<int, 2> DEFAULT_PANE_SIZES = {480, 640};
inline constexpr int MIN_PANE_SIZE = 240;
inline constexpr int MAX_PANE_SIZE = 8000;
// Floating insert bar position as fractions of the available width and height.
inline constexpr std::array<double, 2> DEFAULT_INSERT_BAR_FLOAT_RATIO = {0.5, 1.0};

// The factor of a zoom entry; absent for the fit entries and unknown labels.
std::optional<double> zoom_factor(std::string_view label);

// A zoom is a fit mode or a fixed factor; its label ("适应宽度", "75%") is only for display and
// the settings file.
enum class ZoomMode { fit_width, fit_window, factor };
struct Zoom {
  ZoomMode mode = ZoomMode::fit_width;
  double factor = 1.0;  // only for ZoomMode::factor
  static constexpr Zoom fit(ZoomMode m) { return {m, 1.0}; }
  static constexpr Zoom by(double f) { return {ZoomMode::factor, f}; }
  bool is_fit() const { return mode != ZoomMode::factor; }
  bool operator==(const Zoom& o) const { return mode == o.mode && (is_fit() || factor == o.factor); }
};
// The zoom of an entry of ZOOM_PRESETS; absent for any other text.
std::optional<Zoom> zoom_preset(std::string_view label);
// Any text: a preset, else the factor 1 (an unknown zoom scales 1:1).
Zoom zoom_of(std::string_view label);
// The display label: a fit mode's entry, a ladder factor's entry, else the percentage.
std::string zoom_label(Zoom zoom);

// The fifteen cleaned preferences, typed.
struct AppPrefs {
  std::string ui_theme = "studio";
  std::string theme = std::string(DEFAULT_SCORE_THEME);
  std::string page = "9:16";
  std::string page_mode = "long";
  std::string density = "standard";
  std::string annotation_mode = "off";
  bool harmonica = false;  // derived: annotation_mode != "off"
  std::string harmonica_kind = "diatonic";
  Zoom zoom;  // stored as its label
  double play_volume = 0.6;
  std::string play_timbre = "auto";
  std::pair<std::string, std::string> pane_order = {"editor", "preview"};
  std::pair<int, int> pane_sizes = {480, 640};
  bool preview_advance_after_edit = false;
  std::pair<double, double> insert_bar_float_ratio = {0.5, 1.0};

  // The settings-file form: the fifteen keys in order, pairs as two-element arrays.
  Json to_json() const;
  // Cleans whatever the map holds (same rules as clean_app_prefs).
  static AppPrefs from_json(const Json& data);
  bool operator==(const AppPrefs&) const = default;
};

// The whole settings map; empty when the file is missing or unreadable. Never throws.
Json load_app_settings();
// Exactly the fifteen preference keys, each a valid value or its default. Never throws.
Json clean_app_prefs(const Json& data);
// Merges the given keys into the settings file, keeping every other key (the "audio"
// section is left to its own writer). A failed write is logged, never thrown.
void save_app_settings(const Json& prefs);

}  // namespace numbra::app
