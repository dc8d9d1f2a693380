#pragma once
// The application style sheet, generated from the tokens of a UI theme. Plain text work:
// nothing here needs Qt.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace numbra::ui_qt {

// Whether a font family is installed.
using FamilyInstalled = std::function<bool(std::string_view family)>;

// The sheet for a theme; an absent or unknown id gives "studio". With `installed`, the named
// families of the two font stacks that it says are missing are left out (the generic name
// ending each stack stays): a missing family draws nothing, but Qt looks each one up again,
// through fontconfig, for every font and every fallback it loads.
std::string build_qss(std::optional<std::string_view> theme_id = std::nullopt, const FamilyInstalled& installed = {});

}  // namespace numbra::ui_qt
