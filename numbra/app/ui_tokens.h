#pragma once
// The shells' shared colour themes and the token map of the active one. No window toolkit.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace numbra {

// A small ordered map of token name to text (display name, description, "#RRGGBB" colours).
class TokenMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  TokenMap() = default;
  TokenMap(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Throws IndexError for a token the map does not hold.
  const std::string& at(std::string_view key) const;
  const std::string& operator[](std::string_view key) const { return at(key); }
  bool contains(std::string_view key) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<std::string> keys() const;
  void clear() { entries_.clear(); }
  // Replaces the value of an existing token, else appends it.
  void set(std::string_view key, std::string value);

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  bool operator==(const TokenMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

inline constexpr std::string_view DEFAULT_UI_THEME = "studio";

// The score text's monospace faces, first found first: the Windows ones, then the Latin
// faces of a Linux desktop. A generic "monospace" resolves to a CJK face under a Chinese
// locale, whose narrow digits run "1 2 3 4 | 5" together; Chinese glyphs still come from
// the toolkit's fallback.
inline constexpr std::string_view MONO_FONT_FAMILIES[] = {"Cascadia Mono",    "Consolas",       "Courier New",
                                                         "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono"};

// Theme id -> tokens, in the order "studio", "paper", "nocturne".
extern const std::vector<std::pair<std::string, TokenMap>> UI_THEMES;

// Tokens of the active theme. Refilled in place on every switch, so a reference taken
// earlier shows the new colours.
extern TokenMap UI;

// The id used (the given one when it is a theme, else "studio"); refills UI with its tokens.
std::string activate_ui_theme(std::string_view theme_id);
// Tokens of the theme, or of "studio" for an absent or unknown id; UI is not touched.
const TokenMap& theme_tokens(std::optional<std::string_view> theme_id = std::nullopt);

}  // namespace numbra
