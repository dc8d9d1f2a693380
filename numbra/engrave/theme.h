#pragma once
// Score colour schemes and the font lookup every drawing of the score engine uses.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/imaging/imaging.h"

namespace numbra {

struct ThemeColours {
  std::string bg, fg, muted;  // "#rrggbb"
};

// Scheme name to colours, in export order ("white" first).
extern const std::vector<std::pair<std::string, ThemeColours>> THEMES;

// The colours of a scheme, absent for an unknown name.
std::optional<ThemeColours> find_theme(std::string_view name);

// Font files tried in order (Windows paths).
extern const std::vector<std::string> SERIF_FONTS;
extern const std::vector<std::string> SANS_FONTS;
extern const std::vector<std::string> MUSIC_FONTS;

// A font of that pixel size: the Windows fonts of the preferred list, then the other
// list, then the installed CJK fonts, then the built-in font. Never fails.
std::shared_ptr<const imaging::Font> get_font(double size, std::string_view prefer = "sans");
// A font with "♭", "♯" and "♩": the music-symbol list, an installed font that has them,
// else get_font(size, "sans").
std::shared_ptr<const imaging::Font> get_music_font(double size);

// Where fonts are looked for. windows_font_dir replaces "C:\Windows\Fonts" (a folder
// holding copies of those files); system_fonts turns the fontconfig lookup on or off.
struct FontSources {
  std::optional<std::string> windows_font_dir;
  bool system_fonts = true;
};
void set_font_sources(FontSources sources);
FontSources font_sources();

}  // namespace numbra
