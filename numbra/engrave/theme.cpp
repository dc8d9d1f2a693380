/*
 * Maps scheme names to colours and picks a font for each role and pixel size. Every font request
 * goes through lookup, which caches its choice per (kind, size) in one process-wide State guarded
 * by a mutex. On a miss it tries the listed Windows font files, mapped onto this machine by
 * local_path. Next come the installed fonts found once through system_fonts, when the sources
 * allow them, and last the built-in font. set_font_sources replaces the sources and empties the
 * cache, so every later request chooses again under the new sources.
 */
#include "numbra/engrave/theme.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace numbra {

const std::vector<std::pair<std::string, ThemeColours>> THEMES = {
    {"white", {"#ffffff", "#000000", "#000000"}},
    {"black", {"#000000", "#ffffff", "#ffffff"}},
};

// Linear scan with the first equal name winning; an unknown name gives nullopt.
std::optional<ThemeColours> find_theme(std::string_view name) {
  for (const auto& [n, colours] : THEMES)
    if (n == name) return colours;
  return std::nullopt;
}

namespace {
// Its length is what local_path cuts off a listed path before joining the rest onto a replacement
// folder, so every listed path must begin with exactly this prefix.
constexpr std::string_view kWindowsFontDir = "C:\\Windows\\Fonts\\";
}

const std::vector<std::string> SERIF_FONTS = {
    "C:\\Windows\\Fonts\\simsun.ttc",
    "C:\\Windows\\Fonts\\simsunb.ttf",
    "C:\\Windows\\Fonts\\SIMYOU.TTF",
};
const std::vector<std::string> SANS_FONTS = {
    "C:\\Windows\\Fonts\\msyh.ttc",
    "C:\\Windows\\Fonts\\simhei.ttf",
    "C:\\Windows\\Fonts\\simsun.ttc",
    "C:\\Windows\\Fonts\\arial.ttf",
};
const std::vector<std::string> MUSIC_FONTS = {
    "C:\\Windows\\Fonts\\seguisym.ttf",
    "C:\\Windows\\Fonts\\segoeui.ttf",
    "C:\\Windows\\Fonts\\arial.ttf",
    "C:\\Windows\\Fonts\\times.ttf",
};

namespace {

using FontPtr = std::shared_ptr<const imaging::Font>;

// Installed fonts found once per process (fontconfig lookups cost milliseconds).
struct SystemFonts {
  std::optional<imaging::FontFile> serif, sans, music;
};

// The function-local static runs the three installed-font searches once, on the first call, and is
// initialised safely even when threads race to it; lookup only calls it when system fonts are
// enabled.
const SystemFonts& system_fonts() {
  static const SystemFonts fonts = [] {
    SystemFonts f;
    f.serif = imaging::find_system_font("Noto Serif CJK SC");
    f.sans = imaging::find_system_font("Noto Sans CJK SC");
    // Asks for an installed font covering ♭, ♯ and ♩, passing "DejaVu Sans" along with the
    // characters.
    f.music = imaging::find_system_font_with(U"\u266d\u266f\u2669", "DejaVu Sans");
    return f;
  }();
  return fonts;
}

struct State {
  std::mutex mutex;
  FontSources sources;
  // (0 serif, 1 sans, 2 music; size) -> the font chosen
  std::map<std::pair<int, double>, FontPtr> chosen;
};

State& state() {
  static auto* s = new State;  // never destroyed: late threads may still ask for fonts
  return *s;
}

// Where a Windows font path lies on this machine, or "" when it cannot exist here.
std::string local_path(const std::string& windows_path, const FontSources& sources) {
  // With a replacement folder, only the file name is kept: "C:\Windows\Fonts\msyh.ttc" becomes
  // "<folder>/msyh.ttc".
  if (sources.windows_font_dir) {
    std::string name = windows_path.substr(kWindowsFontDir.size());
    return (std::filesystem::path(*sources.windows_font_dir) / name).string();
  }
#ifdef _WIN32
  return windows_path;
#else
  // Off Windows, with no replacement folder, the path cannot exist, and the empty result makes
  // first_loadable skip it without touching the disk.
  return {};
#endif
}

// Lists are tried in order and each candidate in order; the first file that exists and loads wins,
// and nullptr means none did.
FontPtr first_loadable(const std::vector<const std::vector<std::string>*>& lists, double size,
                       const FontSources& sources) {
  for (const auto* list : lists) {
    for (const std::string& candidate : *list) {
      std::string path = local_path(candidate, sources);
      // The error_code overload turns a filesystem error into "not a file" instead of an
      // exception.
      std::error_code ec;
      if (path.empty() || !std::filesystem::is_regular_file(path, ec)) continue;
      if (auto font = imaging::load_font(path, size)) return font;
    }
  }
  return nullptr;
}

FontPtr load_file(const std::optional<imaging::FontFile>& file, double size) {
  return file ? imaging::load_font(file->path, size, file->face) : nullptr;
}

// The preferred list goes first, then the other list, then the installed fonts in the same
// preference order, and the built-in font last.
FontPtr choose_text_font(bool serif, double size, const FontSources& sources) {
  FontPtr font = serif ? first_loadable({&SERIF_FONTS, &SANS_FONTS}, size, sources)
                       : first_loadable({&SANS_FONTS, &SERIF_FONTS}, size, sources);
  if (!font && sources.system_fonts) {
    const SystemFonts& sys = system_fonts();
    font = load_file(serif ? sys.serif : sys.sans, size);
    if (!font) font = load_file(serif ? sys.sans : sys.serif, size);
  }
  return font ? font : imaging::builtin_font(size);
}

// Kind 0 is serif, 1 sans and 2 music. The whole choice runs under the mutex, so two threads
// asking for the same key load it once. Sizes are exact keys: 12.0 and 12.5 are separate entries.
FontPtr lookup(int kind, double size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto key = std::make_pair(kind, size);
  auto it = s.chosen.find(key);
  if (it != s.chosen.end()) return it->second;
  FontPtr font;
  if (kind == 2) {
    font = first_loadable({&MUSIC_FONTS}, size, s.sources);
    if (!font && s.sources.system_fonts) font = load_file(system_fonts().music, size);
    if (!font) font = choose_text_font(false, size, s.sources);
  } else {
    font = choose_text_font(kind == 0, size, s.sources);
  }
  s.chosen.emplace(key, font);
  return font;
}

}  // namespace

// Any preference other than "serif", including an unknown word, gives the sans choice.
FontPtr get_font(double size, std::string_view prefer) { return lookup(prefer == "serif" ? 0 : 1, size); }

FontPtr get_music_font(double size) { return lookup(2, size); }

// Clearing the cache stops fonts chosen under the old sources from being handed out again;
// pointers already returned stay valid for their holders.
void set_font_sources(FontSources sources) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.sources = std::move(sources);
  s.chosen.clear();
}

// Returns a copy read under the lock.
FontSources font_sources() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.sources;
}

}  // namespace numbra
