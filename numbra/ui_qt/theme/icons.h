#pragma once
// The shell's icons: line drawings painted by code on a 24-unit grid in a theme colour,
// rendered at the screen's device pixel ratio and cached.
#include <array>
#include <optional>
#include <string_view>

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace numbra::ui_qt {

inline constexpr double ICON_BOX = 24.0;
inline constexpr double ICON_STROKE = 1.9;
inline constexpr std::array<std::string_view, 19> ICON_NAMES = {
    "audio", "close", "export", "fit_width", "fit_window", "new", "next", "open", "pause", "play",
    "prev", "preview", "refresh", "save", "settings", "stop", "trash", "zoom_in", "zoom_out"};

// A normal and a disabled look (the theme's muted2 at alpha 150); an unknown colour key
// gives ink. Throws IndexError "未知图标：{name}" for a name outside ICON_NAMES.
QIcon icon(std::string_view name, std::optional<std::string_view> theme_id = std::nullopt,
           std::string_view color_key = "ink", int size = 16);

// The primary screen's ratio (at least 1); 2 without an application or a screen.
double icon_device_ratio();

// One drawing as a pixmap of size x size logical pixels at the given ratio.
QPixmap render_icon(std::string_view name, const QColor& color, int size, double ratio);

}  // namespace numbra::ui_qt
