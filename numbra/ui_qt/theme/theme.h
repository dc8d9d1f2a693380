#pragma once
// Applying a UI theme to the application or a top-level window.
#include <optional>
#include <string>
#include <string_view>

#include <QColor>

#include "numbra/app/ui_tokens.h"

class QApplication;
class QWidget;

namespace numbra::ui_qt {

// The colour of the first of the keys the tokens hold with a value; an invalid colour
// when none does.
QColor token_color(const TokenMap& tokens, std::string_view key, std::string_view fallback = {},
                   std::string_view fallback2 = {});

// The theme's sheet as apply_theme sets it: its font stacks name only the families this
// machine has, besides the generic ones.
std::string installed_qss(std::optional<std::string_view> theme_id = std::nullopt);

// Makes the theme active (an unknown id gives "studio"), sets its sheet on the target and
// returns the id used.
std::string apply_theme(QApplication& target, std::optional<std::string_view> theme_id = std::nullopt);
std::string apply_theme(QWidget& target, std::optional<std::string_view> theme_id = std::nullopt);

// Re-applies the sheet's rules to a widget after one of its dynamic properties changed.
void repolish(QWidget* widget);

}  // namespace numbra::ui_qt
