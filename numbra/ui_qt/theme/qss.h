#pragma once
// The application style sheet, generated from the tokens of a UI theme. Plain text work:
// nothing here needs Qt.
#include <optional>
#include <string>
#include <string_view>

namespace numbra::ui_qt {

// The sheet for a theme; an absent or unknown id gives "studio".
std::string build_qss(std::optional<std::string_view> theme_id = std::nullopt);

}  // namespace numbra::ui_qt
