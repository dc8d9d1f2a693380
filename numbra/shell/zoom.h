#pragma once
// Zoom steps of the preview: menu and button steps, the Ctrl+wheel step, and the page row.
#include <string>
#include <string_view>

namespace numbra::shell {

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
