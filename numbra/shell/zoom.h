#pragma once
// Zoom steps of the preview: menu and button steps, the Ctrl+wheel step, and the page row.
#include <string>
#include <string_view>

#include "numbra/app/settings.h"

namespace numbra::shell {

// Views and steps carry a Zoom; the label is turned to and from it only at the zoom box and
// the settings file.
using app::Zoom;
using app::ZoomMode;
using app::zoom_label;
using app::zoom_of;
using app::zoom_preset;

// The room a view keeps around the page: a margin in the view's pixels, or in the page's
// (scaled with it).
struct FitRoom {
  double margin = 0;
  bool in_page_pixels = false;
};
// The scale a zoom gives a page of page_w × page_h in a view of view_w × view_h: a fit mode
// fits the width (and the height) with its room, never above 1; a factor is itself.
double zoom_scale(Zoom zoom, double page_w, double page_h, double view_w, double view_h,
                  FitRoom room);

bool is_zoom_preset(std::string_view label);

// "放大" / "缩小": from either fit mode to "100%" / "75%"; from a factor to the next entry of
// the factor ladder, staying at its ends; a factor off the ladder counts as "100%".
Zoom zoom_in(Zoom zoom);
Zoom zoom_out(Zoom zoom);

// Ctrl+wheel: the fit modes count as "100%" too, so up from a fit mode gives "125%".
Zoom wheel_zoom(Zoom zoom, bool up);

// "第 {page} / {total} 页" with more than one page, else empty; page is 1-based.
std::string page_label_text(int page, int total);

}  // namespace numbra::shell
