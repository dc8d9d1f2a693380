/*
 * Turns a loosely typed settings JSON into AppPrefs and back. Each field is read through a small
 * cleaner that falls back to a fixed default when the stored value is missing, has the wrong shape
 * or is outside its allowed list, so from_json accepts any JSON. to_json writes every field back,
 * and clean_app_prefs is that round trip. save_app_settings merges the given keys over the stored
 * settings, skipping AUDIO_PREFS_KEY, and turns any failure into a logged warning.
 */
#include "numbra/app/settings.h"

#include "numbra/app/score_play.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "numbra/audio/sound/timbre.h"
#include "numbra/config/config.h"
#include "numbra/engrave/layout.h"
#include "numbra/engrave/theme.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"
#include "numbra/app/ui_tokens.h"

namespace numbra::app {

namespace {

constexpr double DEFAULT_VOLUME = DEFAULT_PLAY_VOLUME;

// The names of a table of named entries, in its order.
template <typename Entries>
std::vector<std::string_view> names_of(const Entries& entries) {
  std::vector<std::string_view> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

template <typename Names>
std::vector<std::string_view> listed(const Names& names) {
  // Copies any range of names into a vector of views.
  return {std::begin(names), std::end(names)};
}

std::vector<std::string_view> score_themes() {
  std::vector<std::string_view> names;
  for (const auto& [name, colours] : THEMES) names.push_back(name);
  return names;
}

// Built once at static initialisation, each in its table's order.
const std::vector<std::string_view> PAGES = names_of(PAGE_PRESETS);
const std::vector<std::string_view> PAGE_MODES = listed(numbra::PAGE_MODES);
const std::vector<std::string_view> DENSITIES = names_of(DENSITY_PRESETS);
const std::vector<std::string_view> ANNOTATION_MODES = listed(numbra::ANNOTATION_MODES);
const std::vector<std::string_view> HARMONICA_KINDS = listed(numbra::HARMONICA_KINDS);

std::vector<std::string_view> ui_theme_ids() {
  std::vector<std::string_view> ids;
  for (const auto& [id, tokens] : UI_THEMES) ids.push_back(id);
  return ids;
}

std::vector<std::string_view> timbre_names() {
  return {audio::TIMBRE_NAMES.begin(), audio::TIMBRE_NAMES.end()};
}

// The stored value (the default when it is missing or falsy) as text, when allowed.
std::string choice(const Json& data, const char* key, std::string_view fallback,
                   const std::vector<std::string_view>& allowed) {
  // Compares the value's text form, so a stored number matches only its text spelling; a falsy
  // value such as "" or 0, or text outside the allowed list, gives the fallback.
  const Json& v = member(data, key);
  const std::string t = truthy(v) ? text_form(v) : std::string(fallback);
  return std::find(allowed.begin(), allowed.end(), t) != allowed.end() ? t : std::string(fallback);
}

std::string clean_annotation_mode(const Json& data) {
  const Json& v = member(data, "annotation_mode");
  // Trimmed before matching; null reads as "", which is not a known mode.
  const std::string t = v.is_null() ? "" : text::strip(text_form(v));
  if (std::find(ANNOTATION_MODES.begin(), ANNOTATION_MODES.end(), t) != ANNOTATION_MODES.end()) return t;
  // The older boolean flag.
  if (data.is_object() && data.contains("harmonica"))
    return truthy(data["harmonica"]) ? "harmonica" : "off";
  return "off";
}

double clean_play_volume(const Json& data) {
  const std::optional<double> v = to_float(member(data, "play_volume"));
  // NaN and non-numbers give the default; infinities clamp to 0 or 1.
  if (!v || std::isnan(*v)) return DEFAULT_VOLUME;
  return std::clamp(*v, 0.0, 1.0);
}

std::pair<std::string, std::string> clean_pane_order(const Json& data) {
  const Json& v = member(data, "pane_order");
  // Needs exactly the two names in either order; ["editor", "editor"] falls back to the default.
  if (v.is_array() && v.size() == 2) {
    const std::string a = text_form(v[0]);
    const std::string b = text_form(v[1]);
    if ((a == "editor" && b == "preview") || (a == "preview" && b == "editor")) return {a, b};
  }
  return {std::string(DEFAULT_PANE_ORDER[0]), std::string(DEFAULT_PANE_ORDER[1])};
}

std::pair<int, int> clean_pane_sizes(const Json& data) {
  const Json& v = member(data, "pane_sizes");
  const std::pair<int, int> fallback = {DEFAULT_PANE_SIZES[0], DEFAULT_PANE_SIZES[1]};
  if (!v.is_array() || v.size() != 2) return fallback;
  int w[2];
  for (int i = 0; i < 2; ++i) {
    const std::optional<double> x = to_float(v[static_cast<std::size_t>(i)]);
    if (!x || !std::isfinite(*x)) return fallback;
    // Rounds half to even before clamping, so 200.5 gives 200; one non-finite entry discards both
    // sizes.
    const double r = std::clamp(fmtx::round_half_even(*x), double(MIN_PANE_SIZE), double(MAX_PANE_SIZE));
    w[i] = static_cast<int>(r);
  }
  return {w[0], w[1]};
}

std::pair<double, double> insert_bar_ratio(const Json& data) {
  const Json& v = member(data, "insert_bar_float_ratio");
  const std::pair<double, double> fallback = {DEFAULT_INSERT_BAR_FLOAT_RATIO[0],
                                              DEFAULT_INSERT_BAR_FLOAT_RATIO[1]};
  // Extra entries past the second are ignored; infinities clamp to 0 or 1.
  if (!v.is_array() || v.size() < 2) return fallback;
  const std::optional<double> x = to_float(v[0]);
  const std::optional<double> y = to_float(v[1]);
  if (!x || !y || std::isnan(*x) || std::isnan(*y)) return fallback;
  return {std::clamp(*x, 0.0, 1.0), std::clamp(*y, 0.0, 1.0)};
}

}  // namespace

std::optional<double> zoom_factor(std::string_view label) {
  for (const auto& [l, f] : ZOOM_FACTORS) {
    if (l == label) return f;
  }
  return std::nullopt;
}

std::optional<Zoom> zoom_preset(std::string_view label) {
  // The first two presets are the fit modes; every other label must name an entry in ZOOM_FACTORS.
  if (label == ZOOM_PRESETS[0]) return Zoom::fit(ZoomMode::fit_width);
  if (label == ZOOM_PRESETS[1]) return Zoom::fit(ZoomMode::fit_window);
  if (const std::optional<double> f = zoom_factor(label)) return Zoom::by(*f);
  return std::nullopt;
}

// An unknown label gives a plain 100% zoom.
Zoom zoom_of(std::string_view label) { return zoom_preset(label).value_or(Zoom::by(1.0)); }

std::string zoom_label(Zoom zoom) {
  if (zoom.mode == ZoomMode::fit_width) return std::string(ZOOM_PRESETS[0]);
  if (zoom.mode == ZoomMode::fit_window) return std::string(ZOOM_PRESETS[1]);
  for (const auto& [l, f] : ZOOM_FACTORS) {
    // Exact float match; a factor not in the table is written as a percent, so 1.234 gives "123%".
    if (f == zoom.factor) return std::string(l);
  }
  return fmt::format("{}%", fmtx::round_half_even_int(zoom.factor * 100));
}

AppPrefs AppPrefs::from_json(const Json& data) {
  AppPrefs p;
  p.ui_theme = choice(data, "ui_theme", DEFAULT_UI_THEME, ui_theme_ids());
  p.theme = choice(data, "theme", DEFAULT_SCORE_THEME, score_themes());
  p.page = choice(data, "page", "9:16", PAGES);
  p.page_mode = choice(data, "page_mode", "long", PAGE_MODES);
  p.density = choice(data, "density", "standard", DENSITIES);
  p.annotation_mode = clean_annotation_mode(data);
  // Mirrors annotation_mode; to_json writes it, and clean_annotation_mode reads it when
  // annotation_mode is unknown.
  p.harmonica = p.annotation_mode != "off";
  p.harmonica_kind = choice(data, "harmonica_kind", "diatonic", HARMONICA_KINDS);
  // The zoom is stored as a label, checked against ZOOM_PRESETS and then turned into a Zoom.
  p.zoom = zoom_of(choice(data, "zoom", DEFAULT_ZOOM_LABEL, {ZOOM_PRESETS.begin(), ZOOM_PRESETS.end()}));
  p.play_volume = clean_play_volume(data);
  p.play_timbre = choice(data, "play_timbre", audio::TIMBRE_AUTO, timbre_names());
  p.pane_order = clean_pane_order(data);
  p.pane_sizes = clean_pane_sizes(data);
  // An absent or falsy value gives false.
  p.preview_advance_after_edit = truthy(member(data, "preview_advance_after_edit"));
  p.insert_bar_float_ratio = insert_bar_ratio(data);
  return p;
}

Json AppPrefs::to_json() const {
  Json j = Json::object();
  j["ui_theme"] = ui_theme;
  j["theme"] = theme;
  j["page"] = page;
  j["page_mode"] = page_mode;
  j["density"] = density;
  j["annotation_mode"] = annotation_mode;
  j["harmonica"] = harmonica;
  j["harmonica_kind"] = harmonica_kind;
  j["zoom"] = zoom_label(zoom);
  j["play_volume"] = play_volume;
  j["play_timbre"] = play_timbre;
  j["pane_order"] = Json::array({pane_order.first, pane_order.second});
  j["pane_sizes"] = Json::array({pane_sizes.first, pane_sizes.second});
  j["preview_advance_after_edit"] = preview_advance_after_edit;
  j["insert_bar_float_ratio"] = Json::array({insert_bar_float_ratio.first, insert_bar_float_ratio.second});
  return j;
}

Json load_app_settings() {
  try {
    Json data = load_settings();
    // A read failure or a non-object file both give an empty object.
    return data.is_object() ? data : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

Json clean_app_prefs(const Json& data) { return AppPrefs::from_json(data).to_json(); }

void save_app_settings(const Json& prefs) {
  try {
    Json data = load_app_settings();
    if (prefs.is_object()) {
      for (const auto& [key, value] : prefs.items()) {
        // AUDIO_PREFS_KEY is never taken from prefs; the value already stored is kept.
        if (key == AUDIO_PREFS_KEY) continue;
        data[key] = value;
      }
    }
    // A false result falls through to the warning, as does an exception.
    if (save_settings(data)) return;
  } catch (const std::exception&) {
  }
  // Logging is guarded too, so this function never throws.
  try {
    logger()->warn("设置存不下来：{}", settings_path().string());
  } catch (const std::exception&) {
  }
}

}  // namespace numbra::app
