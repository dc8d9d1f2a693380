#include "numbra/shell/zoom.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "numbra/app/settings.h"

namespace numbra::shell {

namespace {

// Position on the factor ladder; labels without a factor sit at "100%".
std::size_t ladder_index(std::string_view label) {
  for (std::size_t i = 0; i < app::ZOOM_FACTORS.size(); ++i) {
    if (app::ZOOM_FACTORS[i].first == label) return i;
  }
  for (std::size_t i = 0; i < app::ZOOM_FACTORS.size(); ++i) {
    if (app::ZOOM_FACTORS[i].first == "100%") return i;
  }
  return 0;
}

std::string step(std::string_view label, int delta) {
  const auto last = static_cast<long>(app::ZOOM_FACTORS.size()) - 1;
  const long i = std::clamp(static_cast<long>(ladder_index(label)) + delta, 0L, last);
  return std::string(app::ZOOM_FACTORS[static_cast<std::size_t>(i)].first);
}

bool is_fit(std::string_view label) { return is_fit_zoom(label); }

}  // namespace

ZoomMode zoom_mode(std::string_view label) {
  if (label == app::ZOOM_PRESETS[0]) return ZoomMode::fit_width;
  if (label == app::ZOOM_PRESETS[1]) return ZoomMode::fit_window;
  return ZoomMode::factor;
}

std::string_view zoom_label(ZoomMode fit) {
  return fit == ZoomMode::fit_window ? app::ZOOM_PRESETS[1] : app::ZOOM_PRESETS[0];
}

double zoom_scale(std::string_view label, double page_w, double page_h, double view_w, double view_h,
                  FitRoom room) {
  const ZoomMode mode = zoom_mode(label);
  if (mode == ZoomMode::factor) return app::zoom_factor(label).value_or(1.0);
  const double grow = room.in_page_pixels ? 2 * room.margin : 0, shrink = room.in_page_pixels ? 0 : 2 * room.margin;
  const double by_width = (view_w - shrink) / (page_w + grow);
  if (mode == ZoomMode::fit_width) return std::min(by_width, 1.0);
  return std::min({by_width, (view_h - shrink) / (page_h + grow), 1.0});
}

bool is_zoom_preset(std::string_view label) {
  return std::find(app::ZOOM_PRESETS.begin(), app::ZOOM_PRESETS.end(), label) !=
         app::ZOOM_PRESETS.end();
}

std::string zoom_in(std::string_view label) {
  if (is_fit(label)) return "100%";
  return step(label, +1);
}

std::string zoom_out(std::string_view label) {
  if (is_fit(label)) return "75%";
  return step(label, -1);
}

std::string wheel_zoom(std::string_view label, bool up) { return step(label, up ? +1 : -1); }

std::string page_label_text(int page, int total) {
  if (total <= 1) return {};
  return fmt::format("第 {} / {} 页", page, total);
}

}  // namespace numbra::shell
