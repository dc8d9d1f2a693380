/*
 * Builds the window title, the tab labels and the box texts the desktop windows share. The inputs
 * are a file path, a dirty flag and counts, and nothing is kept between calls. Tab names reuse the
 * display-name rule of a stored score document.
 */
#include "numbra/shell/texts.h"

#include <filesystem>

#include <fmt/format.h>

#include "numbra/app/documents.h"

namespace numbra::shell {

// A path whose file name part is empty, such as one ending in a separator, falls back to the
// untitled name.
std::string window_title_name(const std::optional<std::string>& current_file) {
  if (current_file && !current_file->empty()) {
    std::string base = std::filesystem::path(*current_file).filename().string();
    if (!base.empty()) return base;
  }
  return std::string(UNTITLED_SCORE_NAME);
}

// E.g. file "/a/song.txt", dirty, index 1 of 3 gives the header "song.txt * (2/3)". The window
// title adds " — " and the brand name.
TitleTexts title_texts(const std::optional<std::string>& current_file, bool dirty,
                       int active_index, int count) {
  std::string header = window_title_name(current_file);
  if (dirty) header += DIRTY_MARK;
  if (count >= 2) header += fmt::format(" ({}/{})", active_index + 1, count);
  return TitleTexts{fmt::format("{} — {}", header, BRAND_NAME), header};
}

// A temporary document is filled only with title and file so the name follows exactly the same
// rule as `display_name`.
std::string tab_display_name(std::string_view title_field,
                             const std::optional<std::string>& current_file) {
  app::ScoreDocument probe;
  probe.title = std::string(title_field);
  probe.source_file = current_file;
  return probe.display_name();
}

// A negative pad counts as zero.
std::string tab_text(std::string_view name, bool dirty, int pad) {
  std::string blanks(static_cast<std::size_t>(pad > 0 ? pad : 0), ' ');
  return blanks + std::string(name) + (dirty ? std::string(DIRTY_MARK) : std::string()) + blanks;
}

std::string too_many_scores_text(int max_open) {
  return fmt::format("最多同时打开 {} 张简谱，请先关闭不需要的曲谱。", max_open);
}

std::string too_many_for_draft_text(int max_open) {
  return fmt::format("最多同时打开 {} 张简谱，请先关闭不需要的曲谱再插入。", max_open);
}

std::string folder_not_opened_text(std::string_view path) {
  return "没能在文件管理器里打开文件夹（系统里没有可用的 xdg-open）：" + std::string(path);
}

std::string close_dirty_question(std::string_view name) {
  return fmt::format("「{}」尚未保存，是否先保存？\n\n是：保存后关闭\n否：不保存直接关闭\n取消：不关闭",
                     name);
}

std::string close_clean_question(std::string_view name) {
  return fmt::format("确认关闭「{}」？", name);
}

// Without a tab name, the first sentence omits the parenthesis.
std::string file_open_elsewhere_text(const std::optional<std::string>& other_tab_name) {
  std::string first = other_tab_name ? fmt::format("该文件已在另一个标签中打开（{}）。", *other_tab_name)
                                     : std::string("该文件已在另一个标签中打开。");
  return first + "\n请先切换到该标签，或换一个文件名另存。";
}

}  // namespace numbra::shell
