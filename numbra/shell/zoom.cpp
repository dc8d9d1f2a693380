/*
 * Turns a Zoom into a page scale and steps factor zooms along app::ZOOM_FACTORS, whose entries
 * hold the factor as their second member; fit modes jump to fixed factors.
 */
#include "numbra/shell/zoom.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "numbra/app/settings.h"

namespace numbra::shell {

namespace {

// Position on the factor ladder; fit modes and factors off it sit at 1.
std::size_t ladder_index(Zoom zoom) {
  // Matched by exact equality; a factor off the ladder falls back to the 1.0 entry, else the
  // first.
  const double f = zoom.is_fit() ? 1.0 : zoom.factor;
  for (std::size_t i = 0; i < app::ZOOM_FACTORS.size(); ++i) {
    if (app::ZOOM_FACTORS[i].second == f) return i;
  }
  for (std::size_t i = 0; i < app::ZOOM_FACTORS.size(); ++i) {
    if (app::ZOOM_FACTORS[i].second == 1.0) return i;
  }
  return 0;
}

Zoom step(Zoom zoom, int delta) {
  const auto last = static_cast<long>(app::ZOOM_FACTORS.size()) - 1;
  // Clamping keeps a step at the ladder's ends.
  const long i = std::clamp(static_cast<long>(ladder_index(zoom)) + delta, 0L, last);
  return Zoom::by(app::ZOOM_FACTORS[static_cast<std::size_t>(i)].second);
}

}  // namespace

double zoom_scale(Zoom zoom, double page_w, double page_h, double view_w, double view_h, FitRoom room) {
  const ZoomMode mode = zoom.mode;
  if (mode == ZoomMode::factor) return zoom.factor;
  // Room in page pixels enlarges the page, else it shrinks the view: view 700, page 800 and margin
  // 50 give 600/800 = 0.75 or 700/900 ≈ 0.78.
  const double grow = room.in_page_pixels ? 2 * room.margin : 0, shrink = room.in_page_pixels ? 0 : 2 * room.margin;
  const double by_width = (view_w - shrink) / (page_w + grow);
  if (mode == ZoomMode::fit_width) return std::min(by_width, 1.0);
  return std::min({by_width, (view_h - shrink) / (page_h + grow), 1.0});
}

bool is_zoom_preset(std::string_view label) {
  return std::find(app::ZOOM_PRESETS.begin(), app::ZOOM_PRESETS.end(), label) !=
         app::ZOOM_PRESETS.end();
}

Zoom zoom_in(Zoom zoom) {
  if (zoom.is_fit()) return Zoom::by(1.0);
  return step(zoom, +1);
}

Zoom zoom_out(Zoom zoom) {
  if (zoom.is_fit()) return Zoom::by(0.75);
  return step(zoom, -1);
}

Zoom wheel_zoom(Zoom zoom, bool up) { return step(zoom, up ? +1 : -1); }

std::string page_label_text(int page, int total) {
  if (total <= 1) return {};
  return fmt::format("第 {} / {} 页", page, total);
}

}  // namespace numbra::shell
