/*
 * Holds the colour themes as ordered token maps and keeps the global UI map filled with the tokens
 * of the active theme. TokenMap is a vector of pairs searched from the front, so it keeps
 * insertion order and each lookup is one pass. activate_ui_theme refills UI in place. theme_tokens
 * only reads a theme and leaves UI alone. Both fall back to the default theme for an id they do
 * not know.
 */
#include "numbra/app/ui_tokens.h"

#include <algorithm>

#include "numbra/support/errors.h"

namespace numbra {

// The first entry with the key wins. set never adds a second entry for a key that is already
// there.
const std::string& TokenMap::at(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  throw IndexError("没有这个界面颜色：" + std::string(key));
}

bool TokenMap::contains(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
}

std::vector<std::string> TokenMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// Each key is kept once. An existing entry is overwritten where it stands and a new one goes at
// the end, so the order of first insertion is kept.
void TokenMap::set(std::string_view key, std::string value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

// clang-format off
const std::vector<std::pair<std::string, TokenMap>> UI_THEMES = {
    {"studio",
     {
      {"name", "Vellastro"},
      {"desc", "高对比深色创作工作台"},
      {"bg", "#1C1C1F"},
      {"sidebar", "#252528"},
      {"panel", "#252528"},
      {"editor", "#1C1C1F"},
      {"preview", "#161618"},
      {"paper", "#FFFDF8"},
      {"paper_border", "#52525B"},
      {"ink", "#FAFAFA"},
      {"ink_dark", "#0F172A"},
      {"muted", "#D4D4D8"},
      {"muted2", "#A1A1AA"},
      {"line", "#3F3F46"},
      {"line_soft", "#2E2E33"},
      {"accent", "#4FC3F7"},
      {"accent_active", "#7DD3FC"},
      {"accent_bg", "#16384A"},
      {"danger", "#F87171"},
      {"danger_bg", "#3A2024"},
      {"success", "#4ADE80"},
      {"warning", "#FBBF24"},
      {"white", "#FFFFFF"},
      {"black", "#000000"},
      {"current_line", "#2A2A30"},
      {"playhead", "#E8A33D"},
     }},
    {"paper",
     {
      {"name", "谱纸工作台"},
      {"desc", "浅暖灰桌面 · 纸色编辑区 · 墨绿强调"},
      {"bg", "#f0ebe3"},
      {"sidebar", "#ebe6de"},
      {"panel", "#ebe6de"},
      {"editor", "#faf9f6"},
      {"preview", "#e6e2da"},
      {"paper", "#faf9f6"},
      {"paper_border", "#d4d0c8"},
      {"ink", "#1a1a1a"},
      {"ink_dark", "#ffffff"},
      {"muted", "#6b6b6b"},
      {"muted2", "#8a8680"},
      {"line", "#d4d0c8"},
      {"line_soft", "#ffffff"},
      {"accent", "#2f5d50"},
      {"accent_active", "#264a40"},
      {"accent_bg", "#d8e8e2"},
      {"danger", "#9b2c2c"},
      {"danger_bg", "#fce8e8"},
      {"success", "#2f5d50"},
      {"warning", "#b45309"},
      {"white", "#ffffff"},
      {"black", "#000000"},
      {"current_line", "#ebe6de"},
      {"playhead", "#D9531E"},
     }},
    {"nocturne",
     {
      {"name", "夜曲台"},
      {"desc", "深蓝夜色 · 琥珀强调 · 灯下读谱感"},
      {"bg", "#121A24"},
      {"sidebar", "#1A2433"},
      {"panel", "#1A2433"},
      {"editor", "#0F1620"},
      {"preview", "#0B1118"},
      {"paper", "#F4EFE6"},
      {"paper_border", "#3D4F66"},
      {"ink", "#E8EEF5"},
      {"ink_dark", "#1A1208"},
      {"muted", "#A8B4C4"},
      {"muted2", "#7A8799"},
      {"line", "#2C3B4F"},
      {"line_soft", "#243044"},
      {"accent", "#D4A054"},
      {"accent_active", "#E0B56E"},
      {"accent_bg", "#2A2418"},
      {"danger", "#E07A7A"},
      {"danger_bg", "#3A2228"},
      {"success", "#6DBF8A"},
      {"warning", "#E0B56E"},
      {"white", "#FFFFFF"},
      {"black", "#000000"},
      {"current_line", "#1E2A3A"},
      {"playhead", "#FF9E3D"},
     }},
};
// clang-format on

namespace {

// Returns a pointer into UI_THEMES, or null for an unknown id. The callers that dereference it
// directly pass either an id already found or the default id, which is in the table.
const TokenMap* find_theme(std::string_view id) {
  for (const auto& [tid, tokens] : UI_THEMES) {
    if (tid == id) return &tokens;
  }
  return nullptr;
}

}  // namespace

// Declared after UI_THEMES in this file, so it is initialised from the filled table.
TokenMap UI = *find_theme(DEFAULT_UI_THEME);

std::string activate_ui_theme(std::string_view theme_id) {
  // An unknown id is replaced by the default before the lookup, so the next line always finds a
  // theme.
  std::string used(find_theme(theme_id) ? theme_id : DEFAULT_UI_THEME);
  const TokenMap& tokens = *find_theme(used);
  // The map is emptied first so that no token of the previous theme survives. It is then refilled
  // in the new theme's order.
  UI.clear();
  for (const auto& [k, v] : tokens) UI.set(k, v);
  return used;
}

// The returned reference points into UI_THEMES, which lives as long as the program, so it stays
// valid across later theme switches.
const TokenMap& theme_tokens(std::optional<std::string_view> theme_id) {
  if (theme_id) {
    if (const TokenMap* t = find_theme(*theme_id)) return *t;
  }
  return *find_theme(DEFAULT_UI_THEME);
}

}  // namespace numbra
