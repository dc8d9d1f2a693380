#pragma once
// Zoom steps of the preview: menu and button steps, the Ctrl+wheel step, and the page row.
#include <string>
#include <string_view>

namespace numbra::shell {

// A zoom is a fit mode or a fixed factor; its label ("适应宽度", "75%") is only for display and
// the settings file.
enum class ZoomMode { fit_width, fit_window, factor };
ZoomMode zoom_mode(std::string_view label);
std::string_view zoom_label(ZoomMode fit);  // the fit modes' labels
inline bool is_fit_zoom(std::string_view label) { return zoom_mode(label) != ZoomMode::factor; }

// The room a view keeps around the page: a margin in the view's pixels, or in the page's
// (scaled with it).
struct FitRoom {
  double margin = 0;
  bool in_page_pixels = false;
};
// The scale a zoom gives a page of page_w × page_h in a view of view_w × view_h: a fit mode
// fits the width (and the height) with its room, never above 1; a factor is itself (1 for a
// label without one).
double zoom_scale(std::string_view label, double page_w, double page_h, double view_w, double view_h,
                  FitRoom room);

bool is_zoom_preset(std::string_view label);

// "放大" / "缩小": from either fit mode to "100%" / "75%"; from a percentage to the next
// entry of the factor ladder, staying at its ends; any other text counts as "100%".
std::string zoom_in(std::string_view label);
std::string zoom_out(std::string_view label);

// Ctrl+wheel: the fit modes count as "100%" too, so up from a fit mode gives "125%".
std::string wheel_zoom(std::string_view label, bool up);

// "第 {page} / {total} 页" with more than one page, else empty; page is 1-based.
std::string page_label_text(int page, int total);

}  // namespace numbra::shell
