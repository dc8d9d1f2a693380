#pragma once
// Window title, header file title and tab texts of the desktop windows, plus the prompt
// texts both windows show for the same question.
#include <optional>
#include <string>
#include <string_view>

namespace numbra::shell {

inline constexpr std::string_view BRAND_NAME = "Vellastro";
inline constexpr std::string_view UNTITLED_SCORE_NAME = "未命名曲谱";
inline constexpr std::string_view DIRTY_MARK = " *";

struct TitleTexts {
  std::string window;  // "name * (i/n) — Vellastro"
  std::string header;  // "name * (i/n)"

  bool operator==(const TitleTexts&) const = default;
};

// Name of the window title: the file's base name, else "未命名曲谱" (never the title field).
std::string window_title_name(const std::optional<std::string>& current_file);

// The counter " (i/n)" appears only with two or more documents; active_index is 0-based.
TitleTexts title_texts(const std::optional<std::string>& current_file, bool dirty,
                       int active_index, int count);

// Tab name of the active document from the widgets: the file's base name, else the trimmed
// title field, else "未命名曲谱" (the rule of a stored document's display name).
std::string tab_display_name(std::string_view title_field,
                             const std::optional<std::string>& current_file);

// "name *" for a dirty tab; `pad` blanks on each side (the Tk tab labels use two).
std::string tab_text(std::string_view name, bool dirty, int pad = 0);

// Box texts shared by both windows.
// "最多同时打开 5 张简谱，请先关闭不需要的曲谱。"
std::string too_many_scores_text(int max_open);
// "最多同时打开 5 张简谱，请先关闭不需要的曲谱再插入。"
std::string too_many_for_draft_text(int max_open);
// The status line's word when the system took no folder to show (no file manager, no
// xdg-open): the path, so the user can go there by hand.
std::string folder_not_opened_text(std::string_view path);
// Yes / No / Cancel question before closing a dirty score.
std::string close_dirty_question(std::string_view name);
// Yes / No question before closing a clean score (the Tk window asks this too).
std::string close_clean_question(std::string_view name);
// Refusal to save over a file another tab holds; the Tk window names that tab.
std::string file_open_elsewhere_text(const std::optional<std::string>& other_tab_name = std::nullopt);

}  // namespace numbra::shell
